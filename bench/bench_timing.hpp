#pragma once
// Same-run baselines for the ratio counters of the benchmark programs.

#include <chrono>

namespace bench_timing {

// Mean nanoseconds of `f` over `rounds` calls.
template <class F>
double mean_ns(F&& f, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / rounds;
}

}  // namespace bench_timing

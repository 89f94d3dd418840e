#pragma once
// Wall time of a call measured beside a benchmark, for ratios to a baseline
// taken in the same run.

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

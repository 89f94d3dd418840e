#pragma once
// Same-run baselines for the ratio counters of the benchmark programs.

#include <chrono>
#include <ctime>

namespace bench_timing {

// Mean nanoseconds of `f` over `rounds` calls.
template <class F>
double mean_ns(F&& f, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / rounds;
}

// This thread's processor time in nanoseconds. A ratio of two spans of it
// moves less with the machine's load than one of wall-clock spans.
inline double cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

}  // namespace bench_timing

#pragma once
// Same-run baselines for the ratio counters of the benchmark programs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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

// Runs the benchmark's loop over `f`; this thread's processor time per
// iteration in nanoseconds.
template <class F>
double loop_cpu_ns(benchmark::State& state, F&& f) {
    const double start = cpu_ns();
    for (auto _ : state) f();
    return state.iterations() > 0 ? (cpu_ns() - start) / static_cast<double>(state.iterations()) : 0.0;
}

// The whole process's processor time in nanoseconds, every thread's: for
// code that hands its work to a runtime's worker threads.
inline double process_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Processor time of `f` over `base`, each timed over `rounds` calls in turn
// for `BATCHES` batches; the median batch ratio. Interleaving the two keeps a
// change of clock speed or of the machine's load from landing on one side
// only, and the median drops a batch that a preemption or a page fault hit.
template <int BATCHES = 7, class F, class G>
double ratio(F&& f, G&& base, int rounds) {
    std::array<double, BATCHES> ratios{};
    for (auto& r : ratios) {
        const double t0 = cpu_ns();
        for (int i = 0; i < rounds; ++i) base();
        const double t1 = cpu_ns();
        for (int i = 0; i < rounds; ++i) f();
        const double t2 = cpu_ns();
        r = t1 > t0 ? (t2 - t1) / (t1 - t0) : 0.0;
    }
    std::nth_element(ratios.begin(), ratios.begin() + BATCHES / 2, ratios.end());
    return ratios[BATCHES / 2];
}

}  // namespace bench_timing

// Allocation counting for benchmark programs that must not allocate on their
// hot path. Including this header replaces the global operator new/delete
// with counting versions, so include it from exactly one translation unit of
// a program (each bench_*.cpp is a whole program).
//
// Use: read allocation_count() around the code under test, call fail_run()
// when it allocated, and return run_benchmarks(argc, argv) from main so the
// program exits nonzero after such a failure.

#pragma once

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace alloc_counter {

// Process-wide count of operator new calls; the replaced operators below are
// the only writers.
inline std::atomic<std::size_t> g_allocations{0};

inline std::size_t allocation_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }

// Marks this benchmark as failed with `why` and makes the program exit 1.
inline void fail_run(benchmark::State& state, const char* why) {
    bench_goal::fail();
    state.SkipWithError(why);
}

// Runs the registered benchmarks and judges their goals (bench_goal.hpp).
inline int run_benchmarks(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

// Through an opaque helper: inlined into a delete-expression, a bare free()
// trips GCC's mismatched new/delete check.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }

}  // namespace alloc_counter

// Replacement functions may not be inline, hence the one-TU rule above.
void* operator new(std::size_t n) {
    alloc_counter::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::abort();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    alloc_counter::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { alloc_counter::release(p); }
void operator delete[](void* p) noexcept { alloc_counter::release(p); }
void operator delete(void* p, std::size_t) noexcept { alloc_counter::release(p); }
void operator delete[](void* p, std::size_t) noexcept { alloc_counter::release(p); }

// Heap held by a benchmark program, live and at its peak. Including this
// header replaces the global operator new/delete with counting versions, so
// include it from exactly one translation unit of a program (each bench
// .cpp is a whole program).
//
// Use: heap_peak::reset_peak() before the code under test, then
// heap_peak::peak() - the live figure read before it.

#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace heap_peak {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};

inline std::size_t live() noexcept { return g_live.load(std::memory_order_relaxed); }
inline std::size_t peak() noexcept { return g_peak.load(std::memory_order_relaxed); }
// Starts a new peak from what is held now; returns that figure.
inline std::size_t reset_peak() noexcept {
    const std::size_t now = live();
    g_peak.store(now, std::memory_order_relaxed);
    return now;
}

inline void note_alloc(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    const std::size_t held = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t top = g_peak.load(std::memory_order_relaxed);
    while (held > top && !g_peak.compare_exchange_weak(top, held, std::memory_order_relaxed)) {
    }
}

// Through an opaque helper: inlined into a delete-expression, a bare free()
// trips GCC's mismatched new/delete check.
[[gnu::noinline]] inline void release(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace heap_peak

// Replacement functions may not be inline, hence the one-TU rule above.
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    heap_peak::note_alloc(p);
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { heap_peak::release(p); }
void operator delete[](void* p) noexcept { heap_peak::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_peak::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_peak::release(p); }

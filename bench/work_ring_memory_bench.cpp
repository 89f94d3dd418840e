// Memory of the dispatcher's work records: a full ring of one-midstate work
// (65536 slots, the widest work-id space) and of eight-midstate work (256
// slots), and the duplicate filter at its pruning size. Heap bytes are
// counted by replacing operator new/delete in this program.
//
// Goals (checked): BM_WorkRing_65536x1 <= 256 bytes_per_slot,
// BM_WorkRing_256x8 <= 640 bytes_per_slot, BM_NonceDedup_4000 <= 64
// bytes_per_key.

#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_stratum/work.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

std::atomic<std::int64_t> g_live_bytes{0};

// Each block carries its size in a 16-byte header so delete can subtract it.
constexpr std::size_t HEADER = 16;

void* counted_alloc(std::size_t n) {
    auto* raw = static_cast<unsigned char*>(std::malloc(n + HEADER));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(raw) = n;
    g_live_bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return raw + HEADER;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    auto* raw = static_cast<unsigned char*>(p) - HEADER;
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(raw)), std::memory_order_relaxed);
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n == 0 ? 1 : n)) return p;
    std::abort();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace wd = brovand::work_dispatcher;

std::int64_t live() { return g_live_bytes.load(std::memory_order_relaxed); }

brovand_stratum::work::StratumJob job(std::uint32_t mask) {
    brovand_stratum::work::StratumJob j;
    j.job_id = "a-typical-pool-job-id-0001";
    j.prev_hash.fill(0x11);
    j.target.fill(0xFF);
    j.version = 0x20000000;
    j.nbits = 0x1703a30c;
    j.ntime = 0x65000000;
    j.extranonce2_size = 8;
    j.version_mask = mask;
    j.coinbase1.assign(60, 0x01);
    j.coinbase2.assign(80, 0x02);
    j.extranonce1 = {0, 0, 0, 0};
    j.merkle_branches.assign(12, brovand_stratum::work::Bytes32{});
    return j;
}

// Fills `slots` slots with work for `chip_id` and reports heap bytes per slot.
void fill_ring(benchmark::State& state, std::size_t slots, std::uint16_t chip_id, std::uint32_t mask,
               double limit) {
    const auto stratum_job = job(mask);
    for (auto _ : state) {
        const std::int64_t before = live();
        auto shared = std::make_shared<wd::WorkJob>();
        shared->job_id = stratum_job.job_id;
        shared->version = stratum_job.version;
        shared->version_mask = mask;
        shared->chip_id = chip_id;
        wd::WorkRing ring(slots);
        brovand_stratum::work::WorkCounter counter{0, mask};
        for (std::size_t i = 0; i < slots; ++i) {
            const auto built = brovand_stratum::work::build_work(counter, stratum_job);
            ring.store(i, std::make_shared<const wd::DispatchedWork>(
                              wd::DispatchedWork::from_stratum(built, shared, i, {})));
        }
        shared.reset();
        const std::int64_t used = live() - before;
        bench_goal::at_most(state, "bytes_per_slot", static_cast<double>(used) / static_cast<double>(slots), limit);
        benchmark::DoNotOptimize(ring);
    }
}

void BM_WorkRing_65536x1(benchmark::State& state) { fill_ring(state, 65536, 0x1366, 0, 256); }
void BM_WorkRing_256x8(benchmark::State& state) { fill_ring(state, 256, 0x1398, 0x1FFFE000, 640); }
BENCHMARK(BM_WorkRing_65536x1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkRing_256x8)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NonceDedup_4000(benchmark::State& state) {
    for (auto _ : state) {
        const std::int64_t before = live();
        wd::NonceDedupSet set;
        for (std::uint32_t i = 0; i < 4000; ++i) set.insert({10000 + i / 2, i * 2654435761u, 0}, 10000 + i / 2);
        const std::int64_t used = live() - before;
        bench_goal::at_most(state, "bytes_per_key", static_cast<double>(used) / 4000.0, 64.0);
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(BM_NonceDedup_4000)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

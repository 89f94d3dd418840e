// The BeagleBone loop's nonce check on the path almost every response takes
// (a pool difficulty far above the chips' own): a target miss on a full
// 128-entry history slot, the primary decode and then the alternate decode
// search, measured in candidate header checks (one header from its midstate:
// two SHA-256 compressions and the target test) timed between the misses.
//
// Target: BM_Serial88TargetMiss_FullSlot at most 2000 header checks (counter
// `checks`), and no allocation. The `compressions` counter gives the miss in
// single compressions, for reference only: with SHA extensions a compression
// takes a tenth of the portable one, so the miss's work besides hashing
// weighs several times more in that unit (3,400-3,950 compressions with SHA
// extensions, 2,150-2,300 with the portable code), while a header check
// carries its share of it (1,560-1,740 checks with SHA extensions).
// BM_WorkHistoryEntryBytes reports the bytes one remembered work frame takes
// (at most 96: its job data shared).

#include <brovand/modes/beaglebone/codecs.hpp>

#include <brovand_common/sha256.hpp>
#include <brovand_stratum/work.hpp>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>

namespace {

namespace bb = brovand::am3_bb_mining;
using bench_timing::cpu_ns;

// One compression that depends on the previous one, so none can be skipped
// or overlapped.
void chained_compress(brovand_common::Sha256State& s, std::array<std::uint8_t, 64>& block) {
    brovand_common::sha256_compress(s, block.data(), 1);
    block[0] = static_cast<std::uint8_t>(s[0]);
    benchmark::DoNotOptimize(s);
}

// Thread CPU time of `count` chained compressions.
double compressions_ns(brovand_common::Sha256State& s, std::array<std::uint8_t, 64>& block, int count) {
    const double start = cpu_ns();
    for (int i = 0; i < count; ++i) chained_compress(s, block);
    return cpu_ns() - start;
}

// Thread CPU time of `count` candidate headers checked from a midstate, the
// step the search repeats; each nonce depends on the hash before, so none
// can be skipped or overlapped.
double header_checks_ns(std::uint32_t& nonce, int count) {
    namespace work = brovand_stratum::work;
    work::Bytes32 midstate{};
    for (std::size_t i = 0; i < midstate.size(); ++i) midstate[i] = static_cast<std::uint8_t>(i * 11 + 5);
    const work::HeaderTail tail = {0x12, 0x34, 0x56, 0x78, 0x65, 0x00, 0x00, 0x00, 0x0c, 0xa3, 0x03, 0x17};
    work::Bytes32 target{};
    target[4] = 0x01;
    const double start = cpu_ns();
    for (int i = 0; i < count; ++i) {
        const work::TargetCheck c = work::header_check_from_midstate(midstate, tail, nonce, target);
        nonce = nonce * 1664525u + c.hash_be[31];
        benchmark::DoNotOptimize(c);
    }
    return cpu_ns() - start;
}

std::array<std::uint8_t, 64> sample_block() {
    std::array<std::uint8_t, 64> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return block;
}

void BM_Sha256Compress(benchmark::State& state) {
    brovand_common::Sha256State s = brovand_common::SHA256_INITIAL_STATE;
    std::array<std::uint8_t, 64> block = sample_block();
    for (auto _ : state) chained_compress(s, block);
}
BENCHMARK(BM_Sha256Compress);

bb::WorkHistory full_slot() {
    bb::WorkHistory history;
    std::array<std::shared_ptr<const bb::WorkJobData>, 8> jobs;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        bb::WorkJobData job;
        job.job_id = "job" + std::to_string(j);
        job.nbits = 0x1703a30c;
        job.version = 0x20000000;
        job.version_mask = 0x1fffe000;
        for (std::size_t k = 0; k < 32; ++k) job.prev_hash[k] = static_cast<std::uint8_t>(k * 5 + 1);
        job.target.fill(0);
        job.target[4] = 0x01;  // difficulty far above what any chip nonce reaches
        jobs[j] = std::make_shared<const bb::WorkJobData>(std::move(job));
    }
    for (std::size_t i = 0; i < bb::WorkHistory::SLOT_DEPTH; ++i) {
        bb::WorkHistoryEntry e;
        e.job = jobs[i % jobs.size()];
        e.extranonce2 = "00000000";
        e.ntime = 0x65000000 + static_cast<std::uint32_t>(i);
        for (std::size_t k = 0; k < 32; ++k) e.merkle_root[k] = static_cast<std::uint8_t>(k * 3 + i);
        history.push(0, std::move(e));
    }
    return history;
}

void BM_Serial88TargetMiss_FullSlot(benchmark::State& state) {
    const bb::WorkHistory history = full_slot();
    bb::Bm1362Response r;
    r.raw = {0xAA, 0x55, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01, 0x23, 0x80};
    std::uint32_t nonce = 0x9abcdef0;
    // The unit of the ratio is measured between the misses, in the same
    // iterations, and each of the three is taken at its fastest iteration.
    // On a shared machine the mean of the misses moved with other processes'
    // load by a fifth more than the mean of the checks did (the miss walks
    // the history, the check stays in registers), and took the ratio from
    // 1,580 to 2,110 between runs of one binary. The fastest iterations hold
    // most runs within 1,560-1,660; a run on a core another tenant shares
    // can still reach 2,000, which is why the smoke pass runs again.
    constexpr int kUnitCompressions = 1024;
    constexpr int kUnitChecks = 512;
    brovand_common::Sha256State unit_state = brovand_common::SHA256_INITIAL_STATE;
    std::array<std::uint8_t, 64> unit_block = sample_block();
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double miss_ns = kNone;
    double unit_ns = kNone;
    double check_ns = kNone;
    std::uint32_t check_nonce = 1;
    // The process's first hash picks the SHA-256 implementation, once, and
    // allocates doing so; the count is of the misses themselves.
    {
        bb::AlternateSearch search;
        benchmark::DoNotOptimize(bb::validate_serial88_nonce(history, r, search));
    }
    const std::size_t allocations = alloc_counter::allocation_count();
    for (auto _ : state) {
        r.raw[2] = static_cast<std::uint8_t>(nonce);
        r.raw[3] = static_cast<std::uint8_t>(nonce >> 8);
        const double start = cpu_ns();
        bb::AlternateSearch search;
        auto hit = bb::validate_serial88_nonce(history, r, search);
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(search);
        miss_ns = std::min(miss_ns, cpu_ns() - start);
        state.PauseTiming();
        unit_ns = std::min(unit_ns, compressions_ns(unit_state, unit_block, kUnitCompressions));
        check_ns = std::min(check_ns, header_checks_ns(check_nonce, kUnitChecks));
        state.ResumeTiming();
        nonce = nonce * 1664525u + 1013904223u;
    }
    if (alloc_counter::allocation_count() != allocations) alloc_counter::fail_run(state, "the check allocated");
    if (miss_ns < kNone && unit_ns > 0 && check_ns > 0) {
        state.counters["compressions"] = miss_ns / (unit_ns / kUnitCompressions);
        bench_goal::at_most(state, "checks", miss_ns / (check_ns / kUnitChecks), 2000.0);
    }
}
// Long enough for the fastest iterations to be found, also in the smoke pass.
BENCHMARK(BM_Serial88TargetMiss_FullSlot)->MinTime(0.1);

void BM_WorkHistoryEntryBytes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sizeof(bb::WorkHistoryEntry));
    // The job data are shared: the entries of a full history (256 x 128)
    // stay within 3.2 MB.
    bench_goal::at_most(state, "bytes_per_entry", static_cast<double>(sizeof(bb::WorkHistoryEntry)), 96.0);
}
BENCHMARK(BM_WorkHistoryEntryBytes);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

// The hybrid mode's FPGA work path on its 5 ms and 10 ms ticks, against a
// register model of the chain engine:
//
// - BM_NonceTick_101PairsMissingFullSlots: one nonce tick of 101 pairs, each
//   missing all 32 records of its slot, at most 1.1 x the time of 3232
//   header_meets_target calls measured in the same run (counter `ratio`), and
//   no allocation.
// - BM_DispatchTick: one dispatch tick (work built, recorded, 20 words
//   written) at most 1.2 x one build_work plus 20 register writes (counter
//   `ratio`).
// - BM_WorkHistoryBytes: the preallocated history (128 x 32 records), at
//   most 1 MiB (counter `bytes`).
//
// All three are checked goals; the times are processor time, each tick
// timed beside its baseline in the same iteration. Reason: a 5 ms tick on
// board cores about ten times slower than this host; the hash checks must
// be the whole cost.

#include <brovand/modes/s19j_hybrid/fpga_loop.hpp>

#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_stratum/work.hpp>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace {

using bench_timing::cpu_ns;

namespace fc = brovand_hal::fpga_chain;
namespace sw = brovand_stratum::work;
using brovand::s19j_hybrid_mining::FpgaLoopSettings;
using brovand::s19j_hybrid_mining::FpgaWorkLoop;

// Plain register memory; WORK_RX serves `pairs` from a script and reads
// empty after them. No allocation after construction.
class ModelBlock final : public brovand_hal::RegisterBlock {
public:
    struct Rx {
        std::array<std::uint32_t, 2 * 128> words{};
        std::size_t count = 0;
        std::size_t next = 0;
    };
    ModelBlock(bool work_rx, Rx* rx) : m_work_rx(work_rx), m_rx(rx) {}
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        if (m_work_rx && offset == fc::WORK_RX_STAT_REG) return m_rx->next >= m_rx->count ? fc::STAT_RX_EMPTY : 0;
        if (m_work_rx && offset == fc::WORK_RX_FIFO) return m_rx->next < m_rx->count ? m_rx->words[m_rx->next++] : 0;
        return m_words[(offset / 4) % m_words.size()];
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        m_words[(offset / 4) % m_words.size()] = value;
        benchmark::DoNotOptimize(m_words);
    }
    [[nodiscard]] std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    [[nodiscard]] std::string_view name() const override { return "model"; }

private:
    bool m_work_rx;
    Rx* m_rx;
    mutable std::array<std::uint32_t, fc::BLOCK_SIZE / 4> m_words{};
};

sw::StratumJob hard_job() {
    sw::StratumJob job;
    job.job_id = "bench";
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i * 11 + 5);
    job.coinbase1 = std::vector<std::uint8_t>(60, 0x01);
    job.coinbase2 = std::vector<std::uint8_t>(40, 0x02);
    job.merkle_branches.resize(10);
    for (std::size_t b = 0; b < job.merkle_branches.size(); ++b) job.merkle_branches[b].fill(static_cast<std::uint8_t>(b));
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x65000000;
    job.extranonce1 = {0x06, 0x07, 0x08, 0x09};
    job.extranonce2_size = 4;
    job.target.fill(0);
    job.target[4] = 0x01;  // far beyond any nonce the bench feeds
    return job;
}

struct Bench {
    ModelBlock::Rx rx;
    std::optional<brovand::s19j_hybrid_mining::HybridFpgaChain> chain;
    std::unique_ptr<FpgaWorkLoop> loop;

    Bench() {
        fc::Blocks blocks = {std::make_unique<ModelBlock>(false, &rx), std::make_unique<ModelBlock>(false, &rx),
                             std::make_unique<ModelBlock>(true, &rx), std::make_unique<ModelBlock>(false, &rx)};
        chain.emplace(fc::FpgaChain::from_blocks(std::move(blocks), fc::FpgaChainLayout::Am2Uio16, 1,
                                                 brovand_hal::real_hw_clock()));
        brovand_hal::HwEnv env;
        env.root = brovand_common::fs::Root("/nonexistent-bench-root");
        env.clock = brovand_hal::real_hw_clock();
        loop = std::make_unique<FpgaWorkLoop>(*chain, env, FpgaLoopSettings{});
        loop->on_job(hard_job());
        // 64 even ids x 32 records: every slot the pairs name is full.
        for (std::size_t i = 0; i < 64 * 32; ++i) loop->dispatch_tick();
    }
    // 101 pairs on even ids, distinct nonces.
    void load(std::uint32_t& nonce) {
        rx.count = 0;
        rx.next = 0;
        for (std::size_t p = 0; p < FpgaWorkLoop::PAIRS_PER_TICK + 1; ++p) {
            rx.words[rx.count++] = nonce++;
            rx.words[rx.count++] = static_cast<std::uint32_t>((2 * p) % 128) << 9;
        }
    }
    void tick() {
        loop->begin_nonce_tick();
        for (;;) {
            auto step = loop->drain_step();
            benchmark::DoNotOptimize(step);
            if (step.tick_done) break;
        }
    }
};

// 3232 header checks, as many as a tick of 101 pairs missing 32 records each.
bool header_checks_3232(sw::BlockHeader& header, const sw::Bytes32& target) {
    bool sink = false;
    for (std::uint32_t k = 0; k < 3232; ++k) {
        header[76] = static_cast<std::uint8_t>(k);
        header[77] = static_cast<std::uint8_t>(k >> 8);
        sink ^= sw::header_meets_target(header, target);
    }
    return sink;
}

sw::BlockHeader probe_header() {
    sw::BlockHeader header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return header;
}

sw::Bytes32 far_target() {
    sw::Bytes32 target{};
    target[4] = 0x01;
    return target;
}

void BM_HeaderChecks_3232(benchmark::State& state) {
    sw::BlockHeader header = probe_header();
    const sw::Bytes32 target = far_target();
    for (auto _ : state) benchmark::DoNotOptimize(header_checks_3232(header, target));
}
BENCHMARK(BM_HeaderChecks_3232);

// Each iteration times one tick and then its baseline, so both see the
// same machine.
void BM_NonceTick_101PairsMissingFullSlots(benchmark::State& state) {
    Bench b;
    std::uint32_t nonce = 0x10000000;
    // Past the first 1000 nonces, whose lines are logged.
    for (int i = 0; i < 12; ++i) {
        b.load(nonce);
        b.tick();
    }
    sw::BlockHeader header = probe_header();
    const sw::Bytes32 target = far_target();
    bool sink = header_checks_3232(header, target);
    const std::size_t allocations = alloc_counter::allocation_count();
    double ns = 0;
    double ref = 0;
    for (auto _ : state) {
        b.load(nonce);
        const double start = cpu_ns();
        b.tick();
        const double ticked = cpu_ns();
        sink ^= header_checks_3232(header, target);
        ns += ticked - start;
        ref += cpu_ns() - ticked;
    }
    benchmark::DoNotOptimize(sink);
    if (alloc_counter::allocation_count() != allocations) alloc_counter::fail_run(state, "the nonce tick allocated");
    if (b.loop->shares_total() != 0) alloc_counter::fail_run(state, "a pair met the target");
    if (ref > 0) bench_goal::at_most(state, "ratio", ns / ref, 1.1);
}
BENCHMARK(BM_NonceTick_101PairsMissingFullSlots);

void build_work_and_20_writes(const ModelBlock& tx, const sw::StratumJob& job, sw::WorkCounter& counter) {
    const sw::StratumWork work = sw::build_work(counter, job);
    for (std::uint32_t i = 0; i < 20; ++i) tx.write32(fc::WORK_TX_FIFO, work.midstates[0][i % 32]);
    benchmark::DoNotOptimize(work);
}

void BM_BuildWorkPlus20Writes(benchmark::State& state) {
    ModelBlock::Rx rx;
    ModelBlock tx(false, &rx);
    const sw::StratumJob job = hard_job();
    sw::WorkCounter counter;
    for (auto _ : state) build_work_and_20_writes(tx, job, counter);
}
BENCHMARK(BM_BuildWorkPlus20Writes);

void BM_DispatchTick(benchmark::State& state) {
    Bench b;
    ModelBlock::Rx rx;
    ModelBlock tx(false, &rx);
    const sw::StratumJob job = hard_job();
    sw::WorkCounter counter;
    double ns = 0;
    double ref = 0;
    for (auto _ : state) {
        const double start = cpu_ns();
        b.loop->dispatch_tick();
        const double ticked = cpu_ns();
        build_work_and_20_writes(tx, job, counter);
        ns += ticked - start;
        ref += cpu_ns() - ticked;
    }
    if (ref > 0) bench_goal::at_most(state, "ratio", ns / ref, 1.2);
}
BENCHMARK(BM_DispatchTick);

void BM_WorkHistoryBytes(benchmark::State& state) {
    const double bytes = static_cast<double>(brovand::s19j_hybrid_mining::WorkHistory::SLOTS *
                                             brovand::s19j_hybrid_mining::WorkHistory::DEPTH *
                                             sizeof(brovand::s19j_hybrid_mining::WorkRecord));
    for (auto _ : state) benchmark::DoNotOptimize(bytes);
    bench_goal::at_most(state, "bytes", bytes, 1024.0 * 1024.0);
}
BENCHMARK(BM_WorkHistoryBytes);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

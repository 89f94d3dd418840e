// send_work pushes one work item per chain per dispatch tick. Through the
// driver it may cost at most 1.25x a baseline that writes the same words and
// status reads to the same register block unencoded, and it must not
// allocate once running. The block counts accesses in memory (no hardware,
// no logging). Counters: "ratio_to_baseline" and "allocs_per_call" (an
// allocation fails the run); the ratio is reported, never failed.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "alloc_counter.hpp"

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>

namespace {

namespace fc = brovand_hal::fpga_chain;
namespace drivers = brovand_asic::drivers;

class CountingBlock final : public brovand_hal::RegisterBlock {
public:
    std::uint32_t read32(std::uint32_t offset) const override {
        ++m_reads;
        benchmark::DoNotOptimize(m_reads);
        return offset == fc::WORK_TX_STAT_REG ? fc::STAT_TX_EMPTY : 0;
    }
    void write32(std::uint32_t /*offset*/, std::uint32_t value) const override {
        ++m_writes;
        m_sum += value;
        benchmark::DoNotOptimize(m_sum);
    }
    std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    std::string_view name() const override { return "counting"; }

private:
    mutable std::uint64_t m_reads = 0;
    mutable std::uint64_t m_writes = 0;
    mutable std::uint32_t m_sum = 0;
};

fc::FpgaChain make_chain() {
    fc::Blocks blocks;
    for (auto& b : blocks) b = std::make_unique<CountingBlock>();
    return fc::FpgaChain::from_blocks(std::move(blocks), fc::FpgaChainLayout::Am2Uio16, 1,
                                      brovand_hal::real_hw_clock());
}

drivers::AsicWork make_work(std::uint8_t shift) {
    drivers::AsicWork w;
    w.midstates.resize(4);
    for (std::size_t i = 0; i < 32; ++i) w.midstates[0][i] = static_cast<std::uint8_t>(i * 7);
    w.nbits = 0x1703A30C;
    w.ntime = 0x65A1B2C3;
    w.merkle_tail = {1, 2, 3, 4};
    w.midstate_shift = shift;
    return w;
}

double g_baseline_ns[2] = {0, 0};

void baseline(benchmark::State& state) {
    const auto chain = make_chain();
    const std::size_t total = state.range(0) == 3 ? 68 : 36;
    std::array<std::uint32_t, 68> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(i * 0x01010101u);
    const auto& tx = chain.work_tx();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < total; ++i) {
            tx.write32(fc::WORK_TX_FIFO, words[i]);
            if (i % 4 == 3 && i + 1 != total) benchmark::DoNotOptimize(tx.read32(fc::WORK_TX_STAT_REG));
        }
        ++words[0];
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_baseline_ns[state.range(0) == 3 ? 1 : 0] = ns / static_cast<double>(state.iterations());
}
BENCHMARK(baseline)->Arg(2)->Arg(3);

void bm1362_send_work(benchmark::State& state) {
    const auto chain = make_chain();
    const drivers::bm1362::Bm1362Driver driver;
    auto work = make_work(static_cast<std::uint8_t>(state.range(0)));
    (void)driver.send_work(chain, work);
    const std::size_t before = alloc_counter::allocation_count();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver.send_work(chain, work));
        ++work.work_id;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    const double base = g_baseline_ns[state.range(0) == 3 ? 1 : 0];
    if (base > 0) state.counters["ratio_to_baseline"] = ns / static_cast<double>(state.iterations()) / base;
    if (allocs != 0) alloc_counter::fail_run(state, "send_work allocated");
}
BENCHMARK(bm1362_send_work)->Arg(2)->Arg(3);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

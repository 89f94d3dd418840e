// The per-chip counting rules run on the dispatcher's hot path for every
// nonce or response: each must stay within 5 ns (counter "ns_per_call",
// processor time, checked) and never allocate. The statistics tick copies every chain's counters into its
// window: on three 126-chip chains it may allocate the result and the copied
// vectors, nothing more. Counters: "allocs_per_call" for the rules (an
// allocation fails the run), "allocs_per_tick" and "copied_vectors_per_tick"
// for the tick (more allocations than the result plus the copied vectors
// fail the run).

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/clock.hpp>

namespace {

namespace cs = brovand_autotuner::chip_stats;

constexpr std::uint8_t CHIPS = 126;
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 3> CHAINS = {{{6, CHIPS}, {7, CHIPS}, {8, CHIPS}}};

enum Rule : std::int64_t { Nonce, Stale, Duplicate, Undecodable };

void counting_rule(benchmark::State& state) {
    brovand_common::clock::RealClock clock;
    cs::ChipStats stats(clock, CHAINS);
    const auto rule = static_cast<Rule>(state.range(0));
    // Each chain's slot as the dispatcher keeps it, in the chain's record:
    // a value built afresh for every call would be stored a byte at a time
    // and read back whole, a stall the dispatcher's calls do not pay.
    const std::array<std::optional<std::size_t>, CHAINS.size()> slots = {0, 1, 2};
    std::size_t index = 0;
    std::size_t chip = 0;
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        const std::optional<std::size_t>& slot = slots[index];
        switch (rule) {
            case Nonce: stats.count_nonce(slot, chip); break;
            case Stale: stats.count_stale(slot, chip); break;
            case Duplicate: stats.count_duplicate(slot, chip); break;
            case Undecodable:
                stats.count_undecodable(slot, cs::BM1387_FAMILY, static_cast<std::uint32_t>(chip) << 24);
                break;
        }
        // Walk every chip of every chain, as a FIFO drain does.
        if (++chip == CHIPS) {
            chip = 0;
            index = index + 1 == slots.size() ? 0 : index + 1;
        }
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    benchmark::DoNotOptimize(stats.nonces().data());
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    if (allocs != 0) alloc_counter::fail_run(state, "counting rule allocated");
    bench_goal::at_most(state, "ns_per_call", ns, 5.0);
}
BENCHMARK(counting_rule)->Arg(Nonce)->Arg(Stale)->Arg(Duplicate)->Arg(Undecodable);

void take_snapshots(benchmark::State& state) {
    brovand_common::clock::RealClock clock;
    cs::ChipStats stats(clock, CHAINS);
    std::size_t allocs = 0;
    std::size_t copied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every list non-zero and a fresh temperature: the most a window copies.
        for (std::size_t slot = 0; slot < CHAINS.size(); ++slot) {
            for (std::size_t chip = 0; chip < CHIPS; ++chip) stats.count_nonce(slot, chip);
            stats.count_duplicate(slot, 1);
            stats.count_undecodable(slot, cs::BM1387_FAMILY, 2U << 24);
            stats.set_board_temp(slot, 60.0F);
        }
        state.ResumeTiming();
        const std::size_t before = alloc_counter::allocation_count();
        auto windows = stats.take_snapshots(0);
        allocs += alloc_counter::allocation_count() - before;
        // The result, then per window its two counter copies, the two
        // optional lists and the chip temperatures.
        copied += 1;
        for (const auto& w : windows) {
            copied += 2 + (w.stability_errors ? 1 : 0) + (w.duplicate_nonces ? 1 : 0) + (w.chip_temp_c ? 1 : 0);
        }
        benchmark::DoNotOptimize(windows.data());
        state.PauseTiming();
        windows = {};
        state.ResumeTiming();
    }
    const auto ticks = static_cast<double>(state.iterations());
    state.counters["allocs_per_tick"] = static_cast<double>(allocs) / ticks;
    state.counters["copied_vectors_per_tick"] = static_cast<double>(copied) / ticks;
    if (allocs > copied) alloc_counter::fail_run(state, "take_snapshots allocated beyond the copied vectors");
}
BENCHMARK(take_snapshots);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

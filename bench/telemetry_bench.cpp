// Characterization telemetry keeps up to three completed runs of 10,000
// windows each, and is republished on every window. Two goals:
// - memory: three full runs of 126-chip windows hold at most 24 bytes per
//   chip sample (counter "bytes_per_chip_sample"; above 24 fails the run);
// - publishing: a snapshot that lists three full runs allocates no more
//   than one that lists none, since the runs are shared, not copied
//   (counters "allocs_with_runs" and "allocs_without_runs").
// Times are reported, never failed.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/clock.hpp>

namespace {

namespace telemetry = brovand_autotuner::telemetry;
namespace tuner = brovand_autotuner::tuner;
namespace watch = brovand_common::sync::watch;

constexpr std::size_t CHIPS = 126;
constexpr std::size_t RUNS = 3;
constexpr double MAX_BYTES_PER_CHIP_SAMPLE = 24.0;

// Bytes the allocator has handed out and not taken back, heap and mmap.
std::size_t live_heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

brovand_autotuner::chip_stats::ChipStatsSnapshot chain_window() {
    brovand_autotuner::chip_stats::ChipStatsSnapshot w;
    w.chain_id = 6;
    w.window_s = 30.0;
    w.difficulty = 256;
    w.board_temp_c = 64.0F;
    w.nonces.assign(CHIPS, 1234);
    w.errors.assign(CHIPS, 3);
    return w;
}

// Records `runs` full runs on the tuner the way the engine does.
void record_full_runs(tuner::AutoTuner& t, brovand_common::clock::Clock& clock, std::size_t runs) {
    const auto window = chain_window();
    for (std::size_t r = 0; r < runs; ++r) {
        t.characterization.open_run(clock.now(), 0);
        for (std::size_t i = 0; i < telemetry::MAX_RUN_SAMPLES; ++i) tuner::update_chain_telemetry(t, window);
        telemetry::finish_characterization_run(t.characterization, true, clock.now());
    }
}

void completed_runs_memory(benchmark::State& state) {
    brovand_common::clock::RealClock clock;
    double per_chip_sample = 0.0;
    for (auto _ : state) {
        tuner::AutoTuner t;
        t.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
        t.current_mhz = 500;
        const std::size_t before = live_heap_bytes();
        record_full_runs(t, clock, RUNS);
        const std::size_t held = live_heap_bytes() - before;
        per_chip_sample =
            static_cast<double>(held) / static_cast<double>(RUNS * telemetry::MAX_RUN_SAMPLES * CHIPS);
        benchmark::DoNotOptimize(t.characterization.completed.size());
    }
    bench_goal::at_most(state, "bytes_per_chip_sample", per_chip_sample, MAX_BYTES_PER_CHIP_SAMPLE);
}
BENCHMARK(completed_runs_memory)->Iterations(2)->Unit(benchmark::kMillisecond);

// Allocations of one publication with `runs` completed runs queued.
void publish(benchmark::State& state) {
    brovand_common::clock::RealClock clock;
    tuner::AutoTuner t;
    t.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
    auto channel = watch::channel(telemetry::unavailable_telemetry());
    const auto& tx = channel.first;
    const auto& rx = channel.second;
    t.telemetry_tx = tx;
    const auto runs = static_cast<std::size_t>(state.range(0));
    record_full_runs(t, clock, runs);

    const auto count_one = [&] {
        const std::size_t before = alloc_counter::allocation_count();
        tuner::characterization_telemetry_status(t);
        return alloc_counter::allocation_count() - before;
    };
    const std::size_t with_none = [&] {
        tuner::AutoTuner empty;
        empty.clock = t.clock;
        empty.telemetry_tx = tx;
        const std::size_t before = alloc_counter::allocation_count();
        tuner::characterization_telemetry_status(empty);
        return alloc_counter::allocation_count() - before;
    }();

    std::size_t allocs = 0;
    for (auto _ : state) {
        allocs = count_one();
        benchmark::DoNotOptimize(rx.borrow()->runs.size());
    }
    state.counters["allocs_with_runs"] = static_cast<double>(allocs);
    state.counters["allocs_without_runs"] = static_cast<double>(with_none);
    if (allocs > with_none) alloc_counter::fail_run(state, "publishing copied the runs");
}
BENCHMARK(publish)->Arg(0)->Arg(3);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

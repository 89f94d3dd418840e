// One background-monitor tick of an S19j Pro (3 chains x 126 BM1362 chips)
// against a dispatcher that acknowledges at once, and the statistics ring
// under a long soak.
//
// Goals: BM_MonitorTick_Steady_3x126 <= 250 us (a tick fits in one 5 ms
// nonce poll on a 10-20x slower Cortex-A9); BM_MonitorTick_DerateAll_3x126
// <= 2 ms for 378 acknowledged ceilings, both as the process's processor
// time per tick (counter "us_per_tick": the tick runs on the runtime's worker
// thread, and the wall time adds the host's thread wake-ups between the
// bench and that thread, which are not the tick's cost; both checked, with
// room for this host's slower cores); BM_SnapshotRing_Soak ring_bytes <=
// 64 KiB after 600 virtual seconds of snapshots (checked).

#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace {

namespace tuner = brovand_autotuner::tuner;
namespace dsp = brovand_api_types::dispatcher;
namespace mpsc = brovand_common::sync::mpsc;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_common::runtime::Task;

constexpr std::uint8_t CHAINS = 3;
constexpr std::uint8_t CHIPS = 126;
constexpr std::uint16_t TUNED_MHZ = 525;

// Answers every command at once, as a dispatcher with nothing else to do.
Task<void> ack_all(mpsc::Receiver<dsp::DispatcherCommand> rx) {
    while (auto command = co_await rx.recv()) {
        std::visit(
            [](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, dsp::command::Barrier>) {
                    if (c.ack_tx) (void)c.ack_tx->send(dsp::Done{});
                } else if constexpr (std::is_same_v<C, dsp::command::SetChipFrequencyLimit>) {
                    if (c.ack_tx) (void)c.ack_tx->send(dsp::AckResult<dsp::Done>{dsp::Done{}});
                }
            },
            *command);
    }
}

ChipStatsSnapshot window(std::uint8_t chain_id, float temp_c) {
    ChipStatsSnapshot s;
    s.chain_id = chain_id;
    s.window_s = 60.0;
    s.nonces.assign(CHIPS, 1000);
    s.errors.assign(CHIPS, 1);
    s.board_temp_c = temp_c;
    s.chip_temp_c = std::vector<float>(CHIPS, temp_c);
    return s;
}

struct Unit {
    Unit() {
        auto created = brovand_common::runtime::Runtime::create({.worker_threads = 1});
        if (!created) std::abort();
        runtime = std::move(*created);
        auto_tuner = tuner::build_tuner_context({}, TUNED_MHZ, "BM1362", "dspic", nullptr);
        auto_tuner.clock = std::make_shared<brovand_common::clock::RealClock>();
        // The API reads the chips' health in the daemon, so each window
        // builds its list here too.
        auto [htx, hrx] = brovand_common::sync::watch::channel(brovand_autotuner::telemetry::ChipHealthSnapshot{});
        auto_tuner.chip_health_tx.emplace(std::move(htx));
        health_rx.emplace(std::move(hrx));
        for (std::uint8_t chain = 0; chain < CHAINS; ++chain) {
            brovand_autotuner::profile::TuningProfile profile;
            profile.chain_id = chain;
            profile.chip_type = "BM1362";
            profile.chip_count = CHIPS;
            for (std::uint8_t i = 0; i < CHIPS; ++i) {
                brovand_autotuner::profile::ChipProfile chip;
                chip.chip_index = i;
                chip.operating_mhz = TUNED_MHZ;
                profile.chips.push_back(chip);
            }
            auto_tuner.profiles[chain] = profile;
        }
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(64);
        commands.emplace(std::move(ctx));
        scope.emplace(runtime->executor());
        (void)scope->spawn(ack_all(std::move(crx)));
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(16);
        stats_tx.emplace(std::move(stx));
        stats_rx.emplace(std::move(srx));
        monitor.emplace(tuner::BackgroundMonitor::start(auto_tuner));
    }
    ~Unit() {
        commands.reset();
        scope.reset();
    }

    // Queues one snapshot per chain at `temp_c` and runs one tick.
    void tick(float temp_c) {
        for (std::uint8_t chain = 0; chain < CHAINS; ++chain) (void)stats_tx->try_send(window(chain, temp_c));
        auto done = runtime->block_on([](Unit& u) -> Task<void> {
            co_await u.monitor->tick(u.auto_tuner, *u.commands, *u.stats_rx, u.cancel);
        }(*this));
        if (!done) std::abort();
    }

    std::unique_ptr<brovand_common::runtime::Runtime> runtime;
    tuner::AutoTuner auto_tuner;
    std::optional<tuner::CommandSender> commands;
    std::optional<brovand_common::runtime::TaskScope> scope;
    std::optional<mpsc::Sender<ChipStatsSnapshot>> stats_tx;
    std::optional<tuner::StatsReceiver> stats_rx;
    std::optional<tuner::BackgroundMonitor> monitor;
    std::optional<brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::ChipHealthSnapshot>> health_rx;
    brovand_common::sync::CancellationToken cancel;
};

void BM_MonitorTick_Steady_3x126(benchmark::State& state) {
    Unit unit;
    unit.tick(50.0F);
    const double start = bench_timing::process_cpu_ns();
    for (auto _ : state) unit.tick(50.0F);
    const double us = (bench_timing::process_cpu_ns() - start) / 1e3 / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "us_per_tick", us, 250.0);
}
BENCHMARK(BM_MonitorTick_Steady_3x126)->Unit(benchmark::kMicrosecond);

// Every iteration throttles all 378 chips to the minimum; the restore that
// makes the next iteration send them again is not timed.
void BM_MonitorTick_DerateAll_3x126(benchmark::State& state) {
    Unit unit;
    double ns = 0;
    for (auto _ : state) {
        const double start = bench_timing::process_cpu_ns();
        unit.tick(80.0F);
        ns += bench_timing::process_cpu_ns() - start;
        state.PauseTiming();
        unit.tick(40.0F);
        state.ResumeTiming();
    }
    state.counters["ceilings"] = static_cast<double>(CHAINS) * CHIPS;
    bench_goal::at_most(state, "us_per_tick", ns / 1e3 / static_cast<double>(state.iterations()), 2000.0);
}
BENCHMARK(BM_MonitorTick_DerateAll_3x126)->Unit(benchmark::kMicrosecond);

std::size_t snapshot_bytes(const ChipStatsSnapshot& s) {
    std::size_t n = sizeof(s) + (s.nonces.capacity() + s.errors.capacity()) * sizeof(std::uint64_t);
    if (s.chip_temp_c) n += s.chip_temp_c->capacity() * sizeof(float);
    if (s.stability_errors) n += s.stability_errors->capacity() * sizeof(std::uint64_t);
    if (s.duplicate_nonces) n += s.duplicate_nonces->capacity() * sizeof(std::uint64_t);
    return n;
}

// Snapshots for other chains or windows a wait set aside, one per chain and
// second for 600 s, the window moving on every 30 s.
void BM_SnapshotRing_Soak(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::deque<ChipStatsSnapshot> ring;
        for (std::uint64_t second = 0; second < 600; ++second) {
            for (std::uint8_t chain = 0; chain < CHAINS; ++chain) {
                ChipStatsSnapshot s = window(chain, 60.0F);
                s.measurement_epoch = second / 30;
                tuner::push_recent_stats(ring, std::move(s));
            }
        }
        bytes = 0;
        for (const auto& s : ring) bytes += snapshot_bytes(s);
        benchmark::DoNotOptimize(ring);
    }
    bench_goal::at_most(state, "ring_bytes", static_cast<double>(bytes), 64.0 * 1024.0);
}
BENCHMARK(BM_SnapshotRing_Soak)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

// GET /api/status on a three-chain unit. The pool-state task waits on the
// runtime state's lock while a handler copies it, and the dashboard polls
// every second. Goals, against writing the live "stats" message from the
// same state in the same run: the copy under the lock at most 0.5x, the
// whole answer (copies, power classification, configuration read through
// the cache, JSON) at most 10x (counter "x_stats" of each, a checked goal).

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace bsync = brovand_common::sync;
using bench_timing::mean_ns;

brovand_api::MinerState three_chain_state() {
    brovand_api::MinerState m;
    m.hashrate_ghs = 13950.0;
    m.hashrate_5s_ghs = 14010.5;
    m.accepted = 4211;
    m.rejected = 7;
    m.uptime_s = 86400;
    m.worst_chip_hw_err_rate = 0.0012;
    for (std::uint8_t id : {6, 7, 8}) {
        m.chains.push_back(brovand_api::ChainState{.id = id,
                                                   .status = "Active",
                                                   .frequency_mhz = 650,
                                                   .chips = 63,
                                                   .voltage_mv = 8600,
                                                   .temp_c = 61.5F,
                                                   .temp_source = std::string("board_sensor"),
                                                   .hashrate_ghs = 4650.0,
                                                   .errors = 3});
    }
    m.fans = {.rpm = 4800, .pwm_percent = 45, .per_fan = {{0, 4800, 45}, {1, 4740, 45}}};
    m.pool.url = "stratum+tcp://pool.example.com:3333";
    m.pool.status = "Alive";
    m.pool.worker = "bc1qexampleaddress.rig12";
    m.pool.difficulty = 65536.0;
    m.pool.last_share_s = 1;
    m.pool.failover.configured_pool_count = 2;
    m.pool.failover.active_pool_url = m.pool.url;
    m.pool.share_efficiency.emplace().accepted_share_count = 4211;
    return m;
}

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/brovand-status-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / "brovand.toml")
            << "[pool]\nurl = \"stratum+tcp://pool.example.com:3333\"\nworker = \"bc1qexampleaddress.rig12\"\n\n"
               "[donation]\nenabled = true\npercent = 1.5\n\n[autotuner]\ntarget_mode = \"power\"\n"
               "target_watts = 1300\n";
        auto [tx, rx] = bsync::watch::channel(three_chain_state());
        runtime_tx.emplace(std::move(tx));
        state = brovand::daemon::new_app_state(brovand::daemon::new_app_state_core(
            {}, rx,
            bsync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first));
        state->root = brovand_common::fs::Root(dir);
        state->clock = std::make_shared<brovand_common::clock::RealClock>();
        state->operating_mode =
            std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard);
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        state->hardware_info->set(std::move(info));
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::optional<bsync::watch::Sender<brovand_api::MinerState>> runtime_tx;
    std::shared_ptr<brovand_api::AppState> state;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t stats(const brovand_api::MinerState& m) {
    return brovand::daemon::stats_message(m, brovand_api::LivePowerState{}, 1'766'000'000, m.uptime_s, 1.25).size();
}

void BM_StatsMessageBaseline(benchmark::State& s) {
    const brovand_api::MinerState m = three_chain_state();
    for (auto _ : s) benchmark::DoNotOptimize(stats(m));
}
BENCHMARK(BM_StatsMessageBaseline);

void BM_CopyUnderLock(benchmark::State& s) {
    const auto& rx = fixture().state->runtime_rx;
    auto copy = [&rx] {
        brovand_api::MinerState m = *rx.borrow();
        benchmark::DoNotOptimize(m.chains.size());
    };
    const brovand_api::MinerState m = three_chain_state();
    const double x = bench_timing::ratio(copy, [&] { benchmark::DoNotOptimize(stats(m)); }, 700);
    for (auto _ : s) copy();
    bench_goal::at_most(s, "x_stats", x, 0.5);
}
BENCHMARK(BM_CopyUnderLock);

void BM_GetStatus(benchmark::State& s) {
    const brovand_api::AppState& state = *fixture().state;
    auto answer = [&state] { benchmark::DoNotOptimize(rest::get_status(state).size()); };
    answer();  // fills the configuration cache
    const brovand_api::MinerState m = three_chain_state();
    const double x = bench_timing::ratio(answer, [&] { benchmark::DoNotOptimize(stats(m)); }, 300);
    for (auto _ : s) answer();
    bench_goal::at_most(s, "x_stats", x, 10.0);
    s.counters["answer_bytes"] = static_cast<double>(rest::get_status(state).size());
}
BENCHMARK(BM_GetStatus);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

// GET /api/status on a three-chain unit. The pool-state task waits on the
// runtime state's lock while a handler copies it, and the dashboard polls
// every second. Goals, against writing the live "stats" message from the
// same state in the same run: the copy under the lock at most 0.5x, the
// whole answer (copies, power classification, configuration read through
// the cache, JSON) at most 10x (counter "x_stats" of each, a checked goal).

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "status_unit.hpp"

#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/state.hpp>

#include <memory>
#include <string>

namespace {

namespace rest = brovand_api::rest;
using bench_timing::mean_ns;

using status_unit::three_chain_state;
using Fixture = status_unit::Unit;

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

// Plain JSON form of a share event, built for every dispatch burst, nonce
// burst and share, against fmt::format_to writing the same text into a
// string reserved to hold it whole, as to_json reserves.
// Goals: one allocation per message (the initial reserve holds it) and
// within 3x of the fmt baseline (counter "x_fmt", processor time), both
// measured in this run. The program exits nonzero when a message allocates
// more than once, the two texts differ or the time goal is missed.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "brovand_api_types/mining_sync.hpp"

namespace {

using brovand_api_types::MiningSyncEventKind;
using brovand_api_types::WsMiningSyncMessage;

WsMiningSyncMessage share_event() {
    WsMiningSyncMessage m;
    m.timestamp_ms = 1700000000123;
    m.event = MiningSyncEventKind::ShareAccepted;
    m.chain_id = 2;
    m.count = 1;
    m.job_id = "6f1a2b3c";
    m.difficulty = 70012.375;
    m.target_difficulty = 65536.5;
    m.intensity = 0.75f;
    return m;
}

// fmt's shortest form matches ours for these values (none is integral).
std::string fmt_baseline(const WsMiningSyncMessage& m) {
    std::string out;
    out.reserve(256);
    fmt::format_to(std::back_inserter(out),
                   R"({{"type":"{}","timestamp_ms":{},"event":"share_accepted","chain_id":{},"count":{},)"
                   R"("job_id":"{}","difficulty":{},"target_difficulty":{},"intensity":{}}})",
                   m.type, m.timestamp_ms, *m.chain_id, *m.count, *m.job_id, *m.difficulty, *m.target_difficulty,
                   *m.intensity);
    return out;
}

// Processor time per message of the fmt baseline, from its run (first).
double g_baseline_ns = 0;

// Runs render(m) per iteration; processor time per message.
template <class Render>
double run(benchmark::State& state, Render render, bool must_allocate_once) {
    const WsMiningSyncMessage m = share_event();
    if (share_event().to_json() != fmt_baseline(m)) {
        alloc_counter::fail_run(state, "to_json and the fmt baseline wrote different texts");
        return 0;
    }
    std::size_t allocations = 0;
    double ns = 0;
    for (auto _ : state) {
        const std::size_t before = alloc_counter::allocation_count();
        const double start = bench_timing::cpu_ns();
        std::string text = render(m);
        benchmark::DoNotOptimize(text.data());
        ns += bench_timing::cpu_ns() - start;
        allocations += alloc_counter::allocation_count() - before;
    }
    const double per_iter = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["allocs_per_iter"] = per_iter;
    if (must_allocate_once && allocations != static_cast<std::size_t>(state.iterations())) {
        alloc_counter::fail_run(state, "to_json made more than one allocation per message");
    }
    return ns / static_cast<double>(state.iterations());
}

void to_json(benchmark::State& state) {
    const double ns = run(state, [](const WsMiningSyncMessage& m) { return m.to_json(); }, true);
    if (g_baseline_ns > 0) bench_goal::at_most(state, "x_fmt", ns / g_baseline_ns, 3.0);
}

void baseline(benchmark::State& state) { g_baseline_ns = run(state, fmt_baseline, false); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("share_event/fmt_format_to", baseline);
    benchmark::RegisterBenchmark("share_event/to_json", to_json);
    return alloc_counter::run_benchmarks(argc, argv);
}

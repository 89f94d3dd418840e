// Plain JSON form of a share event, built for every dispatch burst, nonce
// burst and share, against fmt::format_to writing the same text into a
// string reserved to hold it whole, as to_json reserves.
// Goals: one allocation per message (the initial reserve holds it) and
// within 3x of the fmt baseline, both measured in this run. The program
// exits nonzero when a message allocates more than once or the two texts
// differ; the time ratio is printed, never failed on.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alloc_counter.hpp"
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

const std::string TO_JSON_NAME = "share_event/to_json";
const std::string BASELINE_NAME = "share_event/fmt_format_to";

template <class Render>
void run(benchmark::State& state, Render render, bool must_allocate_once) {
    const WsMiningSyncMessage m = share_event();
    if (share_event().to_json() != fmt_baseline(m)) {
        alloc_counter::fail_run(state, "to_json and the fmt baseline wrote different texts");
        return;
    }
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = alloc_counter::allocation_count();
        std::string text = render(m);
        benchmark::DoNotOptimize(text.data());
        allocations += alloc_counter::allocation_count() - before;
    }
    const double per_iter = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["allocs_per_iter"] = per_iter;
    if (must_allocate_once && allocations != static_cast<std::size_t>(state.iterations())) {
        alloc_counter::fail_run(state, "to_json made more than one allocation per message");
    }
}

void to_json(benchmark::State& state) {
    run(state, [](const WsMiningSyncMessage& m) { return m.to_json(); }, true);
}

void baseline(benchmark::State& state) { run(state, fmt_baseline, false); }

// Console output as usual, plus the time per message of both runs for the
// ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }

    void print_ratio() const {
        const auto ours = m_ns.find(TO_JSON_NAME);
        const auto base = m_ns.find(BASELINE_NAME);
        if (ours == m_ns.end() || base == m_ns.end() || base->second <= 0) return;
        std::printf("\nto_json time relative to fmt::format_to: %.2fx (target <= 3x)\n", ours->second / base->second);
    }

private:
    std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark(TO_JSON_NAME.c_str(), to_json);
    benchmark::RegisterBenchmark(BASELINE_NAME.c_str(), baseline);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return alloc_counter::g_failed ? 1 : 0;
}

// The pipeline snapshot's fold of one mining_sync text (strict decode, then
// the fold into the publisher's working snapshot) against one nlohmann parse
// of the same text, in the same run. Goal: the fold within 2x of the parse.
// The working snapshot is folded in place, never copied per event (the
// publisher copies it only when it hands a value on); the run checks that
// the text decodes and that the fold counted every event, and fails
// otherwise. The time ratio is the counter "x_nlohmann_parse", a checked
// goal.

#include <benchmark/benchmark.h>

#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

namespace {

namespace mps = brovand_api::mining_pipeline_snapshot;

// A share event as the dispatcher sends them, with the work-loop figures
// the fold reads beyond the record: about 200 bytes.
const std::string& event_text() {
    static const std::string text =
        R"({"type":"mining_sync","timestamp_ms":1700000000123,"event":"share_accepted","chain_id":2,"count":1,)"
        R"("job_id":"6f1a2b3c","difficulty":70012.375,"target_difficulty":65536.5,"dispatch_queue_depth":3})";
    return text;
}

void fold_once(brovand_api_types::MiningPipelineSnapshot& working) {
    auto decoded = mps::decode_mining_sync_message(event_text());
    if (decoded) mps::apply_mining_sync_event(working, decoded->message, decoded->raw);
    benchmark::DoNotOptimize(working);
}

void nlohmann_once() {
    nlohmann::json parsed = nlohmann::json::parse(event_text());
    benchmark::DoNotOptimize(parsed);
}

void BM_PipelineFold(benchmark::State& state) {
    if (!mps::decode_mining_sync_message(event_text())) {
        state.SkipWithError("the event text did not decode");
        return;
    }
    brovand_api_types::MiningPipelineSnapshot working = mps::waiting_snapshot();
    for (auto _ : state) fold_once(working);
    constexpr int ROUNDS = 400;
    brovand_api_types::MiningPipelineSnapshot timed = mps::waiting_snapshot();
    const double x = bench_timing::ratio([&] { fold_once(timed); }, nlohmann_once, ROUNDS);
    bench_goal::at_most(state, "x_nlohmann_parse", x, 2.0);
    state.counters["text_bytes"] = static_cast<double>(event_text().size());
    if (timed.shares_accepted_total != static_cast<std::uint64_t>(7 * ROUNDS)) {
        state.SkipWithError("the fold did not count every event");
    }
}
BENCHMARK(BM_PipelineFold);

void BM_NlohmannParseBaseline(benchmark::State& state) {
    for (auto _ : state) nlohmann_once();
}
BENCHMARK(BM_NlohmannParseBaseline);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

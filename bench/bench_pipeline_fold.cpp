// The pipeline snapshot's fold of one mining_sync text (strict decode, then
// the fold into the publisher's working snapshot) against one nlohmann parse
// of the same text, in the same run. Goal: the fold within 2x of the parse.
// The working snapshot is folded in place, never copied per event (the
// publisher copies it only when it hands a value on); the run checks that
// the text decodes and that the fold counted every event, and fails
// otherwise. The time ratio is a counter, never failed on.

#include <benchmark/benchmark.h>

#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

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
    constexpr int ROUNDS = 20000;
    brovand_api_types::MiningPipelineSnapshot timed = mps::waiting_snapshot();
    const double fold_ns = bench_timing::mean_ns([&] { fold_once(timed); }, ROUNDS);
    const double parse_ns = bench_timing::mean_ns(nlohmann_once, ROUNDS);
    state.counters["x_nlohmann_parse"] = parse_ns > 0 ? fold_ns / parse_ns : 0.0;
    state.counters["text_bytes"] = static_cast<double>(event_text().size());
    if (timed.shares_accepted_total != static_cast<std::uint64_t>(ROUNDS)) {
        state.SkipWithError("the fold did not count every event");
    }
}
BENCHMARK(BM_PipelineFold);

void BM_NlohmannParseBaseline(benchmark::State& state) {
    for (auto _ : state) nlohmann_once();
}
BENCHMARK(BM_NlohmannParseBaseline);

}  // namespace

BENCHMARK_MAIN();

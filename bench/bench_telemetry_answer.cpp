// The telemetry answers at their bound (3 runs x 10,000 samples x 126
// chips): written piece by piece for the server, against the same bytes
// written whole into one string. The piece-by-piece answer must keep at
// least 0.7x the whole writer's throughput and hold at most 1 MiB of heap
// beyond the record at any moment; the program exits 1 otherwise.

#include <brovand_api/routes/reports/tuner_reports.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "heap_peak.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {


namespace at = brovand_autotuner;
namespace rest = brovand_api::rest;

// With MAX_RUN_SAMPLES at the 10,000 given above, the record holds 3 x 10,000 x 126 = 3,780,000
// chip entries, each with a nonce count, an error count and a frequency.
constexpr std::size_t RUNS = 3;
constexpr std::size_t SAMPLES = at::telemetry::MAX_RUN_SAMPLES;
constexpr std::size_t CHIPS = 126;
constexpr std::size_t HEAP_LIMIT = 1024 * 1024;
constexpr double MIN_RATIO = 0.7;

// Built once, on the first call, and shared by reference afterwards. Both templates call it before
// their loops, so neither the build time nor the record's own memory lands in a measurement.
const at::telemetry::CharacterizationTelemetry& record() {
    static const at::telemetry::CharacterizationTelemetry t = [] {
        at::telemetry::CharacterizationTelemetry out;
        out.live_runtime = true;
        out.last_update_s = 1767225600;
        out.message = "Autotuner characterization telemetry recording in progress";
        for (std::size_t r = 0; r < RUNS; ++r) {
            auto run = std::make_shared<at::telemetry::CharacterizationRun>();
            run->started_at = 1767225600;
            run->duration_s = 3600.5;
            run->completed = true;
            run->samples.reserve(SAMPLES);
            for (std::size_t i = 0; i < SAMPLES; ++i) {
                at::telemetry::TelemetrySample s;
                s.elapsed_s = 0.35 * static_cast<double>(i);
                // Chain ids cycle through 6, 7 and 8 from sample to sample, so sample 4 belongs to
                // chain 7.
                s.chain_id = static_cast<std::uint8_t>(6 + i % 3);
                s.board_temp_c = 61.3F + static_cast<float>(i % 7);
                s.tuner_state = at::tuner::TunerPhase::Characterizing;
                s.difficulty = 512;
                s.counts.resize(CHIPS);
                s.freq_mhz.resize(CHIPS);
                for (std::size_t c = 0; c < CHIPS; ++c) {
                    // Values vary by sample and chip: sample 2, chip 7 gets 100000 + 14 + 7 =
                    // 100021 nonces and 7 % 5 = 2 errors.
                    s.counts[c] = {.nonces = 100000 + i * 7 + c, .errors = c % 5};
                    s.freq_mhz[c] = static_cast<std::uint16_t>(550 + c);
                }
                run->samples.push_back(std::move(s));
            }
            out.runs.push(std::move(run));
        }
        return out;
    }();
    return t;
}

// Carries one format's results from its whole run to its pieces run, which needs whole_s and bytes
// already filled in. If the whole run is filtered out, bytes stays 0 and the pieces run reports a
// size mismatch.
struct Figures {
    double whole_s = 0.0;
    double pieces_s = 0.0;
    std::size_t extra_heap = 0;
    std::size_t bytes = 0;
};
Figures g_json;
Figures g_csv;

template <class Whole>
void whole(benchmark::State& state, Whole write, Figures& figures) {
    (void)record();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string text = write();
        // Read while the text is still alive, so freeing it is not counted.
        figures.whole_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        figures.bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * figures.bytes));
}

template <class Source>
void pieces(benchmark::State& state, Source make, Figures& figures) {
    (void)record();
    for (auto _ : state) {
        // Taken before the source exists, so the source's own state counts as extra heap along
        // with the piece buffer.
        const std::size_t base = heap_peak::reset_peak();
        const auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<brovand_api::http::BodySource> source = make();
        std::string piece;
        std::size_t total = 0;
        // One string is reused for every piece, and only its size is added up, so the answer is
        // never gathered here.
        while (source->next(piece)) {
            if (piece.size() > brovand_api::http::BODY_PIECE_MAX) bench_goal::fail();
            total += piece.size();
            benchmark::DoNotOptimize(piece.data());
        }
        figures.pieces_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        figures.extra_heap = heap_peak::peak() - base;
        // Guards the comparison: a source that stops early would otherwise look faster than the
        // whole writer.
        if (total != figures.bytes) {
            state.SkipWithError("the pieces do not add up to the whole answer");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * figures.bytes));
    bench_goal::at_most(state, "extra_heap_kib", static_cast<double>(figures.extra_heap) / 1024.0,
                        static_cast<double>(HEAP_LIMIT) / 1024.0);
    // Throughput against the whole writer's, measured just before.
    if (figures.pieces_s > 0.0 && figures.whole_s > 0.0) {
        // Both runs cover the same bytes, so the inverse ratio of times is the ratio of
        // throughputs: 70 ms whole against 100 ms in pieces gives 0.7, just enough.
        bench_goal::at_least(state, "x_whole_writer", figures.whole_s / figures.pieces_s, MIN_RATIO);
    }
}

void json_whole(benchmark::State& s) {
    whole(s, [] { return rest::telemetry_json_text(record(), 1767225610); }, g_json);
}
void json_pieces(benchmark::State& s) {
    // The time argument must equal the one in json_whole, since a different value could change the
    // text and its length.
    pieces(s, [] { return rest::telemetry_json_source(record(), 1767225610); }, g_json);
}
void csv_whole(benchmark::State& s) {
    whole(s, [] { return rest::telemetry_csv_text(record()); }, g_csv);
}
void csv_pieces(benchmark::State& s) {
    pieces(s, [] { return rest::telemetry_csv_source(record()); }, g_csv);
}
// Registration order matters: each whole run must precede its pieces run. One iteration each, as a
// single pass already covers the full record.
BENCHMARK(json_whole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(json_pieces)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_whole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(csv_pieces)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

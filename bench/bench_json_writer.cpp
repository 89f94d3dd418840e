// Compact JSON of a 20-member status record: our streaming writer against
// building and dumping an nlohmann ordered_json. Goals: at most half the time
// of nlohmann (counter "x_nlohmann", processor time beside nlohmann in the
// same run), and no allocation per document once the buffer has grown. The
// program exits nonzero when a document allocates after warm-up or the
// writer misses its time goal.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "brovand_common/json.hpp"

namespace {

// Every member has a default, so a const ChainRecord can be declared without an initializer; a new
// number added without one stops that from compiling. The values mix integer widths, a negative
// number, exponents far apart (0.000116 and 1e21) and text.
struct ChainRecord {
    std::uint64_t timestamp_ms = 1734425398123;
    std::uint32_t schema_version = 1;
    std::uint8_t chain_id = 2;
    std::uint16_t frequency_mhz = 525;
    std::uint16_t voltage_mv = 13600;
    std::uint32_t chips = 126;
    std::int64_t error_code = -3;
    std::uint64_t accepted = 184467;
    double hashrate_ghs = 67834.125;
    double power_w = 3210.5;
    double efficiency_jth = 0.000116;
    double difficulty = 1e21;
    float temp_c = 65.3f;
    float chip_temp_c = 72.5f;
    float intensity = 0.75f;
    std::string status = "mining";
    std::string pool_url = "stratum+tcp://pool.example.com:3333";
    // The quotes inside this name must be escaped, so each takes two bytes in the JSON text.
    std::string worker = "wallet.worker-01 \"west rack\"";
    std::string note = "fan/board ok";
    std::array<double, 8> chip_freqs = {525.0, 531.25, 537.5, 512.0, 500.0, 525.0, 550.0, 487.5};
};

// Appends one document through the caller's writer, with the keys in the same order as
// nlohmann_record. A member added here must be added there too, or the time ratio compares
// different documents.
void write_record(brovand_common::json::Writer& w, const ChainRecord& r) {
    w.begin_object()
        .member("timestamp_ms", r.timestamp_ms)
        .member("schema_version", r.schema_version)
        .member("chain_id", r.chain_id)
        .member("frequency_mhz", r.frequency_mhz)
        .member("voltage_mv", r.voltage_mv)
        .member("chips", r.chips)
        .member("error_code", r.error_code)
        .member("accepted", r.accepted)
        .member("hashrate_ghs", r.hashrate_ghs)
        .member("power_w", r.power_w)
        .member("efficiency_jth", r.efficiency_jth)
        .member("difficulty", r.difficulty)
        .member("temp_c", r.temp_c)
        .member("chip_temp_c", r.chip_temp_c)
        .member("intensity", r.intensity)
        .member("status", r.status)
        .member("pool_url", r.pool_url)
        .member("worker", r.worker)
        .member("note", r.note)
        .key("chip_freqs")
        .begin_array();
    for (const double f : r.chip_freqs) w.value(f);
    // The array is closed before the object that holds it.
    w.end_array().end_object();
}

// Builds the whole tree and then dumps it, so the baseline pays for both on each call.
// ordered_json keeps insertion order, where the plain json type would sort the keys.
std::string nlohmann_record(const ChainRecord& r) {
    nlohmann::ordered_json j;
    j["timestamp_ms"] = r.timestamp_ms;
    j["schema_version"] = r.schema_version;
    j["chain_id"] = r.chain_id;
    j["frequency_mhz"] = r.frequency_mhz;
    j["voltage_mv"] = r.voltage_mv;
    j["chips"] = r.chips;
    j["error_code"] = r.error_code;
    j["accepted"] = r.accepted;
    j["hashrate_ghs"] = r.hashrate_ghs;
    j["power_w"] = r.power_w;
    j["efficiency_jth"] = r.efficiency_jth;
    j["difficulty"] = r.difficulty;
    // nlohmann stores floats as double, so 65.3f is widened and printed as about 65.300003, not
    // 65.3.
    j["temp_c"] = r.temp_c;
    j["chip_temp_c"] = r.chip_temp_c;
    j["intensity"] = r.intensity;
    j["status"] = r.status;
    j["pool_url"] = r.pool_url;
    j["worker"] = r.worker;
    j["note"] = r.note;
    j["chip_freqs"] = r.chip_freqs;
    return j.dump();
}

void BM_JsonWriter(benchmark::State& state) {
    const ChainRecord record;
    std::string buf;
    // Warm-up: let the buffer reach its working size.
    for (int i = 0; i < 4; ++i) {
        buf.clear();
        brovand_common::json::Writer w(buf);
        write_record(w, record);
    }
    // Time of the first lambda over that of the second: 0.4 means the writer needs 40% of
    // nlohmann's time. It is taken before the counted loop, so nlohmann's allocations stay out of
    // the count.
    const double x = bench_timing::ratio(
        [&] {
            buf.clear();
            brovand_common::json::Writer w(buf);
            write_record(w, record);
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            std::string text = nlohmann_record(record);
            benchmark::DoNotOptimize(text.data());
        },
        200);
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = alloc_counter::allocation_count();
        // clear() keeps the capacity; without it documents would pile up in the buffer and force
        // it to grow.
        buf.clear();
        brovand_common::json::Writer w(buf);
        write_record(w, record);
        benchmark::DoNotOptimize(buf.data());
        allocations += alloc_counter::allocation_count() - before;
    }
    // The record never changes, so the last document's size stands for each iteration's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
    state.counters["allocs_per_doc"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    // Tests the total, not the average: one allocation in 1,000 iterations shows as only 0.001 per
    // document but still fails.
    if (allocations != 0) {
        alloc_counter::fail_run(state, "the writer allocated after warm-up");
    }
    // A ratio of exactly 0.5 still meets the goal. When the function is called again with more
    // iterations, the new ratio replaces the pending one.
    bench_goal::at_most(state, "x_nlohmann", x, 0.5);
}
BENCHMARK(BM_JsonWriter);

void BM_NlohmannOrderedBuildDump(benchmark::State& state) {
    const ChainRecord record;
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = nlohmann_record(record);
        // The text dies with its iteration, so its size is kept for the byte count after the loop.
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannOrderedBuildDump);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

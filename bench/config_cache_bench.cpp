// The status, statistics and metrics views read the configuration table on
// every dashboard poll through the cache. Goal: a cache hit (two metadata
// reads and a copy of the table) costs at most 0.3x reading and parsing the
// same 3 KiB file (counter "x_read_parse", a checked goal).

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace fs = brovand_common::fs;

// A configuration of about 3 KiB with the sections a unit carries.
std::string config_text() {
    std::string text =
        "[general]\nschema_version = 1\nhostname = \"miner-rack4-slot12\"\n\n"
        "[pool]\nurl = \"stratum+tcp://pool.example.com:3333\"\nworker = \"bc1qexampleaddress.rig12\"\n"
        "password = \"x\"\nprotocol = \"v1\"\n\n"
        "[mining]\nfrequency_mhz = 525\nvoltage_mv = 13400\nserial_chip_count = 126\n\n"
        "[thermal]\ntarget_temp_c = 70\nhot_temp_c = 80\ndangerous_temp_c = 88\npid_interval_s = 5.0\n\n"
        "[power]\nmax_watts = 3400\ntarget_watts = 3000\n\n[power.calibration]\nenabled = true\nmultiplier = 1.04\n\n"
        "[api]\nhttp_bind = \"0.0.0.0\"\nhttp_port = 8080\n\n"
        "[mqtt]\nbroker = \"mqtt://10.0.0.2:1883\"\nusername = \"miner\"\npassword = \"secret\"\n\n"
        "[home]\nelectricity_rate = 0.14\ncurrency = \"EUR\"\ntarget_watts = 1200\npreset = \"quiet\"\n\n"
        "[autotuner]\nenabled = true\ntarget_mode = \"power\"\ntarget_watts = 3000\n\n"
        "[autotuner.schedule]\nenabled = true\ntimezone_offset_hours = 1\n";
    // Slots are appended until the text reaches 3000 bytes, so the last one may run past that
    // mark. Hours wrap at 24: slot 22 starts at 22 and ends at (22 + 3) % 24 = 1. Nothing here
    // varies between calls, so each call yields the same text.
    for (int i = 0; text.size() < 3000; ++i) {
        text += "\n[[autotuner.schedule.slots]]\nstart_hour = " + std::to_string(i % 24) +
                "\nend_hour = " + std::to_string((i + 3) % 24) + "\ntarget_watts = " + std::to_string(1000 + i * 10) +
                "\nlabel = \"slot " + std::to_string(i) + "\"\n";
    }
    return text;
}

struct Fixture {
    // mkdtemp fills in the X's of tmpl in place and returns a pointer into it; dir copies the
    // characters, so the path outlives the local array. The unnamed ofstream is destroyed at the
    // end of its statement, which flushes and closes the file before anything can read it.
    Fixture() {
        char tmpl[] = "/tmp/brovand-config-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / "brovand.toml") << config_text();
        root = fs::Root(dir);
    }
    // The error_code overload reports a failed removal through ec instead of throwing, since an
    // exception leaving a destructor would end the program.
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    fs::Root root;
};

// Built on the first call and kept until the program exits, so both benchmarks read the same file
// and its creation is paid for once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The path is resolved under the fixture's root and must match the file its constructor writes.
// Returning the entry count gives callers a value to pass to DoNotOptimize, which keeps the work
// from being discarded.
std::size_t read_and_parse(const fs::Root& root) {
    auto text = fs::read_to_string(root, "/data/brovand.toml");
    auto table = rest::parse_config_text(*text);
    return table->entries.size();
}


void BM_ReadAndParseBaseline(benchmark::State& state) {
    const fs::Root& root = fixture().root;
    for (auto _ : state) benchmark::DoNotOptimize(read_and_parse(root));
}
BENCHMARK(BM_ReadAndParseBaseline);

void BM_CacheHit(benchmark::State& state) {
    const fs::Root& root = fixture().root;
    rest::DaemonConfigCache cache;
    // This first load goes through the still empty cache, so the cost of filling it stays out of
    // the timings below. An empty table ends the run here, because timing it would say nothing
    // about copying a real one.
    if (rest::load_daemon_config(root, cache).entries.empty()) {
        state.SkipWithError("the configuration did not load");
        return;
    }
    const double x =
        bench_timing::ratio([&] { benchmark::DoNotOptimize(rest::load_daemon_config(root, cache).entries.size()); },
                            [&] { benchmark::DoNotOptimize(read_and_parse(root)); }, 300);
    // The goal uses x, taken before this loop; the loop only supplies the benchmark's own reported
    // time.
    for (auto _ : state) benchmark::DoNotOptimize(rest::load_daemon_config(root, cache).entries.size());
    bench_goal::at_most(state, "x_read_parse", x, 0.3);
    state.counters["file_bytes"] = static_cast<double>(config_text().size());
}
BENCHMARK(BM_CacheHit);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

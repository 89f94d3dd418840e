// GET /api/pools reads and parses the configuration file once, then builds
// the configured pools, the failover document with its donation settings and
// the split document, and the answer. Goal: the whole answer over a 4 KiB
// file costs at most 5x one load of the configuration document, so a 1 s
// dashboard poll stays a small share of a Cortex-A9 core (counter
// "x_load_document", processor time; a miss fails the run).

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace fs = brovand_common::fs;

// About 4 KiB: three pools with a split, donation settings and the other
// sections a unit carries.
std::string config_text() {
    std::string text =
        "[general]\nschema_version = 1\nhostname = \"miner-rack4-slot12\"\n\n"
        "[pool]\nurl = \"stratum+tcp://pool.example.com:3333\"\nworker = \"bc1qexampleaddress.rig12\"\n"
        "password = \"x\"\nsplit_bps = 8000\nrouting_mode = \"weighted_split\"\nsplit_cycle_duration_s = 1800\n\n"
        "[pool.failover1]\nurl = \"stratum+tcp://backup.example.com:3333\"\nworker = \"bc1qexampleaddress.rig12\"\n"
        "password = \"x\"\nsplit_bps = 2000\n\n"
        "[pool.failover2]\nurl = \"stratum+tls://third.example.com:443\"\nworker = \"rig12\"\npassword = \"x\"\n\n"
        "[donation]\nenabled = true\npercent = 2.0\ncycle_duration_s = 3600\n\n"
        "[mining]\nfrequency_mhz = 525\nvoltage_mv = 13400\nserial_chip_count = 126\n\n"
        "[thermal]\ntarget_temp_c = 70\nhot_temp_c = 80\ndangerous_temp_c = 88\npid_interval_s = 5.0\n\n"
        "[power]\nmax_watts = 3400\ntarget_watts = 3000\n\n"
        "[api]\nhttp_bind = \"0.0.0.0\"\nhttp_port = 8080\n\n"
        "[mqtt]\nbroker = \"mqtt://10.0.0.2:1883\"\nusername = \"miner\"\npassword = \"secret\"\n\n"
        "[autotuner]\nenabled = true\ntarget_mode = \"power\"\ntarget_watts = 3000\n\n"
        "[autotuner.schedule]\nenabled = true\ntimezone_offset_hours = 1\n";
    for (int i = 0; text.size() < 4096; ++i) {
        text += "\n[[autotuner.schedule.slots]]\nstart_hour = " + std::to_string(i % 24) +
                "\nend_hour = " + std::to_string((i + 3) % 24) + "\ntarget_watts = " + std::to_string(1000 + i * 10) +
                "\nlabel = \"slot " + std::to_string(i) + "\"\n";
    }
    return text;
}

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/brovand-pools-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / "brovand.toml") << config_text();
        root = fs::Root(dir);
        state.pool.url = "stratum+tcp://pool.example.com:3333";
        state.pool.status = "alive";
        state.pool.failover.configured_pool_count = 3;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    fs::Root root;
    brovand_api::MinerState state;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t load_document(const fs::Root& root) { return rest::load_config_document(root)->entries.size(); }

std::size_t pools_answer(const Fixture& f) {
    const nlohmann::json answer = rest::pools_answer(f.root, f.state, std::chrono::system_clock::now());
    return brovand_common::json::to_string(answer).size();
}

void BM_LoadConfigDocumentBaseline(benchmark::State& state) {
    const fs::Root& root = fixture().root;
    for (auto _ : state) benchmark::DoNotOptimize(load_document(root));
}
BENCHMARK(BM_LoadConfigDocumentBaseline);

void BM_GetPools(benchmark::State& state) {
    const Fixture& f = fixture();
    if (rest::pools_answer(f.root, f.state, std::chrono::system_clock::now()).at("pools").size() != 3) {
        state.SkipWithError("the configuration did not load");
        return;
    }
    const double x = bench_timing::ratio([&] { benchmark::DoNotOptimize(pools_answer(f)); },
                                         [&] { benchmark::DoNotOptimize(load_document(f.root)); }, 40);
    for (auto _ : state) benchmark::DoNotOptimize(pools_answer(f));
    bench_goal::at_most(state, "x_load_document", x, 5.0);
    state.counters["file_bytes"] = static_cast<double>(config_text().size());
}
BENCHMARK(BM_GetPools);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

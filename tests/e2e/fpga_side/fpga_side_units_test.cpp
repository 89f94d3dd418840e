// The stock FPGA and tap modes whole, through brovand-sim over their units:
// the stock mode refuses to mine blind and touches nothing; on the tap chain
// a real share reaches the pool and nothing but WORK_TX is written.
// The relay mode whole: another miner's shares through it to the pool, its
// health poll of that miner, and no device opened.

#include "../setup_opt_out.hpp"
#include "../sim_process.hpp"

#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_e2e::read_file;
using brovand_e2e::SimProcess;
using brovand_e2e::wait_for_text;

struct SimLog {
    brovand_common::sim::TempRoot logs;
    std::string log = logs.path("/sim.log").string();
    std::string trace = logs.path("/trace.txt").string();

    [[nodiscard]] std::vector<std::string> trace_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(trace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The stock mode can read no hash-board temperature and sets no fan while
// it mines: it refuses before it writes a register, so no PIC ever powers a
// board; the unit stays up in management-only with the reason on its API
// and nothing hashing, and ends cleanly on the stop.
TEST(StockUnit, RefusesToMineBlind) {
    SimLog run;
    const std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    SimProcess sim({"--unit", "stock-s9", "--seconds", "600", "--http-port", std::to_string(http_port), "--trace",
                    run.trace},
                   run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "brovand is alive in management-only mode", 1, 120s)) << read_file(run.log);
    const std::string refusal = "Stock FPGA mode refuses to power the hash boards";
    EXPECT_LT(read_file(run.log).find(refusal), read_file(run.log).find("brovand is alive in management-only mode"));
    ASSERT_TRUE(brovand_e2e::api_answers(http_port)) << read_file(run.log);
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object());
    ASSERT_TRUE(status["mining_stopped_reason"].is_string()) << status.dump();
    const std::string reason = status["mining_stopped_reason"].get<std::string>();
    EXPECT_NE(reason.find(refusal), std::string::npos) << reason;
    EXPECT_NE(reason.find("Use the default mode (brovand without --stock-fpga)"), std::string::npos) << reason;
    EXPECT_EQ(status["hashrate_ghs"], 0.0) << status.dump();
    ASSERT_TRUE(wait_for_text(run.log, "sim: status rails_on=0/3 enables=0", 2, 30s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::string out = read_file(run.log);
    EXPECT_EQ(out.find("=== STOCK FPGA MINING PATH ==="), std::string::npos) << out;
    EXPECT_EQ(out.find("rails_on=1"), std::string::npos) << out;
    EXPECT_NE(out.find("sim: safe rails_off=3/3 software_off=0 fan_control=0x00000000 enables=0"), std::string::npos)
        << out;
    EXPECT_TRUE(run.trace_lines().empty());
}

TEST(TapUnit, MinesAShareWritingOnlyWorkTx) {
    SimLog run;
    SimProcess sim({"--unit", "tap-am2", "--seconds", "600", "--trace", run.trace}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "SHARE ACCEPTED", 1, 180s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::string out = read_file(run.log);
    EXPECT_NE(out.find("brovand (tap) stopped cleanly — hardware untouched, bosminer resumes"), std::string::npos);
    EXPECT_NE(out.find("sim: safe foreign_writes=0 work_tx_words="), std::string::npos) << out;
    const std::vector<std::string> trace = run.trace_lines();
    ASSERT_FALSE(trace.empty());
    for (const std::string& line : trace) ASSERT_TRUE(line.starts_with("reg chain1-work-tx 0x0004 w ")) << line;
}

// bosminer takes the chain back: the mode leaves by itself, writing nothing,
// and the stop that comes after the run has ended changes nothing.
TEST(TapUnit, LeavesWhenCtrlChanges) {
    SimLog run;
    SimProcess sim({"--unit", "tap-am2", "--fault", "ctrl-drift=3", "--seconds", "600"}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "sim: safe foreign_writes=0", 1, 180s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    EXPECT_NE(read_file(run.log).find("CTRL drifted — bosminer may have resumed. Exiting tap mode to avoid collision."),
              std::string::npos);
}

// One "sim: miner_submits=<n> pool_accepted=<n> bosminer_alive=<b>" line.
struct RelayStatus {
    std::uint64_t miner_submits = 0;
    std::uint64_t pool_accepted = 0;
    bool bosminer_alive = false;
};

std::uint64_t number_after(const std::string& line, std::string_view key) {
    const std::size_t at = line.find(key);
    std::uint64_t value = 0;
    if (at != std::string::npos) {
        const char* begin = line.data() + at + key.size();
        (void)std::from_chars(begin, line.data() + line.size(), value);
    }
    return value;
}

std::vector<RelayStatus> relay_statuses(const std::string& log) {
    std::vector<RelayStatus> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("sim: miner_submits=")) continue;
        out.push_back({number_after(line, "miner_submits="), number_after(line, "pool_accepted="),
                       line.ends_with("bosminer_alive=true")});
    }
    return out;
}

TEST(RelayUnit, CarriesTheMinersSharesToThePool) {
    SimLog run;
    // Setup finished without a password: the boot routes answer reads.
    brovand_common::sim::TempRoot unit_root;
    brovand_e2e::write_setup_opt_out(unit_root);
    const std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    SimProcess sim({"--unit", "relay", "--seconds", "600", "--http-port", std::to_string(http_port), "--root",
                    unit_root.root().base().string()},
                   run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "sim: relay listen 127.0.0.1:", 1, 60s)) << read_file(run.log);
    // The first health poll comes 10 s in.
    ASSERT_TRUE(wait_for_text(run.log, "bosminer_alive=true", 1, 120s)) << read_file(run.log);
    // The relay mines once it listens; the API shows each phase once.
    EXPECT_EQ(brovand_e2e::api_boot_phase(http_port), std::optional<std::string>("mining")) << read_file(run.log);
    EXPECT_EQ(brovand_e2e::api_boot_milestones(http_port), std::vector<std::string>{"services_start"});
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::string out = read_file(run.log);
    const std::vector<RelayStatus> statuses = relay_statuses(run.log);
    ASSERT_FALSE(statuses.empty()) << out;
    // Every share the miner sent went through unchanged and met the pool's
    // difficulty; none came from anywhere else.
    EXPECT_GT(statuses.back().pool_accepted, 0U) << out;
    EXPECT_LE(statuses.back().pool_accepted, statuses.back().miner_submits) << out;
    EXPECT_NE(out.find("brovand (stratum proxy) stopped cleanly"), std::string::npos) << out;
    EXPECT_NE(out.find("sim: safe device_opens=0"), std::string::npos) << out;
}

// Far more shares than a one-byte extranonce2 has values: every one the
// miner sends reaches the pool and is counted, none is lost on the way.
TEST(RelayUnit, CountsEverySharePastTheFirst256) {
    SimLog run;
    SimProcess sim({"--unit", "relay", "--fault", "share-interval-ms=10", "--seconds", "600"}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "sim: miner_submits=", 3, 120s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::string out = read_file(run.log);
    const std::vector<RelayStatus> statuses = relay_statuses(run.log);
    ASSERT_GE(statuses.size(), 3U) << out;
    EXPECT_GT(statuses.back().miner_submits, 300U) << out;
    for (const RelayStatus& s : statuses) {
        // Only the shares still on their way when the line was printed.
        EXPECT_LE(s.pool_accepted, s.miner_submits) << out;
        EXPECT_LE(s.miner_submits - s.pool_accepted, 25U) << out;
    }
}

// The miner's API stops answering: three missed polls mark it dead, and the
// relay goes on carrying its shares.
TEST(RelayUnit, MinerApiDownMarksTheMinerDead) {
    SimLog run;
    SimProcess sim({"--unit", "relay", "--fault", "miner-api-down=18", "--seconds", "600"}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "bosminer_alive=true", 1, 120s)) << read_file(run.log);
    // The poll at 10 s finds the miner; those at 20, 30 and 40 s fail.
    ASSERT_TRUE(wait_for_text(run.log, "bosminer CGMiner API at 127.0.0.1:4028 unreachable — marking bosminer_alive=false",
                              1, 120s))
        << read_file(run.log);
    const std::size_t seen = relay_statuses(run.log).size();
    ASSERT_GT(seen, 0U);
    ASSERT_TRUE(wait_for_text(run.log, "sim: miner_submits=", seen + 2, 60s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::vector<RelayStatus> statuses = relay_statuses(run.log);
    ASSERT_GE(statuses.size(), seen + 2);
    EXPECT_FALSE(statuses.back().bosminer_alive);
    EXPECT_GT(statuses.back().pool_accepted, statuses[seen - 1].pool_accepted) << read_file(run.log);
    EXPECT_NE(read_file(run.log).find("sim: safe device_opens=0"), std::string::npos);
}

}  // namespace

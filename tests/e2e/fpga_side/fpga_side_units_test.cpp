// The stock FPGA and tap modes whole, through brovand-sim over their units:
// a real share reaches the pool, and the end leaves the hardware safe (the
// stock rails switched off, nothing but WORK_TX written on the tap chain).
// The relay mode whole: another miner's shares through it to the pool, its
// health poll of that miner, and no device opened.

#include "../setup_opt_out.hpp"
#include "../sim_process.hpp"

#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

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

TEST(StockUnit, MinesAShareAndLeavesTheRailsOff) {
    SimLog run;
    SimProcess sim({"--unit", "stock-s9", "--seconds", "600", "--trace", run.trace}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "SHARE ACCEPTED", 1, 180s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    const std::string out = read_file(run.log);
    EXPECT_NE(out.find("Stock mining stopping — shutdown requested"), std::string::npos);
    EXPECT_NE(out.find("sim: safe rails_off=3/3 software_off=3 fan_control=0x004C0014"), std::string::npos) << out;
    // JOB_READY ends every dispatch; the cooling fan comes after the last.
    const std::vector<std::string> trace = run.trace_lines();
    const auto last_job = std::find(trace.rbegin(), trace.rend(), "reg axi_fpga_dev 0x0120 w 00000001");
    const auto fan = std::find(trace.rbegin(), trace.rend(), "reg axi_fpga_dev 0x0084 w 004C0014");
    ASSERT_NE(last_job, trace.rend());
    ASSERT_NE(fan, trace.rend());
    EXPECT_LT(fan, last_job);
}

// A nonce count stuck above zero does not keep SIGTERM from the rails.
TEST(StockUnit, StuckNonceFifoStillCutsTheRails) {
    SimLog run;
    SimProcess sim({"--unit", "stock-s9", "--fault", "fifo-stuck", "--seconds", "600"}, run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "=== STOCK FPGA MINING ACTIVE ===", 1, 180s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 0) << read_file(run.log);
    EXPECT_NE(read_file(run.log).find("sim: safe rails_off=3/3 software_off=3"), std::string::npos)
        << read_file(run.log);
}

// No chips counted: the mode fails after its PICs switched the boards on,
// and the daemon ends with the error; the rails are left to the PICs'
// watchdog (shortened here), never switched off by software.
TEST(StockUnit, NoAsicsLeavesTheRailsToThePicWatchdog) {
    SimLog run;
    SimProcess sim({"--unit", "stock-s9", "--fault", "no-asics", "--fault", "pic-watchdog=3", "--seconds", "600"},
                   run.log);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(run.log, "sim: safe rails_off=", 1, 180s)) << read_file(run.log);
    EXPECT_EQ(sim.stop(), 1) << read_file(run.log);
    const std::string out = read_file(run.log);
    EXPECT_EQ(brovand_e2e::occurrences(out, "initialized — voltage enabled at ~9.4V"), 3U) << out;
    EXPECT_NE(out.find("HASH_COUNTING_NUMBER = 0 — no ASICs detected."), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Stock FPGA: no ASICs detected (cold boot not supported)."), std::string::npos) << out;
    EXPECT_EQ(out.find("=== STOCK FPGA MINING ACTIVE ==="), std::string::npos) << out;
    EXPECT_NE(out.find("sim: safe rails_off=3/3 software_off=0"), std::string::npos) << out;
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

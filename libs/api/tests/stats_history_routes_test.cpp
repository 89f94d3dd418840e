// GET /api/stats, /api/system/stats, /api/history, /api/history/shares and
// the upgrade-status paths, through the router over a temporary root.

#include "route_call_fixture.hpp"

#include <brovand_api/history.hpp>
#include <brovand_api/routes/home/home.hpp>
#include <brovand_api/routes/history/stats.hpp>
#include <brovand_api/routes/status/status.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace {

using brovand_api::test::RouteCallFixture;
using nlohmann::json;
namespace rest = brovand_api::rest;
using brovand_api_types::OperatingMode;

class StatsRoutes : public RouteCallFixture {
protected:
    StatsRoutes() : runner(std::make_shared<brovand_common::sim::FakeCommandRunner>()) { state->runner = runner; }

    void set_miner(brovand_api::MinerState m) { state->runtime_rx = brovand_common::sync::watch::channel(std::move(m)).second; }
    void set_live(brovand_api::LivePowerState live) {
        state->live_power = brovand_common::sync::watch::channel(std::move(live)).second;
    }
    void set_mode(OperatingMode mode) { state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(mode); }
    json get_json(const std::string& path) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }

    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST_F(StatsRoutes, ChainObjectsReportFrequencySourceAndPoolScopeOnly) {
    brovand_api::MinerState m;
    m.accepted = 42;
    m.hashrate_ghs = 95000.0;
    auto chain = [](std::uint8_t id, std::uint8_t chips, std::uint16_t freq) {
        brovand_api::ChainState c;
        c.id = id;
        c.chips = chips;
        c.frequency_mhz = freq;
        c.voltage_mv = 12500;
        c.errors = 7;
        return c;
    };
    m.chains = {chain(0, 3, 0), chain(1, 0, 0), chain(2, 0, 525)};
    m.chains[0].temp_c = std::numeric_limits<float>::quiet_NaN();
    m.chains[2].temp_c = 51.2F;
    m.chains[2].temp_source = "board_sensor";
    m.pool.url = "stratum+tcp://user:secret@pool.example:3333/path";
    set_miner(m);

    const json doc = get_json("/api/stats");
    EXPECT_EQ(doc["hashrate_ths"], 95.0);
    EXPECT_EQ(doc["tuning_status"], "unavailable");
    EXPECT_EQ(doc["share_efficiency"], nullptr);
    EXPECT_EQ(doc["pool"]["share_efficiency"], nullptr);
    EXPECT_EQ(doc["pool"]["pool_target_difficulty"], doc["pool"]["difficulty"]);
    EXPECT_EQ(doc["pool"]["url"].get<std::string>().find("secret"), std::string::npos);
    EXPECT_EQ(doc["pool"]["reject_reason_counts"], json::array({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(doc["pool"]["last_share_s"], 0);
    EXPECT_EQ(doc["profitability_summary"]["network_difficulty"], nullptr);
    EXPECT_EQ(doc["share_accounting"]["totals_tracked"], true);
    const std::array<const char*, 3> sources{"unreported_active_chain", "unavailable", "chain_state"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json& c = doc["chains"][i];
        EXPECT_EQ(c["frequency_source"], sources[i]);
        EXPECT_EQ(c["accepted"], 0);
        EXPECT_EQ(c["rejected"], 0);
        EXPECT_EQ(c["share_accounting"]["tracked"], false);
        EXPECT_EQ(c["hw_errors"], c["errors"]);
        EXPECT_EQ(c["voltage_v"], 12.5);
    }
    EXPECT_EQ(doc["chains"][0]["temp_c"], nullptr);
    EXPECT_EQ(doc["chains"][0]["temp_source"], nullptr);
    // The f32 reading widened, as the dashboard has always seen it.
    EXPECT_NE(get("/api/stats").body.find("\"temp_c\":51.20000076293945"), std::string::npos);
}

TEST_F(StatsRoutes, DailyCostComesOnlyFromLiveWallPower) {
    struct Case {
        const char* home_toml;
        bool live;
        const char* cost;
        const char* credit;
        const char* net;
        double fraction_reported;
    };
    const Case cases[] = {
        {"", true, "2.88", "0.00", "2.88", 0.0},
        {"heating_offset_fraction = 0.5\n", true, "2.88", "1.44", "1.44", 0.5},
        {"heating_offset_fraction = 1.5\n", true, "2.88", "2.88", "0.00", 1.5},
        {"heating_offset_fraction = -0.2\n", true, "2.88", "0.00", "2.88", -0.2},
        {"heating_offset_fraction = 1\n", true, "2.88", "0.00", "2.88", 0.0},
        {"heating_offset_fraction = 0.5\n", false, "0.00", "0.00", "0.00", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home_toml);
        tmp.write("/data/brovand.toml", std::string("[home]\nelectricity_rate = 0.10\n") + c.home_toml);
        state->config_cache = std::make_shared<rest::DaemonConfigCache>();
        brovand_api::LivePowerState live;
        if (c.live) {
            live.watts = 1200.0;
            live.board_watts = 1100.0;
            live.source = "apw";
        }
        set_live(live);
        const json p = get_json("/api/stats")["profitability_summary"];
        EXPECT_EQ(p["daily_electricity_cost_usd"], c.cost);
        EXPECT_EQ(p["heat_reuse_credit_usd_per_day"], c.credit);
        EXPECT_EQ(p["net_daily_cost_after_heat_credit_usd"], c.net);
        EXPECT_EQ(p["heating_offset_fraction"], c.fraction_reported);
        EXPECT_EQ(p["daily_electricity_cost_power_watts"], c.live ? 1200 : 0);
        EXPECT_EQ(p["daily_electricity_cost_power_modeled"], false);
        if (!c.live) {
            EXPECT_EQ(p["daily_electricity_cost_note"],
                      "Live power has not published a positive wall reading; cost and circuit estimates are "
                      "suppressed instead of using static fallback power.");
        }
    }
}

TEST_F(StatsRoutes, HomeModeGetsTheModeRefusal) {
    set_mode(OperatingMode::Home);
    for (const char* path : {"/api/stats", "/api/history", "/api/history/shares"}) {
        SCOPED_TRACE(path);
        const auto r = get(path);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json::parse(r.body)["required_mode"], "standard");
    }
}

TEST(PoolSessionSerialisers, ShareEfficiencyLeavesOutAbsentFigures) {
    brovand_api::ShareEfficiency e;
    e.accepted_share_count = 100;
    e.accepted_difficulty_sum = 5e6;
    e.accepted_pool_target_difficulty_sum = 5e6;
    e.estimated_wall_energy_kwh = 2.0;
    e.accepted_shares_per_kwh = 50.0;
    e.accepted_difficulty_per_kwh = 2500000.0;
    e.accepted_pool_target_difficulty_per_kwh = 2500000.0;
    std::string out;
    brovand_common::json::Writer w(out);
    rest::serialize_share_efficiency(w, e);
    const json doc = json::parse(out);
    EXPECT_EQ(doc.size(), 11U);
    EXPECT_FALSE(doc.contains("achieved_difficulty_sum"));
    EXPECT_FALSE(doc.contains("achieved_difficulty_per_kwh"));
    EXPECT_EQ(doc["accepted_shares_per_kwh"], 50.0);

    brovand_api::ShareEfficiency zero;
    out.clear();
    brovand_common::json::Writer w2(out);
    rest::serialize_share_efficiency(w2, zero);
    EXPECT_EQ(json::parse(out).size(), 8U);

    out.clear();
    brovand_common::json::Writer w3(out);
    const std::array<std::uint64_t, 6> counters{1, 2, 0, 0, 0, 7};
    rest::counters_to_value_array(w3, counters);
    EXPECT_EQ(out, "[1,2,0,0,0,7]");
}

TEST_F(StatsRoutes, HistoryAndShareListAnswerWhatIsStored) {
    EXPECT_EQ(get("/api/history/shares").body, R"({"events":[]})");
    const json empty = get_json("/api/history");
    EXPECT_EQ(empty["count"], 0);
    EXPECT_TRUE(empty.contains("message"));

    state->history_rows = std::make_shared<brovand_api::history::HistoryRows>();
    state->history_rows->rows.push_back(json{{"timestamp_s", 17}, {"hashrate_ghs", 1.0}});
    const json one = get_json("/api/history");
    EXPECT_EQ(one["count"], 1);
    EXPECT_FALSE(one.contains("message"));
    EXPECT_EQ(one["history"][0]["timestamp"], 17);

    brovand_api::share_history::ShareHistoryEntry e;
    e.timestamp_ms = 5;
    e.result = "accepted";
    e.job_id = "j1";
    e.target_difficulty = 512.0;
    brovand_api::share_history::push_recent_share(*state->recent_share_history, e);
    EXPECT_EQ(get("/api/history/shares").body,
              R"({"events":[{"difficulty":null,"error_code":null,"error_msg":null,"extranonce2":null,"job_id":"j1",)"
              R"("nonce":null,"ntime":null,"protocol_meta_present":false,"result":"accepted",)"
              R"("target_difficulty":512.0,"timestamp_ms":5,"version":null,"version_bits":null,"worker_name":null}]})");
}

TEST_F(StatsRoutes, SystemStatsReadsProcThermalZonesAndDisks) {
    tmp.write("/proc/uptime", "12345.5 999.0\n");
    tmp.write("/proc/loadavg", "0.50 0.40 0.30 1/100 42\n");
    tmp.write("/proc/cpuinfo", "processor\t: 0\nmodel\t: x\r\n  processor\t: 1\n");
    tmp.write("/proc/meminfo", "MemTotal:  1000000 kB\nMemFree: 1 kB\nMemAvailable:  250000 kB\n");
    tmp.write("/sys/class/thermal/thermal_zone0/temp", "-1500\n");
    tmp.write("/sys/class/thermal/thermal_zone0/type", "ddr\n");
    std::map<std::string, rest::FilesystemStats, std::less<>> disks{
        {"/", {1000, 50, 40, 4096, true}},
        {"/data", {1000, 50, 40, 4096, false}},
        {"/mnt/data", {1000, 50, 40, 4096, false}},
        {"/tmp", {0, 0, 0, 4096, false}},
    };
    auto statvfs = [&disks](std::string_view p) -> std::optional<rest::FilesystemStats> {
        auto it = disks.find(p);
        if (it == disks.end()) return std::nullopt;
        return it->second;
    };
    const rest::SystemStats s = rest::read_system_stats(tmp.root(), statvfs);
    EXPECT_EQ(s.uptime_s, 12346U);
    EXPECT_EQ(s.cpu_count, 2U);
    EXPECT_DOUBLE_EQ(s.load_percent_1m, 25.0);
    EXPECT_EQ(s.mem_used_kb, 750000U);
    EXPECT_EQ(s.mem_used_percent, 75.0);
    EXPECT_EQ(s.soc_temp_c, -1.5);
    EXPECT_EQ(s.soc_temp_source, "/sys/class/thermal/thermal_zone0");
    // "/" and "/data" report the same figures: one entry, under "/" (read-only:
    // no alert at 95 %).
    ASSERT_EQ(s.disks.size(), 1U);
    EXPECT_EQ(s.disks[0].mount_point, "/");
    EXPECT_FALSE(s.disks[0].alert);
    EXPECT_FALSE(s.disk_alert);
    disks["/"].read_only = false;
    const rest::SystemStats rw = rest::read_system_stats(tmp.root(), statvfs);
    EXPECT_TRUE(rw.disks[0].alert);
    EXPECT_TRUE(rw.disk_alert);

    // A preferred zone type wins at once; keys stay in field order.
    tmp.write("/sys/class/thermal/thermal_zone0/type", "gpu-thermal\n");
    tmp.write("/sys/class/thermal/thermal_zone0/temp", "45000\n");
    const std::string body = rest::system_stats_json(rest::read_system_stats(tmp.root(), statvfs));
    EXPECT_TRUE(body.starts_with(R"({"uptime_s":12346,"load_avg_1m":0.5,)")) << body;
    EXPECT_NE(body.find(R"("soc_temp_c":45.0,)"), std::string::npos) << body;

    // Nothing readable: every default.
    brovand_common::sim::TempRoot empty;
    const std::string bare = rest::system_stats_json(rest::read_system_stats(empty.root(), {}));
    EXPECT_EQ(bare, R"({"uptime_s":0,"load_avg_1m":0.0,"load_avg_5m":0.0,"load_avg_15m":0.0,"load_percent_1m":0.0,)"
                    R"("cpu_count":1,"mem_total_kb":0,"mem_available_kb":0,"mem_used_kb":0,"mem_used_percent":null,)"
                    R"("soc_temp_c":null,"soc_temp_source":null,"disks":[],"disk_alert":false})");
    EXPECT_EQ(get("/api/system/stats").status, 200);
}

TEST_F(StatsRoutes, UpgradeStatusWalksTheStagingDirectoryAndBootEnvironment) {
    const json idle = get_json("/api/system/upgrade/status");
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["stage_root_present"], false);
    EXPECT_EQ(idle["boot_slot"], nullptr);
    EXPECT_EQ(idle["read_only"], true);
    runner->clear_calls();

    tmp.write("/tmp/brovaos-upgrade/a.tar", "a");
    tmp.write("/tmp/brovaos-upgrade/B.TAR", "bb");
    tmp.write("/tmp/brovaos-upgrade/c.tar.gz", "c");
    tmp.write("/tmp/brovaos-upgrade/d1/d2/deep.tar", "d");
    tmp.write("/tmp/brovaos-upgrade/d1/d2/d3/too-deep.tar", "x");
    std::filesystem::create_symlink(tmp.path("/tmp/brovaos-upgrade/a.tar"), tmp.path("/tmp/brovaos-upgrade/link.tar"));
    using namespace std::chrono_literals;
    const auto base = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(tmp.path("/tmp/brovaos-upgrade/a.tar"), base - 10s);
    std::filesystem::last_write_time(tmp.path("/tmp/brovaos-upgrade/B.TAR"), base);
    std::filesystem::last_write_time(tmp.path("/tmp/brovaos-upgrade/d1/d2/deep.tar"), base - 20s);
    runner->push_output("fw_printenv", 1);           // upgrade_stage
    runner->push_output("fw_printenv", 0, "3\n");    // bootcount
    runner->push_output("fw_printenv", 0, "  \n");   // bootlimit: blank
    runner->push_output("fw_printenv", 1);           // boot_slot
    runner->push_output("fw_printenv", 0, "b\n");    // brova_boot_slot
    runner->push_output("fw_printenv", 0, "a\n");    // active_slot
    const json doc = get_json("/api/v1/firmware/update/status");
    EXPECT_EQ(doc["state"], "validated_or_staged");
    EXPECT_EQ(doc["stage_root_present"], true);
    ASSERT_EQ(doc["staged_package_count"], 3);
    EXPECT_EQ(doc["staged_packages"][0]["filename"], "B.TAR");
    EXPECT_EQ(doc["staged_packages"][1]["filename"], "a.tar");
    EXPECT_EQ(doc["staged_packages"][2]["path"], "/tmp/brovaos-upgrade/d1/d2/deep.tar");
    EXPECT_EQ(doc["bootcount"], "3");
    EXPECT_EQ(doc["bootlimit"], nullptr);
    EXPECT_EQ(doc["boot_slot"], "b");
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 6U);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"fw_printenv", "-n", "upgrade_stage"}));

    runner->push_output("fw_printenv", 0, "testing\n");
    EXPECT_EQ(get_json("/api/system/update/status")["state"], "pending_boot_commit");
}

TEST(StagingWalk, StopsAtThirtyTwoFiles) {
    brovand_common::sim::TempRoot tmp;
    for (int i = 0; i < 40; ++i) tmp.write("/tmp/brovaos-upgrade/f" + std::to_string(i) + ".tar", "x");
    std::vector<rest::StagingFile> files;
    rest::collect_staging_files(tmp.root(), "/tmp/brovaos-upgrade", 0, files);
    EXPECT_EQ(files.size(), 32U);
}

}  // namespace

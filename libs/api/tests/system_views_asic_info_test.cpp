#include "system_views_fixture.hpp"

#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/router/router.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api::history::HistorySample;
using brovand_api_types::hardware_info::HardwareInfo;
using nlohmann::json;

class SystemViews : public brovand_api::test::SystemViewsFixture {};

HardwareInfo identity(std::string chip_type, std::string control_board = "xil-am2-s19jpro") {
    HardwareInfo info;
    info.chip_type = std::move(chip_type);
    info.control_board = std::move(control_board);
    info.identification_confidence = "high";
    info.identification_sources = {"board_target:am2-s19jpro-zynq"};
    info.identification_note = std::nullopt;
    return info;
}

TEST_F(SystemViews, AsicViewBeforeTheIdentityIsResolved) {
    const json b = get(rest::system_asic, "/api/system/asic");
    EXPECT_EQ(b["ASICModel"], "");
    EXPECT_EQ(b["deviceModel"], "Antminer");
    EXPECT_EQ(b["frequencyOptions"], json::array());
    EXPECT_EQ(b["voltageOptions"], json::array());
    EXPECT_EQ(b["defaultFrequency"], 0);
    EXPECT_EQ(b["defaultVoltage"], 0);
    EXPECT_EQ(b["hashDomains"], 1);
    EXPECT_EQ(b["asicCount"], 0);
    EXPECT_EQ(b["asics"], json::array());
    EXPECT_EQ(b["swarmColor"], "gray");
    // No eth0 address file: the all-zero address names the node.
    EXPECT_EQ(b["brovaSwarm"]["nodeId"], "brovaos-000000000000");
}

TEST_F(SystemViews, AsicViewFollowsTheChipFamily) {
    struct Case {
        std::string chip_type;
        std::string model;
        int frequency;
        int voltage;
        std::size_t options;
        int first_option;
        int last_option;
        int hash_domains;
    };
    const Case cases[] = {
        {"BM1362", "Antminer S19j Pro", 500, 13700, 20, 400, 597, 1},
        // The chip-id parser folds case; the domain test does not.
        {"bm1362", "Antminer S19j Pro", 500, 13700, 20, 400, 597, 1},
        {"BM1366", "Antminer S19 XP", 500, 12800, 17, 350, 750, 4},
        {"bm1366", "Antminer S19 XP", 500, 12800, 17, 350, 750, 1},
        {"BM1368", "Antminer S21", 500, 12000, 9, 400, 600, 4},
        {"BM1370", "Antminer S21 Pro", 525, 12000, 17, 200, 600, 4},
        {"BM1397", "Antminer S17", 500, 12000, 21, 50, 800, 1},
        {"BM1398", "Antminer S19 Pro", 675, 13800, 22, 50, 800, 1},
        {"BM1387", "Antminer S9", 650, 8600, 33, 100, 900, 1},
        {" BM1370 ", "Antminer S21 Pro", 525, 12000, 17, 200, 600, 1},
        {"BM1489", "Antminer", 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_type);
        set_hardware(identity(c.chip_type));
        const json b = get(rest::system_asic, "/api/system/asic");
        EXPECT_EQ(b["ASICModel"], c.chip_type);
        EXPECT_EQ(b["deviceModel"], c.model);
        EXPECT_EQ(b["defaultFrequency"], c.frequency);
        EXPECT_EQ(b["defaultVoltage"], c.voltage);
        EXPECT_EQ(b["hashDomains"], c.hash_domains);
        ASSERT_EQ(b["frequencyOptions"].size(), c.options);
        if (c.options == 0) {
            EXPECT_EQ(b["voltageOptions"], json::array());
            continue;
        }
        EXPECT_EQ(b["frequencyOptions"].front(), c.first_option);
        EXPECT_EQ(b["frequencyOptions"].back(), c.last_option);
        EXPECT_EQ(b["voltageOptions"], json::array({c.voltage}));
        // Every list climbs strictly.
        for (std::size_t i = 1; i < c.options; ++i) {
            EXPECT_LT(b["frequencyOptions"][i - 1].get<int>(), b["frequencyOptions"][i].get<int>());
        }
    }
}

TEST_F(SystemViews, FrequencyListsJoinTheirRangesWhereTheTableSaysSo) {
    const auto s9 = rest::frequency_options(0x1387);
    EXPECT_EQ(std::vector<std::uint16_t>(s9.begin() + 13, s9.begin() + 18),
              (std::vector<std::uint16_t>{425, 450, 462, 475, 500}));
    const auto s17 = rest::frequency_options(0x1397);
    EXPECT_EQ(std::vector<std::uint16_t>(s17.begin() + 6, s17.begin() + 10),
              (std::vector<std::uint16_t>{350, 400, 425, 450}));
    EXPECT_EQ(std::vector<std::uint16_t>(s17.end() - 4, s17.end()), (std::vector<std::uint16_t>{650, 700, 750, 800}));
    const auto s19 = rest::frequency_options(0x1398);
    EXPECT_EQ(std::vector<std::uint16_t>(s19.end() - 3, s19.end()), (std::vector<std::uint16_t>{700, 750, 800}));
    EXPECT_TRUE(rest::frequency_options(std::nullopt).empty());
}

TEST_F(SystemViews, AsicEntriesReportEachChain) {
    MinerState miner;
    ChainState a = chain(6, 63, 650, 61.5F);
    a.voltage_mv = 9100;
    a.hashrate_ghs = 4500.25;
    a.errors = 7;
    a.status = "Active";
    ChainState b = chain(7, 63, 0);
    b.hashrate_ghs = std::numeric_limits<double>::quiet_NaN();
    ChainState c = chain(8, 0, 0, std::numeric_limits<float>::infinity());
    miner.chains = {a, b, c};
    set_miner(miner);
    set_hardware(identity("BM1387", "xil-s9"));

    const json body = get(rest::system_asic, "/api/system/asic");
    EXPECT_EQ(body["asicCount"], 126);
    ASSERT_EQ(body["asics"].size(), 3U);
    EXPECT_EQ(body["asics"][0], (json{{"chain_id", 6},
                                      {"chips", 63},
                                      {"errors", 7},
                                      {"frequency", 650},
                                      {"frequency_source", "chain_state"},
                                      {"hashrate", 4500.25},
                                      {"status", "Active"},
                                      {"temp", 61.5},
                                      {"voltage", 9.1}}));
    EXPECT_EQ(body["asics"][1]["frequency_source"], "unreported_active_chain");
    EXPECT_TRUE(body["asics"][1]["hashrate"].is_null());
    EXPECT_TRUE(body["asics"][1]["temp"].is_null());
    EXPECT_EQ(body["asics"][1]["voltage"], 0.0);
    EXPECT_EQ(body["asics"][2]["frequency_source"], "unavailable");
    EXPECT_TRUE(body["asics"][2]["temp"].is_null());
}

TEST_F(SystemViews, SwarmNodeBlock) {
    struct Case {
        std::string name;
        std::uint32_t room_tenths;
        bool led;
        bool measured;
        json home;
        bool identify;
    };
    const Case cases[] = {
        {"manual, modeled power", 0, false, false,
         json{{"controlMode", "manual"},
              {"heatBtuH", 0.0},
              {"heatWatts", 0.0},
              {"heatingActive", true},
              {"observedRoomTempC", nullptr},
              {"targetRoomTempC", nullptr},
              {"targetWatts", nullptr}},
         false},
        {"thermal, measured power, LED engine", 215, true, true,
         json{{"controlMode", "thermal"},
              {"heatBtuH", 1200 * 3.412142},
              {"heatWatts", 1200.0},
              {"heatingActive", true},
              {"observedRoomTempC", 21.5},
              {"targetRoomTempC", nullptr},
              {"targetWatts", nullptr}},
         true},
    };
    tmp.write("/sys/class/net/eth0/address", "AA:BB:CC:00:11:22\n");
    MinerState miner;
    miner.hashrate_ghs = 13500.0;
    miner.chains = {chain(0, 63, 650)};
    set_miner(miner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->room_temp_tenths->store(c.room_tenths);
        state->led_tx.reset();
        if (c.led) state->led_tx = brovand_hal::led::led_command_channel().first;
        set_live_power(c.measured ? psu_reading() : brovand_api::LivePowerState{});
        const json node = get(rest::system_asic, "/api/system/asic")["brovaSwarm"];
        EXPECT_EQ(node["nodeId"], "brovaos-aabbcc001122");
        EXPECT_EQ(node["home"], c.home);
        EXPECT_EQ(node["capabilities"], (json{{"canCoordinate", true},
                                              {"identify", c.identify},
                                              {"mcp", true},
                                              {"roomTempInput", true},
                                              {"targetTempControl", false},
                                              {"targetWattsControl", true}}));
        EXPECT_TRUE(node["clusterId"].is_null());
        EXPECT_TRUE(node["queenId"].is_null());
        EXPECT_EQ(node["family"], "antminer");
        EXPECT_EQ(node["role"], "worker");
        EXPECT_EQ(node["schema"], 1);
    }

    // A calibrated estimate is still a model: no heat is claimed from it.
    brovand_api::LivePowerState estimate = psu_reading();
    estimate.source = "wall_calibrated_estimate";
    set_live_power(estimate);
    EXPECT_EQ(get(rest::system_asic, "/api/system/asic")["brovaSwarm"]["home"]["heatWatts"], 0.0);
}

TEST_F(SystemViews, InfoBeforeTheIdentityIsResolved) {
    runner->push_output("ip", 1, "", "Device \"eth0\" does not exist.");
    const json b = get(rest::system_info, "/api/system/info");
    EXPECT_EQ(b.size(), 62U);
    EXPECT_EQ(b["chip_type"], "");
    EXPECT_EQ(b["ASICModel"], "");
    EXPECT_EQ(b["model"], "Antminer (unknown ASIC)");
    const json identification = {
        {"confidence", "unknown"}, {"note", "hardware identity has not been resolved"}, {"sources", json::array()}};
    EXPECT_EQ(b["identification"], identification);
    EXPECT_EQ(b["hardware"]["identification"], identification);
    EXPECT_EQ(b["board"], "am1-s9");
    EXPECT_EQ(b["boardVersion"], "am1-s9");
    EXPECT_EQ(b["soc"], "Zynq XC7Z010");
    EXPECT_EQ(b["platform_key"], "unknown");
    EXPECT_EQ(b["field_sources"]["model"], "unknown");
    EXPECT_EQ(b["field_sources"]["chip_type"], "unknown");
    EXPECT_EQ(b["deviceModel"], "Antminer");
    // Without chains: the zero values.
    EXPECT_EQ(b["frequency"], 0);
    EXPECT_EQ(b["frequency_source"], "unavailable");
    EXPECT_EQ(b["coreVoltage"], 0);
    EXPECT_EQ(b["temp"], 0.0);
    EXPECT_EQ(b["temp2"], 0.0);
    EXPECT_EQ(b["chain_count"], 0);
    // Nothing readable: the fall-backs.
    EXPECT_EQ(b["hostname"], "brovaos");
    EXPECT_EQ(b["ipv4"], "unknown");
    EXPECT_EQ(b["mac"], "00:00:00:00:00:00");
    // The static model's figure, the one the other views report, labelled.
    EXPECT_GT(b["power"].get<double>(), 0.0);
    EXPECT_EQ(b["field_sources"]["power"], "modelled_power.wall_watts");
    EXPECT_EQ(b["power_source_detail"], "static_power_fallback_from_miner_state");
    EXPECT_FALSE(b["live_power_available"]);
    EXPECT_TRUE(b["hardware"]["autotuner"].is_null());
    EXPECT_EQ(b["hardware"]["capabilities"],
              (json{{"fan_rpm_feedback", nullptr}, {"sleep_wake_supported", false}, {"voltage_control", ""}}));
    EXPECT_EQ(b["unsupported_metrics"],
              json::array({"bestDiff", "bestSessionDiff", "vrTemp", "isUsingFallbackStratum", "showNewBlock"}));
    EXPECT_EQ(b["mode"], "standard");
    EXPECT_EQ(b["mode_display"], "Mining");
}

TEST_F(SystemViews, InfoReadsTheHostTheIdentityAndTheMeasuredPower) {
    tmp.write("/etc/hostname", "  rig-07\n");
    tmp.write("/sys/class/net/eth0/address", "aa:bb:cc:00:11:22\n");
    runner->push_output("ip", 0,
                        "2: eth0: <BROADCAST,MULTICAST,UP> mtu 1500\n"
                        "    inet 192.0.2.44/24 brd 192.0.2.255 scope global eth0\n");
    MinerState miner;
    miner.version = "1.2.3";
    miner.operating_mode = brovand_api_types::OperatingMode::Home;
    miner.hashrate_ghs = 13000.5;
    miner.hashrate_5s_ghs = 12900.0;
    miner.accepted = 41;
    miner.rejected = 2;
    miner.uptime_s = 3600;
    miner.pool.difficulty = 65536.0;
    miner.fans.rpm = 5400;
    miner.fans.per_fan = {{.id = 0, .rpm = 5400, .pwm = 60}, {.id = 1, .rpm = 5280, .pwm = 60}};
    set_miner(miner);
    HardwareInfo hw = identity("BM1362");
    hw.identification_note = "matched by board target";
    hw.hb_type = "BHB42601";
    hw.fan_rpm_feedback = true;
    hw.autotuner = brovand_api_types::hardware_info::AutotunerPresetStatus{};
    hw.autotuner->requested_preset = "balanced";
    set_hardware(hw);
    brovand_api::LivePowerState live = psu_reading();
    live.calibration_multiplier = 1.05;
    live.calibrated = true;
    set_live_power(live);

    const json b = get(rest::system_info, "/api/system/info");
    EXPECT_EQ(b.size(), 62U);
    EXPECT_EQ(b["hostname"], "rig-07");
    EXPECT_EQ(b["ipv4"], "192.0.2.44");
    EXPECT_EQ(b["mac"], "aa:bb:cc:00:11:22");
    EXPECT_EQ(b["macAddress"], "aa:bb:cc:00:11:22");
    EXPECT_EQ(b["model"], "Antminer (BM1362)");
    EXPECT_EQ(b["deviceModel"], "Antminer S19j Pro");
    EXPECT_EQ(b["field_sources"]["model"], "hardware_info.chip_type");
    EXPECT_EQ(b["board"], "xil-am2-s19jpro");
    EXPECT_EQ(b["platform_key"], "am2-zynq");
    EXPECT_EQ(b["mode"], "home");
    EXPECT_EQ(b["mode_display"], "Space Heater");
    EXPECT_EQ(b["version"], "1.2.3");
    EXPECT_EQ(b["axeOSVersion"], "1.2.3");
    EXPECT_EQ(b["hashRate"], 13000.5);
    EXPECT_EQ(b["hashRate_1m"], 12900.0);
    // No history: both averages are the current hashrate.
    EXPECT_EQ(b["hashRate_10m"], 13000.5);
    EXPECT_EQ(b["hashRate_1h"], 13000.5);
    EXPECT_EQ(b["sharesAccepted"], 41);
    EXPECT_EQ(b["sharesRejected"], 2);
    EXPECT_EQ(b["uptime"], 3600);
    EXPECT_EQ(b["uptimeSeconds"], 3600);
    EXPECT_EQ(b["uptime_s"], 3600);
    EXPECT_EQ(b["poolDifficulty"], 65536.0);
    EXPECT_EQ(b["stratumDiff"], 65536.0);
    EXPECT_EQ(b["fanrpm"], 5400);
    EXPECT_EQ(b["fan2rpm"], 5280);
    EXPECT_EQ(b["power"], 1200.0);
    EXPECT_EQ(b["field_sources"]["power"], "measured_power.wall_watts");
    EXPECT_EQ(b["power_source"], "apw");
    EXPECT_EQ(b["power_source_detail"], "pmbus_measured");
    EXPECT_TRUE(b["live_power_available"]);
    EXPECT_FALSE(b["power_modeled"]);
    EXPECT_TRUE(b["power_calibrated"]);
    EXPECT_EQ(b["power_calibration_multiplier"], 1.05);
    EXPECT_EQ(b["identification"],
              (json{{"confidence", "high"},
                    {"note", "matched by board target"},
                    {"sources", json::array({"board_target:am2-s19jpro-zynq"})}}));
    EXPECT_EQ(b["hardware"]["hb_type"], "BHB42601");
    EXPECT_TRUE(b["hardware"]["miner_serial"].is_null());
    EXPECT_EQ(b["hardware"]["capabilities"]["fan_rpm_feedback"], true);
    EXPECT_EQ(b["hardware"]["autotuner"]["requested_preset"], "balanced");
    EXPECT_TRUE(b["hardware"]["autotuner"]["capabilities"].is_null());
    EXPECT_EQ(b["hardware"]["autotuner"].size(), 11U);

    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"ip", "-4", "addr", "show", "eth0"}));
}

TEST_F(SystemViews, InfoBoardSocAndPlatformKey) {
    struct Case {
        std::string control_board;
        std::string board;
        std::string soc;
        std::string platform_key;
    };
    const Case cases[] = {
        {"AML-A113D-S19j", "AML-A113D-S19j", "Amlogic A113D", "am3-aml"},
        {"xil-am2-s19jpro", "xil-am2-s19jpro", "Zynq XC7Z020", "am2-zynq"},
        {"BeagleBone-S19jPro", "am1-s9", "Zynq XC7Z010", "am3-bb"},
        {"am335x-board", "am1-s9", "Zynq XC7Z010", "am3-bb"},
        // The BeagleBone rule comes before the am2 one.
        {"am3-bb-am2", "am3-bb-am2", "Zynq XC7Z020", "am3-bb"},
        {"xil-s9", "am1-s9", "Zynq XC7Z010", "am1-zynq"},
        {"AM", "am1-s9", "Zynq XC7Z010", "am1-zynq"},
        {"aml-lowercase", "am1-s9", "Zynq XC7Z010", "am1-zynq"},
        {"Idle-First Boot", "am1-s9", "Zynq XC7Z010", "unknown"},
        {"UNKNOWN", "am1-s9", "Zynq XC7Z010", "unknown"},
        {"  ", "am1-s9", "Zynq XC7Z010", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control_board);
        set_hardware(identity("BM1362", c.control_board));
        const json b = get(rest::system_info, "/api/system/info");
        EXPECT_EQ(b["board"], c.board);
        EXPECT_EQ(b["boardVersion"], c.board);
        EXPECT_EQ(b["soc"], c.soc);
        EXPECT_EQ(b["platform_key"], c.platform_key);
        EXPECT_EQ(b["hardware"]["control_board"], c.control_board);
    }
}

TEST_F(SystemViews, InfoFirstActiveChainAndHottestChain) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<ChainState> chains;
        int frequency;
        std::string frequency_source;
        json temp;
        double temp2;
        int overheat;
    };
    const Case cases[] = {
        {"only the second chain has chips",
         {chain(0, 0, 500, 40.0F), chain(1, 126, 0, 55.5F)},
         0, "unreported_active_chain", 55.5, 55.5, 0},
        {"no chain has chips: the first one", {chain(3, 0, 0, 30.0F), chain(4, 0, 525)}, 0, "unavailable", 30.0,
         30.0, 0},
        {"negative temperatures", {chain(0, 63, 650, -5.0F), chain(1, 63, 650, -1.0F)}, 650, "chain_state", -5.0,
         0.0, 0},
        {"exactly 75 degrees", {chain(0, 63, 650, 75.0F), chain(1, 63, 650, nan)}, 650, "chain_state", 75.0, 75.0, 1},
        {"an unread sensor", {chain(0, 63, 650), chain(1, 63, 650, 74.5F)}, 650, "chain_state", nullptr, 74.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinerState miner;
        miner.chains = c.chains;
        miner.chains.front().voltage_mv = 12800;
        miner.fans.per_fan = {{.id = 0, .rpm = 4000, .pwm = 50}};
        set_miner(miner);
        const json b = get(rest::system_info, "/api/system/info");
        EXPECT_EQ(b["frequency"], c.frequency);
        EXPECT_EQ(b["frequency_source"], c.frequency_source);
        EXPECT_EQ(b["temp"], c.temp);
        EXPECT_EQ(b["temp2"], c.temp2);
        EXPECT_EQ(b["overheat_mode"], c.overheat);
        EXPECT_EQ(b["fan2rpm"], 0);
        EXPECT_EQ(b["chain_count"], c.chains.size());
    }
}

TEST(SystemViewsHashrate, AveragesSkipUnusableSamples) {
    auto sample = [](std::uint64_t t, double ghs) {
        HistorySample s;
        s.timestamp = t;
        s.hashrate_ghs = ghs;
        return s;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<HistorySample> samples;
        std::uint64_t now;
        std::uint64_t window;
        double expected;
    };
    const Case cases[] = {
        {"no samples: the current hashrate", {}, 10'000, 3600, 7.0},
        {"all samples too old", {sample(6'399, 100.0)}, 10'000, 3600, 7.0},
        {"cut-off is inclusive", {sample(6'400, 100.0), sample(9'000, 200.0)}, 10'000, 3600, 150.0},
        {"ten-minute window", {sample(6'400, 100.0), sample(9'400, 200.0), sample(9'700, 400.0)}, 10'000, 600, 300.0},
        {"negative and NaN skipped, not zero",
         {sample(9'000, -1.0), sample(9'100, nan), sample(9'200, 300.0)}, 10'000, 3600, 300.0},
        {"negative zero counts", {sample(9'000, -0.0), sample(9'100, 300.0)}, 10'000, 3600, 150.0},
        {"only unusable samples", {sample(9'000, -1.0)}, 10'000, 3600, 7.0},
        {"a clock inside the first hour keeps every sample", {sample(0, 50.0)}, 100, 3600, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(rest::hashrate_average(c.samples, c.now, c.window, 7.0), c.expected);
    }
}

TEST_F(SystemViews, InfoAveragesTheHistoryByTheWallClock) {
    const std::uint64_t now = 1'800'000'000;
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    auto sample = [](std::uint64_t t, double ghs) {
        HistorySample s;
        s.timestamp = t;
        s.hashrate_ghs = ghs;
        return s;
    };
    set_history({sample(now - 3000, 100.0), sample(now - 300, 300.0)});
    MinerState miner;
    miner.hashrate_ghs = 999.0;
    set_miner(miner);
    const json b = get(rest::system_info, "/api/system/info");
    EXPECT_EQ(b["hashRate_10m"], 300.0);
    EXPECT_EQ(b["hashRate_1h"], 200.0);
}

// Notes the thread each child would be started on.
class ThreadNotingRunner final : public brovand_common::process::CommandRunner {
public:
    brovand_common::process::RunResult run(const brovand_common::process::Command& command) override {
        {
            std::lock_guard lock(m_mutex);
            m_threads.push_back(std::this_thread::get_id());
        }
        return m_fake.run(command);
    }
    brovand_common::process::SpawnResult spawn_detached(const brovand_common::process::Command& command) override {
        return m_fake.spawn_detached(command);
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_threads;
    brovand_common::sim::FakeCommandRunner m_fake;
};

TEST_F(SystemViews, InfoStartsItsChildOffTheReactorThread) {
    auto noting = std::make_shared<ThreadNotingRunner>();
    state->runner = noting;
    get(rest::system_info, "/api/system/info");
    const auto threads = noting->threads();
    ASSERT_EQ(threads.size(), 1U);
    // This thread drives the reactor.
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(SystemViewsRoutes, TheFiveBindingsAnswerFromTheirHandlers) {
    const brovand_api::rest::Router router = brovand_api::rest::build_router();
    for (const std::string path : {"/api/dashboard/health", "/api/dashboard/version", "/api/system/asic",
                                   "/api/system/info", "/api/system/update/metadata"}) {
        SCOPED_TRACE(path);
        const auto route = router.find(brovand_api::http::Method::Get, path);
        ASSERT_EQ(route.outcome, brovand_api::rest::Router::Outcome::Matched);
        EXPECT_TRUE(static_cast<bool>(route.binding->handler));
    }
}

TEST_F(SystemViews, AsicAndInfoKeysComeOutInByteOrder) {
    for (const auto& [handler, path] : std::vector<std::pair<brovand_api::test::HandlerFn, std::string>>{
             {rest::system_asic, "/api/system/asic"}, {rest::system_info, "/api/system/info"}}) {
        const auto r = call(handler, brovand_api::test::route_request(brovand_api::http::Method::Get, path));
        EXPECT_TRUE(r.body.starts_with(R"({"ASICModel":"")")) << r.body.substr(0, 40);
    }
}

}  // namespace

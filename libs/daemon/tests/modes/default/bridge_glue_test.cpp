#include <brovand/modes/default/bridge_glue.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/io_context.hpp>
#include "app_state_rig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace watch = brovand_common::sync::watch;
using brovand::bridge_glue::DaemonBridgeStatus;
using brovand::daemon::PowerReading;
using brovand_api::MinerState;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The bytes 0..31 in base32.
constexpr const char* KEY = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";
constexpr const char* INVALID_SECRET = "BROVA_BRIDGE_UNIT_SECRET set but not valid base32-32B; ignoring";
constexpr const char* ENABLED = "BROVA Expansion Pack bridge client enabled — watching for bridge gateway";

using brovand::daemon::test::default_app_state;

brovand_api::ChainState chain(std::optional<float> temp, std::uint16_t mhz) {
    brovand_api::ChainState c;
    c.temp_c = temp;
    c.frequency_mhz = mhz;
    return c;
}

struct StatusFixture {
    std::pair<watch::Sender<MinerState>, watch::Receiver<MinerState>> runtime = watch::channel(MinerState{});
    std::pair<watch::Sender<PowerReading>, watch::Receiver<PowerReading>> power = watch::channel(PowerReading{});
    DaemonBridgeStatus status{runtime.second, power.second};
};

TEST(BridgeStatusSource, LiveNumbersFollowTheRuntimeState) {
    struct Case {
        const char* name;
        std::vector<brovand_api::ChainState> chains;
        std::optional<float> temperature;
        std::optional<float> frequency;
    };
    const Case cases[] = {
        {"no chains", {}, std::nullopt, std::nullopt},
        {"0, 71.5, NaN", {chain(0.0F, 0), chain(71.5F, 0), chain(NaN, 0)}, 71.5F, std::nullopt},
        {"negative, inf, missing", {chain(-5.0F, 0), chain(INF, 0), chain(std::nullopt, 0)}, std::nullopt,
         std::nullopt},
        {"hottest wins", {chain(60.0F, 0), chain(80.25F, 490), chain(79.0F, 525)}, 80.25F, 490.0F},
        {"first nonzero frequency", {chain(std::nullopt, 0), chain(std::nullopt, 525), chain(std::nullopt, 600)},
         std::nullopt, 525.0F},
    };
    StatusFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.runtime.first.send_modify([&](MinerState& s) { s.chains = c.chains; });
        EXPECT_EQ(f.status.miner_temperature_c(), c.temperature);
        EXPECT_EQ(f.status.asic_frequency_mhz(), c.frequency);
    }

    struct Rate {
        double ghs;
        std::optional<double> ths;
    };
    for (const auto& r : {Rate{0.0, std::nullopt}, Rate{95000.0, 95.0}, Rate{-1.0, std::nullopt},
                          Rate{std::nan(""), std::nullopt}, Rate{INFINITY, std::nullopt}, Rate{1.5, 0.0015}}) {
        SCOPED_TRACE(r.ghs);
        f.runtime.first.send_modify([&](MinerState& s) { s.hashrate_ghs = r.ghs; });
        EXPECT_EQ(f.status.hashrate_ths(), r.ths);
    }

    f.runtime.first.send_modify([](MinerState& s) {
        s.uptime_s = 3600;
        s.accepted = 12;
        s.rejected = 3;
        s.fans.rpm = 0;
    });
    EXPECT_EQ(f.status.uptime_s(), 3600U);
    EXPECT_EQ(f.status.share_counts(), (std::pair<std::uint64_t, std::uint64_t>{12, 3}));
    EXPECT_EQ(f.status.fan_speed_rpm(), std::nullopt);
    f.runtime.first.send_modify([](MinerState& s) { s.fans.rpm = 4200; });
    EXPECT_EQ(f.status.fan_speed_rpm(), 4200U);

    // Always absent: the daemon does not provide these.
    EXPECT_EQ(f.status.asic_voltage_v(), std::nullopt);
    EXPECT_EQ(f.status.best_difficulty(), std::nullopt);
    EXPECT_EQ(f.status.block_height(), std::nullopt);
    EXPECT_EQ(f.status.block_found_height(), std::nullopt);
}

TEST(BridgeStatusSource, ModeAndHeatingComeFromTheOneFlag) {
    StatusFixture f;
    EXPECT_EQ(f.status.mode(), "mining_heating");
    EXPECT_TRUE(f.status.is_heating());
    f.runtime.first.send_modify([](MinerState& s) { s.mining_flag = 1; });
    EXPECT_EQ(f.status.mode(), "mining");
    EXPECT_FALSE(f.status.is_heating());
}

TEST(BridgeStatusSource, PowerOnlyFromMeasuredSources) {
    struct Case {
        double watts;
        const char* source;
        bool calibrated;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {3250.7, "pmbus", false, 3250U},
        {3250.7, "ina226", false, 3250U},
        {3250.7, "APW", false, 3250U},
        {3250.7, "runtime_bootstrap", false, std::nullopt},
        {3250.7, "curtailment", false, std::nullopt},
        {3250.7, "estimated", true, std::nullopt},
        {3250.7, "wall_calibrated_estimate", true, std::nullopt},
        {3250.7, "mystery", false, std::nullopt},
        {3250.7, "", false, std::nullopt},
        {70000.0, "psu", false, 65535U},
        {0.0, "psu", false, std::nullopt},
        {-10.0, "psu", false, std::nullopt},
        {std::nan(""), "psu", false, std::nullopt},
        {INFINITY, "psu", false, std::nullopt},
        {0.9, "adc", false, 0U},
    };
    StatusFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.watts));
        f.power.first.send_replace(PowerReading{c.watts, c.source, c.calibrated});
        EXPECT_EQ(f.status.power_w(), c.expected);
    }
}

TEST(BridgeThermalSink, StoresTheRoomTemperatureTheViewsShow) {
    auto state = default_app_state();
    brovand::bridge_glue::DaemonBridgeThermal sink(state);
    sink.set_room_temp_c10(213);
    EXPECT_EQ(state->room_temp_tenths->load(), 213U);
    sink.set_room_temp_c10(0);
    EXPECT_EQ(state->room_temp_tenths->load(), 0U);
}

TEST(BridgeIdentity, DeviceIdFromModelAndMac) {
    struct Case {
        const char* model;
        const char* mac;
        const char* device_id;
    };
    const Case cases[] = {
        {"Antminer S19j Pro", "aa:bb:cc:00:11:22", "brovaos-s19j-pro-aabbcc001122"},
        {"brovaos-miner", "AA:BB:CC:DD:EE:FF", "brovaos-brovaos-miner-aabbccddeeff"},
        {"antminer-s19", "00:00:00:00:00:00", "brovaos-s19-000000000000"},
        {"Antminer S19", "00:00:00:00:00:00", "brovaos-s19-000000000000"},
        {"Antminer S19/T19 antminer-x", "01:02", "brovaos-s19-t19-x-0102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(brovand::bridge_glue::device_id(c.model, c.mac), c.device_id);
    }
}

TEST(SimBridgeIdentity, FilesAndFallBacks) {
    struct Case {
        const char* name;
        std::optional<std::string> mac_file;
        std::optional<std::string> hostname_file;
        std::optional<std::string> model;
        std::string mac;
        std::string hostname;
        std::string shown_model;
        std::string device_id;
    };
    const Case cases[] = {
        {"no files", std::nullopt, std::nullopt, std::nullopt, "00:00:00:00:00:00", "brovaos", "brovaos-miner",
         "brovaos-brovaos-miner-000000000000"},
        {"blank hostname, empty model", "aa:bb:cc:dd:ee:ff\n", " \n\t ", "", "AA:BB:CC:DD:EE:FF", "brovaos",
         "brovaos-miner", "brovaos-brovaos-miner-aabbccddeeff"},
        {"both files and a model", "02:00:00:00:00:01", "rig-7\n", "Antminer S19j Pro", "02:00:00:00:00:01", "rig-7",
         "Antminer S19j Pro", "brovaos-s19j-pro-020000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand::config::BrovandConfig config;
        config.api.http_port = 8081;
        config.mining.model = c.model;
        brovand_common::sim::TempRoot tmp;
        if (c.mac_file) tmp.write("/sys/class/net/eth0/address", *c.mac_file);
        if (c.hostname_file) tmp.write("/etc/hostname", *c.hostname_file);
        const auto identity = brovand::bridge_glue::bridge_identity(config, tmp.root());
        EXPECT_EQ(identity.mac, c.mac);
        EXPECT_EQ(identity.hostname, c.hostname);
        EXPECT_EQ(identity.model, c.shown_model);
        EXPECT_EQ(identity.http_port, 8081);
        EXPECT_EQ(identity.device_id, c.device_id);
    }
}

TEST(BridgeUnitSecretSwitch, DecodesOrWarnsWithoutTheValue) {
    std::array<std::uint8_t, 32> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    std::string lower_key = KEY;
    for (char& c : lower_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        std::optional<std::string> value;
        bool decoded;
        std::optional<std::string> warning;
    };
    const std::string key = KEY;
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"", false, std::nullopt},
        {" \t\n", false, std::nullopt},
        {key, true, std::nullopt},
        {" " + lower_key + "\n", true, std::nullopt},
        {key + "====", true, std::nullopt},
        {std::string(51, 'A'), false, "decoded secret is 31 bytes, expected 32"},
        {key.substr(0, 51), false, "non-canonical base32: 7 trailing bit(s) were non-zero"},
        {key + "AA", false, "decoded secret is 33 bytes, expected 32"},
        {key.substr(0, 10) + " " + key.substr(10), false, "invalid base32 character: ' '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        CaptureSubscriber capture;
        auto env = c.value ? EnvOverride("BROVA_BRIDGE_UNIT_SECRET", *c.value)
                           : EnvOverride::unset("BROVA_BRIDGE_UNIT_SECRET");
        const auto secret = brovand::bridge_glue::read_unit_secret();
        EXPECT_EQ(secret.has_value(), c.decoded);
        if (secret) {
            EXPECT_EQ(secret->expose(), counting);
        }
        const auto warnings = capture.with_message(INVALID_SECRET);
        if (!c.warning) {
            EXPECT_TRUE(capture.events().empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].level, brovand_common::log::Level::Warn);
        EXPECT_EQ(warnings[0].target, "brovand::bridge_glue");
        EXPECT_EQ(warnings[0].field("error"), c.warning);
        EXPECT_EQ(warnings[0].body.find(key.substr(0, 10)), std::string::npos) << "the secret reached the log";
    }
}

TEST(SimBridgeStart, RunsOnlyWhenEnabledAndEndsWithoutAKey) {
    boost::asio::io_context io;
    brovand_common::runtime::TaskScope scope(io.get_executor());
    brovand_common::sim::TempRoot tmp;
    brovand::config::BrovandConfig config;
    auto runtime = watch::channel(MinerState{});
    auto power = watch::channel(PowerReading{});
    brovand_common::sync::CancellationToken shutdown;
    // An invalid secret shows whether the switch was read at all.
    EnvOverride env("BROVA_BRIDGE_UNIT_SECRET", "not base32!");
    auto runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    auto inputs = [&] {
        return brovand::bridge_glue::BridgeStartInputs{runtime.second, power.second, default_app_state(), shutdown, clock,
                                                       runner};
    };

    {
        CaptureSubscriber capture;
        EXPECT_FALSE(brovand::bridge_glue::start_bridge_client(config, tmp.root(), inputs(), scope));
        EXPECT_TRUE(capture.events().empty());
        EXPECT_EQ(scope.active(), 0U);
    }

    config.bridge.enabled = true;
    CaptureSubscriber capture;
    EXPECT_TRUE(brovand::bridge_glue::start_bridge_client(config, tmp.root(), inputs(), scope));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].message, INVALID_SECRET);
    EXPECT_EQ(events[1].message, ENABLED);
    EXPECT_EQ(events[1].level, brovand_common::log::Level::Info);
    // No usable key: the task says so once and ends without a route query
    // or a request.
    io.poll();
    EXPECT_EQ(scope.active(), 0U);
    EXPECT_EQ(capture.with_message("bridge client enabled but no unit secret provisioned; not pairing").size(), 1U);
    EXPECT_TRUE(runner->calls().empty());
}

}  // namespace

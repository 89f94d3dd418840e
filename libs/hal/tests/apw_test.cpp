// APW frames, reply parser, supply models, canonical names and ranges, and
// the legacy driver against the simulated legacy supply.

#include <brovand_hal/psu/apw.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace {

using brovand_hal::HalError;
using brovand_hal::psu::build_apw12_frame;
using brovand_hal::psu::build_legacy_command_frame;
using brovand_hal::psu::build_legacy_write_frame;
using brovand_hal::psu::canonical_psu_model;
using brovand_hal::psu::parse_apw_reply;
using brovand_hal::psu::PsuModel;
using brovand_hal::psu::psu_voltage_range;
using brovand_hal::psu::psu_voltage_range_label;
using brovand_hal::psu::VoltageRange;
using Bytes = std::vector<std::uint8_t>;

TEST(ApwFrame, BuildsByteExactFrames) {
    EXPECT_EQ(build_apw12_frame(0x84, {}), (Bytes{0x55, 0xAA, 0x03, 0x84, 0x87}));
    const Bytes a2{0xA2};
    EXPECT_EQ(build_apw12_frame(0x83, a2), (Bytes{0x55, 0xAA, 0x04, 0x83, 0xA2, 0x29}));
    const Bytes cal{0x40, 0x08};
    EXPECT_EQ(build_apw12_frame(0x06, cal), (Bytes{0x55, 0xAA, 0x05, 0x06, 0x40, 0x08, 0x53}));
    const Bytes ff{0xFF};
    // Checksum wraps modulo 256.
    EXPECT_EQ(build_apw12_frame(0x83, ff), (Bytes{0x55, 0xAA, 0x04, 0x83, 0xFF, 0x86}));
    EXPECT_EQ(build_legacy_write_frame(0x81, 0x01), (Bytes{0x55, 0xAA, 0x03, 0x81, 0x01, 0x85}));
    EXPECT_EQ(build_legacy_command_frame(0x01), (Bytes{0x55, 0xAA, 0x02, 0x01, 0x03}));
}

TEST(ApwFrame, ParseReplyCases) {
    struct Case {
        const char* name;
        std::uint8_t expected;
        Bytes reply;
        std::optional<Bytes> payload;
        std::string error;
    };
    const Case cases[] = {
        {"firmware reply", 0x02, {0x55, 0xAA, 0x05, 0x02, 0x71, 0x41, 0xB9}, Bytes{0x71, 0x41}, ""},
        {"bad checksum", 0x02, {0x55, 0xAA, 0x05, 0x02, 0x71, 0x41, 0xBA}, std::nullopt, "invalid reply checksum"},
        {"echo with bit 7 cleared", 0x84, {0x55, 0xAA, 0x03, 0x04, 0x07}, Bytes{}, ""},
        {"wrong echo", 0x84, {0x55, 0xAA, 0x03, 0x05, 0x08}, std::nullopt, "wrong reply CMD echo"},
        {"four bytes", 0x02, {0x55, 0xAA, 0x03, 0x02}, std::nullopt, "reply too short"},
        {"bad preamble", 0x02, {0x55, 0xAB, 0x03, 0x02, 0x05}, std::nullopt, "invalid preamble"},
        {"LEN 2", 0x02, {0x55, 0xAA, 0x02, 0x02, 0x04}, std::nullopt, "invalid advertised frame length"},
        {"short vs LEN", 0x02, {0x55, 0xAA, 0x06, 0x02, 0x71}, std::nullopt, "short read vs advertised LEN"},
        {"trailing bytes ignored", 0x02, {0x55, 0xAA, 0x04, 0x02, 0x71, 0x77, 0xF5, 0xF5}, Bytes{0x71}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_apw_reply(c.expected, c.reply);
        if (c.payload) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(*got, *c.payload);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), HalError::psu_protocol(c.error));
            EXPECT_EQ(got.error().to_string(), "PSU protocol error: " + c.error);
        }
    }
}

TEST(ApwFrame, ParseLogsRawBytesOnlyForShortAndPreamble) {
    brovand_common::sim::CaptureSubscriber capture;
    const Bytes short_reply{0x55, 0xAA, 0x04};
    (void)parse_apw_reply(0x84, short_reply);
    auto ev = capture.with_message("APW12 parse: reply too short (Wave-33 raw-byte forensics)");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("expected_cmd"), "0x84");
    EXPECT_EQ(ev[0].field("reply_len"), "3");
    EXPECT_EQ(ev[0].field("reply_hex"), "[55, AA, 04]");
    capture.clear();
    const Bytes bad_len{0x55, 0xAA, 0x02, 0x02, 0x04};
    (void)parse_apw_reply(0x02, bad_len);
    EXPECT_TRUE(capture.events().empty());
}

TEST(ApwModels, FirmwareByteTable) {
    EXPECT_EQ(PsuModel::from_fw_byte(0x00), PsuModel(PsuModel::Kind::Unknown));
    EXPECT_EQ(PsuModel::from_fw_byte(0x64), PsuModel(PsuModel::Kind::UnknownApw, 0x64));
    EXPECT_EQ(PsuModel::from_fw_byte(0x91), PsuModel(PsuModel::Kind::Apw111721abc));
    EXPECT_EQ(PsuModel::from_fw_byte(0xC1).unknown_fw_byte(), 0xC1);
    EXPECT_EQ(PsuModel::from_fw_byte(0x71).display_name(), "APW121215a");
    EXPECT_EQ(PsuModel::from_fw_byte(0x76).display_name(), "APW121215f");
    EXPECT_EQ(PsuModel::from_fw_byte(0xA0).display_name(), "APW11A1216-1a");
    EXPECT_EQ(PsuModel::from_fw_byte(0xC1).display_name(), "Unknown APW (other FW byte)");
    EXPECT_EQ(sizeof(PsuModel), 2u);
}

TEST(ApwModels, CanonicalNamesAndRanges) {
    struct Case {
        std::string_view text;
        std::string canonical;
        std::optional<VoltageRange> range;
    };
    const Case cases[] = {
        {"  apw121215a ", "APW121215f", VoltageRange{11.96, 15.2}},
        {"APW12", "APW12", VoltageRange{11.96, 15.2}},
        {"apw9++", "APW9+", VoltageRange{14.1, 21.0}},
        {"APW1417", "APW121417", VoltageRange{14.0, 17.0}},
        {"apw7", "APW7", VoltageRange{11.6, 14.5}},
        {"APW3", "APW3++", VoltageRange{11.6, 13.0}},
        {"APW1", "APW1", std::nullopt},
        {" Foo ", "Foo", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(canonical_psu_model(c.text), c.canonical);
        EXPECT_EQ(psu_voltage_range(c.text), c.range);
    }
    EXPECT_EQ(psu_voltage_range_label("APW1417"), "14.00 V - 17.00 V");
    EXPECT_EQ(psu_voltage_range_label("APW12"), "11.96 V - 15.20 V");
    EXPECT_EQ(psu_voltage_range_label("Foo"), std::nullopt);
}

TEST(ApwModels, LegacyDacScale) {
    using brovand_hal::psu::legacy_dac_for_voltage;
    EXPECT_EQ(legacy_dac_for_voltage(13.0), 162);
    EXPECT_EQ(legacy_dac_for_voltage(16.0), 0);
    EXPECT_EQ(legacy_dac_for_voltage(10.0), 255);
    EXPECT_EQ(legacy_dac_for_voltage(13.7), 108);
}

// ---- legacy driver over the simulated kernel adapter -----------------------------

struct LegacyRig {
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter =
        std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    std::shared_ptr<brovand_hal::sim::LegacyApwModel> supply =
        std::make_shared<brovand_hal::sim::LegacyApwModel>(clock);
    brovand_hal::HwEnv env;

    LegacyRig() {
        bus->attach(0x10, supply);
        adapter->add_bus(1, bus);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
    }

    brovand_hal::psu::Psu open() {
        auto psu = brovand_hal::psu::Psu::open(env);
        EXPECT_TRUE(psu.has_value());
        return std::move(*psu);
    }
};

TEST(SimLegacyPsu, SetThenMeasureAgreesWithinOneDacStep) {
    LegacyRig rig;
    auto psu = rig.open();
    for (double target : {11.9, 12.5, 13.0, 14.2, 15.0}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(psu.set_voltage(target).has_value());
        auto measured = psu.measure_voltage();
        ASSERT_TRUE(measured.has_value()) << measured.error().to_string();
        EXPECT_NEAR(*measured, target, brovand_hal::psu::LEGACY_DAC_STEP_V);
    }
}

// Behind an output gate line the supply's output, and what it measures,
// follow the line.
TEST(SimLegacyPsu, OutputFollowsItsGate) {
    LegacyRig rig;
    auto gate = std::make_shared<bool>(false);
    rig.supply->set_output_gate([gate] { return *gate; });
    auto psu = rig.open();
    EXPECT_FALSE(rig.supply->output_on());
    auto off = psu.measure_voltage();
    ASSERT_TRUE(off.has_value()) << off.error().to_string();
    EXPECT_LT(*off, 1.0);
    *gate = true;
    EXPECT_TRUE(rig.supply->output_on());
    auto on = psu.measure_voltage();
    ASSERT_TRUE(on.has_value()) << on.error().to_string();
    EXPECT_GT(*on, 11.0);
}

TEST(SimLegacyPsu, WriteFramesGoOutByteByByteWithEchoChecks) {
    LegacyRig rig;
    auto psu = rig.open();
    rig.bus->clear_wire();
    rig.clock->clear_sleeps();
    brovand_common::sim::CaptureSubscriber capture;
    ASSERT_TRUE(psu.set_voltage(13.0).has_value());
    // Six one-byte writes, each followed by a one-byte echo read.
    const auto writes = rig.bus->writes_to(0x10);
    ASSERT_EQ(writes.size(), 6u);
    const Bytes expected = build_legacy_write_frame(0x83, 162);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(writes[i], Bytes{expected[i]});
    EXPECT_EQ(rig.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>(6, std::chrono::milliseconds(3)));
    EXPECT_EQ(rig.supply->dac(), 162);
    auto set = capture.with_message("PSU voltage set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].field("dac"), "162");
    EXPECT_NEAR(std::stod(*set[0].field("voltage")), 12.9949, 1e-4);
    EXPECT_TRUE(capture.with_message("PSU echo mismatch").empty());

    // A corrupt echo is logged and tolerated.
    rig.supply->set_corrupt_echo(true);
    ASSERT_TRUE(psu.enable_watchdog().has_value());
    EXPECT_EQ(capture.with_message("PSU echo mismatch").size(), 6u);
    EXPECT_TRUE(psu.watchdog_enabled());
    EXPECT_TRUE(capture.contains("PSU watchdog ENABLED \u2014 must feed every 20s"));
}

TEST(SimLegacyPsu, NonFiniteTargetRefusedBeforeAnyByte) {
    LegacyRig rig;
    auto psu = rig.open();
    rig.bus->clear_wire();
    const std::uint8_t before = rig.supply->dac();
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The fault being guarded: unchecked, the target lands on DAC 0,
        // the highest output.
        EXPECT_EQ(brovand_hal::psu::legacy_dac_for_voltage(bad), 0);
        auto r = psu.set_voltage(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), HalError::Kind::Other);
    }
    EXPECT_TRUE(rig.bus->wire().empty());
    EXPECT_EQ(rig.supply->dac(), before);
}

TEST(SimLegacyPsu, ShortRepliesAreErrors) {
    LegacyRig rig;
    auto psu = rig.open();
    rig.bus->short_read(3);
    auto v = psu.measure_voltage();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), HalError::i2c(1, 0x10, "PSU MEASURE_VOLTAGE: short response"));

    rig.bus->short_read(2);
    auto s = psu.read_status();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), HalError::i2c(1, 0x10, "PSU READ_STATUS: short response"));

    rig.bus->short_read(2);
    auto ver = psu.get_version();
    ASSERT_TRUE(ver.has_value());
    EXPECT_EQ(*ver, "0x55");

    // A status word of zero reads as off; any other as on.
    rig.supply->set_status_word(0);
    EXPECT_EQ(psu.read_status(), false);
    rig.supply->set_status_word(0x0100);
    EXPECT_EQ(psu.read_status(), true);
}

TEST(SimLegacyPsu, VersionAndSilentSupply) {
    LegacyRig rig;
    auto psu = rig.open();
    auto ver = psu.get_version();
    ASSERT_TRUE(ver.has_value()) << ver.error().to_string();
    EXPECT_EQ(*ver, "APW3++ v1.12");
    EXPECT_EQ(psu.version(), "APW3++ v1.12");

    // A supply that takes the frame but does not answer the read.
    rig.clock->clear_sleeps();
    rig.bus->nack_transfer(6);
    auto silent = psu.get_version();
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), HalError::i2c(1, 0x10, "PSU GET_VERSION: no response"));
    using ms = std::chrono::milliseconds;
    const std::vector<brovand_hal::HwClock::Duration> pauses = {ms(3), ms(3), ms(3), ms(3), ms(3), ms(50)};
    EXPECT_EQ(rig.clock->sleeps(), pauses);

    rig.bus->nack_address(0x10, true);
    auto none = psu.get_version();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind(), HalError::Kind::I2c);
}

TEST(SimLegacyPsu, ArmedWatchdogCutsOutputTwentySecondsAfterLastFeed) {
    LegacyRig rig;
    auto psu = rig.open();
    ASSERT_TRUE(psu.enable_watchdog().has_value());
    for (int i = 0; i < 3; ++i) {
        rig.clock->advance(std::chrono::seconds(15));
        ASSERT_TRUE(psu.transact(0x81, 0x01).has_value());
    }
    EXPECT_TRUE(rig.supply->output_on());
    rig.clock->advance(std::chrono::seconds(19));
    EXPECT_TRUE(rig.supply->output_on());
    rig.clock->advance(std::chrono::seconds(2));
    EXPECT_FALSE(rig.supply->output_on());
    ASSERT_TRUE(psu.disable_watchdog().has_value());
    EXPECT_FALSE(psu.watchdog_enabled());
}

TEST(SimLegacyPsu, OpenFailsWithoutBus) {
    LegacyRig rig;
    rig.adapter->remove_node(1);
    auto psu = brovand_hal::psu::Psu::open(rig.env);
    ASSERT_FALSE(psu.has_value());
    EXPECT_EQ(psu.error().kind(), HalError::Kind::DeviceOpen);
}

}  // namespace

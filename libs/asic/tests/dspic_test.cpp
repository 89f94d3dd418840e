#include <brovand_asic/dspic/dspic.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/text.hpp>

#include "controller_board.hpp"

namespace brovand_asic::dspic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using sim::SimDspic33;
using Kind = DspicFirmware::Kind;

// ---- pure logic ---------------------------------------------------------------------

TEST(DspicFirmwareTest, ClassesAndTexts) {
    struct Case {
        std::uint8_t byte;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {0x82, Kind::Fw82Bare, "dsPIC(fw=0x82,bare)"},     {0x86, Kind::Fw86Bare, "dsPIC(fw=0x86,bare)"},
        {0x89, Kind::Fw89Framed, "dsPIC(fw=0x89,framed)"}, {0x8A, Kind::Fw8AFramed, "dsPIC(fw=0x8A,framed)"},
        {0xB9, Kind::FwB9Framed, "dsPIC(fw=0xB9,framed)"}, {0xFE, Kind::FwFEFramed, "dsPIC(fw=0xFE,framed)"},
        {0x42, Kind::Other, "dsPIC(fw=0x42,framed)"},      {0x00, Kind::Unknown, "dsPIC(Unknown)"},
        {0xFF, Kind::Unknown, "dsPIC(Unknown)"},
    };
    EnvOverride off = EnvOverride::unset(std::string(ENV_FORCE_FW89_ENCODING));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        const auto fw = firmware_for_voltage_commands(c.byte);
        EXPECT_EQ(fw.kind, c.kind);
        EXPECT_EQ(fw.to_string(), c.text);
    }
}

TEST(DspicFirmwareTest, ForceFw89SwitchRemapsOnly0x82) {
    struct Case {
        const char* value;
        Kind kind;
    };
    for (const auto& c : {Case{"yes", Kind::Fw89Framed}, Case{"ON", Kind::Fw89Framed}, Case{"Yes", Kind::Fw82Bare},
                          Case{"2", Kind::Fw82Bare}}) {
        SCOPED_TRACE(c.value);
        EnvOverride sw(std::string(ENV_FORCE_FW89_ENCODING), c.value);
        CaptureSubscriber logs;
        EXPECT_EQ(firmware_for_voltage_commands(0x82).kind, c.kind);
        EXPECT_EQ(firmware_for_voltage_commands(0x86).kind, Kind::Fw86Bare);
        EXPECT_EQ(logs.events().size(), c.kind == Kind::Fw89Framed ? 1U : 0U);
    }
}

TEST(DspicFirmwareTest, HandleConstruction) {
    test::ControllerBoard b;
    auto svc = b.spawn();
    EnvOverride off = EnvOverride::unset(std::string(ENV_FORCE_FW89_ENCODING));
    auto none = DspicHandle::create(svc, b.clock, 0x20, std::nullopt);
    EXPECT_EQ(none.firmware.kind, Kind::Fw89Framed);
    EXPECT_FALSE(none.bare);
    EXPECT_EQ(none.detected_firmware.kind, Kind::Fw89Framed);
    auto zero = DspicHandle::create(svc, b.clock, 0x20, 0x00);
    EXPECT_EQ(zero.firmware.kind, Kind::Unknown);
    EXPECT_FALSE(zero.bare);
    EXPECT_EQ(zero.detected_firmware, DspicFirmware::other(0x00));
    auto boot = DspicHandle::create(svc, b.clock, 0x20, 0x82);
    EXPECT_TRUE(boot.bare);
    EXPECT_EQ(boot.keepalive_interval_ms, 300U);
}

TEST(DspicFirmwareTest, DegradedGate) {
    const auto fw86 = DspicFirmware::of(Kind::Fw86Bare);
    {
        EnvOverride sw(std::string(ENV_TRUST_DEGRADED_FW), "true");
        auto r = check_degraded_firmware(0x20, fw86, "service set_voltage");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "PIC error on addr 0x20: " + degraded_firmware_refusal("service set_voltage"));
        EXPECT_TRUE(check_degraded_firmware(0x20, DspicFirmware{Kind::Unknown, 0}, "x"));
    }
    EnvOverride sw(std::string(ENV_TRUST_DEGRADED_FW), "1");
    EXPECT_TRUE(check_degraded_firmware(0x20, fw86, "service set_voltage"));
}

TEST(DspicFramesTest, BuildServiceFrame) {
    struct Case {
        bool bare;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {false, {0x55, 0xAA, 0x3B}, {0x55, 0xAA, 0x03, 0x3B, 0x3E}},
        {false, {0x55, 0xAA, 0x17, 0x00}, {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}},
        {false, {0x55, 0xAA, 0x3B, 0x48, 0x00, 0x00}, {0x55, 0xAA, 0x06, 0x3B, 0x48, 0x00, 0x00, 0x89}},
        {true, {0x55, 0xAA, 0x3B}, {0x55, 0xAA, 0x3B}},
        {false, {0x00, 0xAA, 0x3B}, {0x00, 0xAA, 0x3B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(brovand_common::text::debug_hex_bytes(c.in));
        EXPECT_EQ(build_service_frame(c.bare, c.in), c.out);
    }
}

TEST(DspicFramesTest, EnableAckClassification) {
    struct Case {
        Bytes reply;
        std::optional<std::uint8_t> expected;
        EnableAckKind kind;
    };
    const Case cases[] = {
        {{0x15, 0x01}, 0x89, EnableAckKind::RealAck},  {{0x15, 0x00}, 0x89, EnableAckKind::RealAck},
        {{0x15, 0x02}, 0x89, EnableAckKind::Mismatch}, {{0xFF, 0xFF}, 0x89, EnableAckKind::AllFf},
        {{0x89, 0x89}, 0x89, EnableAckKind::FirmwareEcho},
        {{0x89, 0x89}, std::nullopt, EnableAckKind::FirmwareEcho},
        {{0x89, 0x89}, 0x82, EnableAckKind::FirmwareEchoMismatch},
        {{0x89, 0x82}, 0x89, EnableAckKind::Mismatch}, {{0x15}, 0x89, EnableAckKind::Mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(brovand_common::text::debug_hex_bytes(c.reply));
        EXPECT_EQ(classify_enable_ack(c.reply, c.expected), c.kind);
    }
    EXPECT_EQ(to_string(EnableAckKind::FirmwareEchoMismatch), "firmware_echo_mismatch");
    EXPECT_EQ(expected_fw_text(std::nullopt), "unknown");
    EXPECT_EQ(expected_fw_text(0x8A), "0x8A");
}

TEST(DspicFramesTest, DacStepAndAdcConversion) {
    EXPECT_EQ(dac_step(11940), 0);
    EXPECT_EQ(dac_step(12300), 1);
    EXPECT_EQ(dac_step(13000), 4);
    EXPECT_EQ(dac_step(14500), 9);
    EXPECT_EQ(dac_step(15140), 11);
    EXPECT_EQ(dac_step(11000), 0);
    EXPECT_EQ(adc_to_mv(15), 17);
    EXPECT_EQ(adc_to_mv(600), 14338);
    EXPECT_EQ(adc_to_mv(632), 15121);
}

// ---- against the simulated controller ------------------------------------------------

struct DspicRig : test::ControllerBoard {
    EnvOverride trust = EnvOverride::unset(std::string(ENV_TRUST_DEGRADED_FW));
    EnvOverride overvolt = EnvOverride::unset(std::string(ENV_ALLOW_LAB_OVERVOLT));
    EnvOverride real_ack = EnvOverride::unset(std::string(ENV_REQUIRE_REAL_ENABLE_ACK));
    EnvOverride flag_on = EnvOverride::unset(std::string(ENV_REQUIRE_ENABLE_FLAG_ON));
    EnvOverride force = EnvOverride::unset(std::string(ENV_FORCE_FW89_ENCODING));
    std::shared_ptr<SimDspic33> pic;
    brovand_hal::i2c::I2cServiceHandle svc;

    explicit DspicRig(std::uint8_t app_fw = 0x89, bool in_app = true)
        : pic(std::make_shared<SimDspic33>(clock, app_fw, in_app)), svc(spawn()) {
        bus0->attach(0x20, pic);
    }
    DspicHandle handle(std::optional<std::uint8_t> version) { return DspicHandle::create(svc, clock, 0x20, version); }
};

TEST(SimDspicTest, GuardRefusesResetAndJumpBeyondTheBootLoader) {
    DspicRig rig(0x89, false);
    const Bytes reset{0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B};
    auto framed = rig.handle(0x89);
    auto refused = write_frame_guarded(framed, reset);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "PIC error on addr 0x20: dsPIC RESET command 0x07 banned for dsPIC(fw=0x89,framed)");
    EXPECT_TRUE(rig.pic->received().empty());

    auto fw86 = rig.handle(0x86);
    auto jump = write_frame_guarded(fw86, Bytes{0x55, 0xAA, 0x06});
    ASSERT_FALSE(jump);
    EXPECT_NE(jump.error().to_string().find("JUMP_TO_APP command 0x06 banned for dsPIC(fw=0x86,bare)"),
              std::string::npos);
    EXPECT_TRUE(write_frame_guarded(fw86, Bytes{0x55, 0xAA, 0x15, 0x01}));

    auto boot = rig.handle(0x82);
    ASSERT_TRUE(write_frame_guarded(boot, reset));
    EXPECT_EQ(rig.pic->resets(), 1);
}

TEST(SimDspicTest, GetVersionAcceptsFirmwareAndRejectsNoise) {
    struct Case {
        const char* name;
        SimDspic33::Noise noise;
        int times;
        bool bad_chk;
        std::optional<std::uint8_t> version;
    };
    const Case cases[] = {
        {"clean", SimDspic33::Noise::None, 0, false, 0x89},
        {"two zero replies then clean", SimDspic33::Noise::AllZero, 10, false, 0x89},
        {"walking bit then clean", SimDspic33::Noise::WalkingBit, 5, false, 0x89},
        {"all ff throughout", SimDspic33::Noise::AllFf, 18, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DspicRig rig;
        rig.pic->set_noise(c.noise, c.times);
        auto h = rig.handle(0x89);
        auto v = get_version(h);
        if (c.version) {
            ASSERT_TRUE(v) << v.error().to_string();
            EXPECT_EQ(*v, *c.version);
            EXPECT_EQ(h.firmware.kind, Kind::Fw89Framed);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().to_string(),
                      "PIC error on addr 0x20: dsPIC service GET_VERSION failed after short+framed retries; "
                      "last_raw=[FF]; last_error=none");
            EXPECT_EQ(h.firmware.kind, Kind::Unknown);
            EXPECT_FALSE(h.bare);
        }
    }
}

TEST(SimDspicTest, GetVersionFromTheBootLoaderAndWithNoController) {
    DspicRig rig(0x89, false);
    auto h = rig.handle(std::nullopt);
    auto v = get_version(h);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0x82);
    EXPECT_TRUE(h.bare);
    // The request is preceded by the 16-zero flush and a 10 ms settle, and
    // read back after 100 ms.
    const auto sleeps = rig.clock->sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(100)), sleeps.end());

    rig.bus0->nack_address(0x20, true);
    auto gone = get_version(h);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().to_string().find("last_raw=none; last_error=PIC error on addr 0x20: dsPIC service "
                                            "GET_VERSION transaction: "),
              std::string::npos);
    EXPECT_EQ(h.firmware.kind, Kind::Unknown);
}

TEST(SimDspicTest, SetVoltageFramesAndCeilings) {
    struct Case {
        std::uint8_t fw;
        std::uint16_t mv;
        bool overvolt;
        Bytes wire;  // empty: refused before any byte
    };
    const Case cases[] = {
        {0x82, 15000, false, {0x55, 0xAA, 0x10, 0x38, 0xA4}},
        {0x82, 15000, true, {0x55, 0xAA, 0x10, 0x3A, 0x98}},
        {0x89, 15000, true, {0x55, 0xAA, 0x04, 0x10, 0x0B, 0x1F}},
        {0x89, 15000, false, {0x55, 0xAA, 0x04, 0x10, 0x09, 0x1D}},
        {0x82, 12000, false, {0x55, 0xAA, 0x10, 0x2E, 0xE0}},
        {0x89, 12000, false, {0x55, 0xAA, 0x04, 0x10, 0x00, 0x14}},
        {0x89, 11939, false, {}},
        {0x82, 15141, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.fw) << " " << std::dec << c.mv << " " << c.overvolt);
        DspicRig rig(0x89, c.fw == 0x89);
        std::optional<EnvOverride> ov;
        if (c.overvolt) ov.emplace(std::string(ENV_ALLOW_LAB_OVERVOLT), "1");
        auto h = rig.handle(c.fw);
        auto r = set_voltage(h, c.mv);
        EXPECT_EQ(r.has_value(), !c.wire.empty());
        EXPECT_EQ(rig.pic->received_bytes(), c.wire);
        if (!r) {
            EXPECT_NE(r.error().to_string().find("outside safe range 11940..=15140 mV"), std::string::npos);
            EXPECT_EQ(h.last_set_mv, 0);
        }
    }
}

TEST(SimDspicTest, RailNeverAboveTheHardCapWithoutTheOverride) {
    for (const std::uint8_t fw : {std::uint8_t{0x86}, std::uint8_t{0x89}}) {
        DspicRig rig(fw);
        EnvOverride trust(std::string(ENV_TRUST_DEGRADED_FW), "1");
        // A 0x86 handle that the caller marked framed still gets the DAC frame.
        auto h = rig.handle(fw);
        for (const std::uint16_t mv : {14500, 14501, 15000, 15140, 20000}) {
            ASSERT_TRUE(set_voltage(h, mv));
            EXPECT_LE(h.last_set_mv, HARD_CAP_MV);
        }
        ASSERT_TRUE(enable_voltage(h));
        EXPECT_TRUE(rig.pic->rail_on());
        EXPECT_LE(rig.pic->max_on_mv(), HARD_CAP_MV);
        if (fw == 0x86) {
            EXPECT_FALSE(rig.pic->last_bare_mv().has_value());
            EXPECT_EQ(rig.pic->last_dac_step(), std::optional<std::uint8_t>(9));
        }
    }
}

TEST(SimDspicTest, DegradedFirmwareRefusesVoltageButNotTheOffPathOrReads) {
    DspicRig rig(0x86);
    auto h = rig.handle(0x86);
    EXPECT_FALSE(set_voltage(h, 12000));
    EXPECT_FALSE(enable_voltage(h));
    EXPECT_TRUE(rig.pic->received().empty());
    EXPECT_TRUE(send_heartbeat(h));
    EXPECT_TRUE(read_voltage(h));
    EXPECT_TRUE(measure_voltage(h));
    h.voltage_enabled = true;
    ASSERT_TRUE(disable_voltage(h));
    EXPECT_FALSE(h.voltage_enabled);
}

TEST(SimDspicTest, EnableRetryMatrix) {
    struct Case {
        const char* name;
        std::uint8_t fw;
        bool six;
        bool seven;
        SimDspic33::EnableFault fault;
        const char* real_ack;
        const char* flag_on;
        std::vector<Bytes> frames;  // ENABLE frames on the wire
        bool ok;
        const char* error;
    };
    const Bytes seven{0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B};
    const Bytes six{0x55, 0xAA, 0x04, 0x15, 0x01, 0x1A};
    const Case cases[] = {
        {"fw89 seven-byte acked", 0x89, true, true, SimDspic33::EnableFault::None, nullptr, nullptr, {seven}, true, ""},
        {"fw89 retries six-byte", 0x89, true, false, SimDspic33::EnableFault::None, nullptr, nullptr, {seven, six},
         true, ""},
        {"fw8A six-byte first", 0x8A, true, true, SimDspic33::EnableFault::None, nullptr, nullptr, {six}, true, ""},
        {"echo accepted", 0x89, true, true, SimDspic33::EnableFault::Echo, nullptr, nullptr, {seven, six}, true, ""},
        {"echo refused", 0x89, true, true, SimDspic33::EnableFault::Echo, "yes", nullptr, {seven, six}, false,
         "ENABLE service returned firmware_echo instead of real ACK [15, 00/01]: ack=[89, 89]"},
        {"all ff final", 0x89, true, true, SimDspic33::EnableFault::AllFf, nullptr, nullptr, {seven}, false,
         "ENABLE service returned all-0xFF: ack=[FF, FF]"},
        {"status off accepted", 0x89, true, true, SimDspic33::EnableFault::StatusOff, nullptr, nullptr, {seven}, true,
         ""},
        {"status off refused", 0x89, true, true, SimDspic33::EnableFault::StatusOff, nullptr, "1", {seven}, false,
         "ENABLE service flag-on required [15, 01], got [15, 00]"},
        {"bare firmware byte", 0x86, true, true, SimDspic33::EnableFault::None, nullptr, nullptr,
         {{0x55, 0xAA, 0x15, 0x01}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DspicRig rig(c.fw);
        EnvOverride trust(std::string(ENV_TRUST_DEGRADED_FW), "1");
        std::optional<EnvOverride> ra;
        std::optional<EnvOverride> fo;
        if (c.real_ack) ra.emplace(std::string(ENV_REQUIRE_REAL_ENABLE_ACK), c.real_ack);
        if (c.flag_on) fo.emplace(std::string(ENV_REQUIRE_ENABLE_FLAG_ON), c.flag_on);
        rig.pic->set_enable_forms(c.six, c.seven);
        rig.pic->set_enable_fault(c.fault);
        CaptureSubscriber logs;
        auto h = rig.handle(c.fw);
        auto r = enable_voltage(h);
        Bytes all;
        for (const auto& f : c.frames) all.insert(all.end(), f.begin(), f.end());
        EXPECT_EQ(rig.pic->received_bytes(), all);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(h.voltage_enabled, c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().to_string(), std::string("PIC error on addr 0x20: ") + c.error);
        }
        if (c.fault == SimDspic33::EnableFault::Echo) {
            const auto warn = logs.with_message(
                "PIC service enable_voltage returned repeated firmware-byte echo; not a real ENABLE ACK");
            ASSERT_EQ(warn.size(), 1U);
            EXPECT_EQ(warn[0].field("rail_proof"), "chain-uart-required");
        }
    }
}

TEST(SimDspicTest, DisableWorksFromEveryStateBareAndFramed) {
    for (const std::uint8_t fw : {std::uint8_t{0x89}, std::uint8_t{0x8A}, std::uint8_t{0x86}}) {
        SCOPED_TRACE(int(fw));
        DspicRig rig(fw);
        EnvOverride trust(std::string(ENV_TRUST_DEGRADED_FW), "1");
        auto h = rig.handle(fw);
        ASSERT_TRUE(enable_voltage(h));
        ASSERT_TRUE(rig.pic->rail_on());
        ASSERT_TRUE(disable_voltage(h));
        EXPECT_FALSE(rig.pic->rail_on());
        EXPECT_FALSE(h.voltage_enabled);
    }
    // After a failed ENABLE (the reply was all FF but the rail may be on).
    DspicRig rig;
    auto h = rig.handle(0x89);
    rig.pic->set_enable_fault(SimDspic33::EnableFault::AllFf);
    ASSERT_FALSE(enable_voltage(h));
    rig.pic->clear_received();
    ASSERT_TRUE(disable_voltage(h));
    EXPECT_EQ(rig.pic->received_bytes(), (Bytes{0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A}));
    // A write that fails leaves the flag set.
    h.voltage_enabled = true;
    rig.bus0->nack_address(0x20, true);
    EXPECT_FALSE(disable_voltage(h));
    EXPECT_TRUE(h.voltage_enabled);
}

TEST(SimDspicTest, ReadBacks) {
    {
        DspicRig rig(0x86);
        EnvOverride trust(std::string(ENV_TRUST_DEGRADED_FW), "1");
        auto h = rig.handle(0x86);
        rig.pic->set_power_on_mv(13200);
        ASSERT_TRUE(enable_voltage(h));
        auto v = read_voltage(h);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, 13200);
        auto m = measure_voltage(h);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, 13200);
        rig.pic->set_power_on_mv(15141);
        auto high = read_voltage(h);
        ASSERT_FALSE(high);
        EXPECT_NE(high.error().to_string().find("read_voltage: decoded 15141 mV > dsPIC max 15140 mV"),
                  std::string::npos);
    }
    {
        DspicRig rig(0x89);
        auto h = rig.handle(0x89);
        rig.pic->set_power_on_mv(14338);
        ASSERT_TRUE(enable_voltage(h));
        auto m = measure_voltage(h);
        ASSERT_TRUE(m) << m.error().to_string();
        EXPECT_NEAR(*m, 14338, 13);
        rig.pic->set_bad_checksum(true);
        auto bad = measure_voltage(h);
        ASSERT_FALSE(bad);
        EXPECT_NE(bad.error().to_string().find("framed ADC decode: framed 0x3A ADC raw 0x073A decoded 44938 mV"),
                  std::string::npos);
        rig.pic->set_bad_checksum(false);
        rig.pic->set_dead_rail(true);
        auto dead = measure_voltage(h);
        ASSERT_FALSE(dead);
        EXPECT_NE(dead.error().to_string().find("DEAD rail"), std::string::npos);
        rig.pic->clear_received();
        auto refused = read_voltage(h);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("use measure_voltage(0x3A) ADC decode"), std::string::npos);
        EXPECT_TRUE(rig.pic->received().empty());
    }
    {
        // A framed class without the ADC path reads the bare shape of 0x3B.
        DspicRig rig(0xB9);
        auto h = rig.handle(0xB9);
        ASSERT_TRUE(enable_voltage(h));
        rig.pic->clear_received();
        auto v = read_voltage(h);
        ASSERT_TRUE(v) << v.error().to_string();
        EXPECT_EQ(rig.pic->received_bytes(), (Bytes{0x55, 0xAA, 0x03, 0x3B, 0x3E}));
    }
}

}  // namespace
}  // namespace brovand_asic::dspic

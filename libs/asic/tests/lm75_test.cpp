#include <brovand_asic/dspic/dspic.hpp>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "controller_board.hpp"

namespace brovand_asic::dspic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

TEST(Lm75Test, TemperatureWord) {
    struct Case {
        std::uint8_t msb, lsb;
        double c;
    };
    for (const auto& c : {Case{0x19, 0x60, 25.375}, Case{0xE7, 0x00, -25.0}, Case{0xFE, 0x00, -2.0},
                          Case{0xFF, 0xF0, -0.125}, Case{0x00, 0x00, 0.0}}) {
        EXPECT_EQ(lm75_celsius(c.msb, c.lsb), c.c);
    }
}

struct Lm75Rig : test::ControllerBoard {
    EnvOverride force = EnvOverride::unset(std::string(ENV_FORCE_FW89_ENCODING));
    std::shared_ptr<sim::SimDspic33> pic;
    brovand_hal::i2c::I2cServiceHandle svc;
    explicit Lm75Rig(std::uint8_t fw) : pic(std::make_shared<sim::SimDspic33>(clock, fw, true)), svc(spawn()) {
        bus0->attach(0x20, pic);
        for (const std::uint8_t s : LM75_SENSORS) pic->set_sensor(s, 0x1960);
    }
};

TEST(SimLm75Test, FramedOneShotAndAllFour) {
    Lm75Rig rig(0x89);
    auto h = DspicHandle::create(rig.svc, rig.clock, 0x20, 0x89);
    auto t = read_lm75_passthrough(h, 0x48);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, 25.375);
    EXPECT_EQ(rig.pic->received_bytes(), (Bytes{0x55, 0xAA, 0x04, 0x30, 0x48, 0x7C}));

    rig.pic->set_sensor(0x4A, std::nullopt);
    auto err = read_lm75_passthrough(h, 0x4A);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(), "PIC error on addr 0x20: dsPIC service read_temperature(0x4A): error frame");
    CaptureSubscriber logs;
    const auto all = read_lm75_temperatures(h);
    EXPECT_EQ(all.t[0], 25.375);
    EXPECT_EQ(all.t[2], LM75_MISSING);
    const auto debug = logs.with_message("dsPIC service LM75A read failed; sensor may not be present");
    ASSERT_EQ(debug.size(), 1U);
    EXPECT_EQ(debug[0].field("sensor"), "0x4A");
}

TEST(SimLm75Test, BareEchoIsNaN) {
    Lm75Rig rig(0x86);
    auto h = DspicHandle::create(rig.svc, rig.clock, 0x20, 0x86);
    const auto all = read_lm75_temperatures(h);
    for (const double v : all.t) EXPECT_TRUE(std::isnan(v));
}

TEST(SimLm75Test, TwoStepPassThrough) {
    Lm75Rig rig(0x89);
    auto h = DspicHandle::create(rig.svc, rig.clock, 0x20, 0x89);
    auto t = lm75_passthrough(h, 0x49);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(*t, 25.375);
    EXPECT_EQ(rig.pic->received_bytes(), (Bytes{0x55, 0xAA, 0x06, 0x3B, 0x49, 0x00, 0x00, 0x8A, 0x55, 0xAA, 0x06, 0x3C,
                                                0x49, 0x02, 0x00, 0x8D}));
    rig.pic->set_sensor(0x49, std::nullopt);
    auto absent = lm75_passthrough(h, 0x49);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(), "PIC error on addr 0x20: LM75 passthrough read(0x49): unexpected echo 0x89 "
                                          "(not 0x3C) reply [89, 89, 89, 89, 89, 89]");
}

TEST(SimLm75Test, TelemetryDump) {
    Lm75Rig rig(0x89);
    auto h = DspicHandle::create(rig.svc, rig.clock, 0x20, 0x89);
    CaptureSubscriber logs;
    const Bytes payload{0x55, 0xAA, 0x17, 0x00};
    EXPECT_EQ(dump_framed_telemetry(h, payload, 5), (Bytes{0x05, 0x17, 0x89, 0x00, 0x00}));
    const auto info =
        logs.with_message("RAW FRAMED TELEMETRY DUMP — byte-wise reply captured (diagnostic only, read-only)");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].field("encoded_frame"), "[55, AA, 04, 17, 00, 1B]");
    rig.bus0->short_read(0, 2);
    EXPECT_TRUE(dump_framed_telemetry(h, payload, 5).empty());
    EXPECT_TRUE(logs.contains("RAW FRAMED TELEMETRY DUMP — byte-wise read incomplete; partial raw bytes are in the "
                              "error detail (diagnostic only, read-only)"));
}

}  // namespace
}  // namespace brovand_asic::dspic

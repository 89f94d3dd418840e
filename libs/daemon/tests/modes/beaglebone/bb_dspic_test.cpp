// The BeagleBone mode's dsPIC exchanges, voltage control, rail staging and
// traced bring-up against simulated controllers behind the real I2C service.

#include "bb_rig.hpp"

#include <brovand/modes/beaglebone/dspic.hpp>

#include <chrono>
#include <cmath>

namespace brovand::am3_bb_mining::test {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace i2c = brovand_hal::i2c;

TEST(BbDspicFrames, FramesAndVoltageCodes) {
    const std::uint8_t off[] = {0x00, 0x00};
    EXPECT_EQ(dspic_frame(0x15, off), (Bytes{0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A}));
    EXPECT_EQ(dspic_frame(0x16, std::span<const std::uint8_t>(off, 1)), (Bytes{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}));
    struct Case {
        std::uint16_t mv;
        std::uint8_t v;
    };
    for (const Case c : {Case{0, 0}, Case{11939, 0}, Case{11940, 0}, Case{12230, 1}, Case{13000, 4}, Case{13700, 6},
                         Case{14000, 7}, Case{14500, 9}, Case{15000, 11}, Case{15141, 11}, Case{20000, 11}}) {
        SCOPED_TRACE(c.mv);
        EXPECT_EQ(dspic_voltage_code(c.mv), c.v);
    }
    EXPECT_EQ(dspic_set_voltage_frame(14000), (std::array<std::uint8_t, 6>{0x55, 0xAA, 0x04, 0x10, 0x07, 0x1B}));
    EXPECT_EQ(lm75_bridge_frame(0x4B), (std::array<std::uint8_t, 8>{0x55, 0xAA, 0x06, 0x3C, 0x4B, 0x02, 0x00, 0x8F}));
}

TEST(BbDspicFrames, StepListsFollowThePauses) {
    const auto steps = dspic_steps(dspic_frames::HEARTBEAT, 3, 20, 20);
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<i2c::I2cStepWrite>(steps[0]));
    EXPECT_EQ(std::get<i2c::I2cStepDelayMs>(steps[1]).ms, 20u);
    EXPECT_EQ(std::get<i2c::I2cStepRead>(steps[2]).len, 1u);
    EXPECT_EQ(std::get<i2c::I2cStepDelayMs>(steps[3]).ms, 20u);
    EXPECT_TRUE(std::holds_alternative<i2c::I2cStepRead>(steps[6]));
    // No pauses: the reads back to back; no reply: the write alone.
    EXPECT_EQ(dspic_steps(dspic_frames::HEARTBEAT, 2, 0, 0).size(), 3u);
    EXPECT_EQ(dspic_steps(dspic_frames::HEARTBEAT, 0, 0, 0).size(), 1u);
}

TEST(BbDspicFrames, Lm75Acceptance) {
    auto reply = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t hi, std::uint8_t lo, int chk_delta = 0) {
        const auto sum = static_cast<std::uint8_t>(b0 + b1 + hi + lo + chk_delta);
        return Bytes{b0, b1, 0x00, hi, lo, 0x00, sum};
    };
    struct Case {
        std::string_view name;
        Bytes reply;
        std::optional<float> t;
    };
    const std::vector<Case> cases = {
        {"125.0 accepted", reply(0x07, 0x3C, 0x7D, 0x00), 125.0F},
        {"125.004 rejected", reply(0x07, 0x3C, 0x7D, 0x01), std::nullopt},
        {"-20.0 accepted", reply(0x07, 0x3C, 0xEC, 0x00), -20.0F},
        {"-20.004 rejected", reply(0x07, 0x3C, 0xEB, 0xFF), std::nullopt},
        {"bad checksum", reply(0x07, 0x3C, 0x2D, 0x00, 1), std::nullopt},
        {"first byte", reply(0x06, 0x3C, 0x2D, 0x00), std::nullopt},
        {"second byte", reply(0x07, 0x3D, 0x2D, 0x00), std::nullopt},
        {"short", Bytes{0x07, 0x3C, 0x00, 0x2D, 0x00, 0x00}, std::nullopt},
        {"45.5", reply(0x07, 0x3C, 0x2D, 0x80), 45.5F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lm75_bridge_temperature(c.reply), c.t);
    }
}

TEST(BbDspic, TransactionNamesFailuresAndWarnsOnShortReplies) {
    BbRig rig(2);
    CaptureSubscriber logs;
    // A write-only exchange returns nothing and is complete.
    auto beat = dspic_transaction(rig.i2c(), 1, 0x21, dspic_frames::HEARTBEAT, 0, 0, 0, "heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_TRUE(beat->empty());
    EXPECT_FALSE(logs.contains("am3-bb: dsPIC command returned a short reply"));

    rig.bus0->short_read(0, 1);
    auto shorter = dspic_transaction(rig.i2c(), 1, 0x21, dspic_frames::GET_VERSION, 5, 135, 20, "get-version");
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->size(), 4u);
    const auto warned = logs.with_message("am3-bb: dsPIC command returned a short reply");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("expected_read_bytes"), "5");
    EXPECT_EQ(warned[0].field("actual_read_bytes"), "4");
    EXPECT_EQ(warned[0].field("addr"), "0x21");

    rig.silence(0x21);
    auto failed = dspic_transaction(rig.i2c(), 1, 0x21, dspic_frames::HEARTBEAT, 6, 20, 20, "heartbeat");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "am3-bb chain 1 dsPIC 0x21: heartbeat transaction failed");
    EXPECT_EQ(failed.error().chain().size(), 2u);
}

TEST(BbDspic, EnableAcknowledgements) {
    using Fault = brovand_asic::sim::SimDspic33::EnableFault;
    struct Case {
        Fault fault;
        bool ok;
        std::string_view error;
    };
    for (const Case c : {Case{Fault::None, true, ""}, Case{Fault::StatusOff, true, ""},
                         Case{Fault::AllFf, false, "am3-bb chain 0 dsPIC 0x20: enable-voltage ACK mismatch during "
                                                   "open-core-voltage: [FF, FF]"},
                         Case{Fault::Echo, false, "am3-bb chain 0 dsPIC 0x20: enable-voltage ACK mismatch during "
                                                  "open-core-voltage: [89, 89]"}}) {
        SCOPED_TRACE(c.error);
        BbRig rig(1);
        rig.dspics[0]->set_enable_fault(c.fault);
        auto ack = dspic_enable_voltage(rig.i2c(), 0, 0x20, "open-core-voltage");
        EXPECT_EQ(ack.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(ack.error().message(), c.error);
        }
    }
}

TEST(BbDspic, LabSwitchSkipsSetVoltageEvenWhenEmpty) {
    BbRig rig(1);
    EnvOverride skip("BROVA_AM3_BB_SKIP_DSPIC_SET_VOLTAGE", "");
    CaptureSubscriber logs;
    auto sent = dspic_set_voltage(rig.i2c(), 0, 0x20, 14000, "steady-voltage", *rig.clock);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->empty());
    EXPECT_TRUE(rig.dspics[0]->received_bytes().empty());
    EXPECT_TRUE(rig.clock->sleeps().empty());
    const auto warned = logs.with_message("am3-bb: lab override active - skipping dsPIC SetVoltage");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("frame"), "[55, AA, 04, 10, 07, 1B]");
}

TEST(BbDspic, RailStagingStopsAtTheFirstFailingController) {
    BbRig rig(3);
    for (auto& d : rig.dspics) d->set_bootloader(false);
    rig.silence(0x21);
    const std::uint8_t addrs[] = {0x20, 0x21, 0x22};
    CaptureSubscriber logs;
    auto staged = stage_dspic_rails(rig.i2c(), addrs, 14920, true, "open-core-voltage", *rig.clock);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "am3-bb chain 1 dsPIC 0x21: read-voltage-before-rail-stage transaction failed");
    EXPECT_TRUE(rig.dspics[0]->rail_on());
    EXPECT_EQ(rig.dspics[0]->last_dac_step(), std::optional<std::uint8_t>(10));
    EXPECT_TRUE(rig.dspics[2]->received_bytes().empty());
    const auto done = logs.with_message("am3-bb: dsPIC rail stage complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("enable_ack"), "[15, 01]");
    EXPECT_EQ(done[0].field("set_frame"), "[55, AA, 04, 10, 0A, 1E]");
}

TEST(BbDspic, BringUpKeepsTheTracedControllersOnly) {
    BbRig rig(3);
    auto other = std::make_shared<brovand_asic::sim::SimDspic33>(rig.clock, 0x8A);
    other->set_bridge_envelope(true);
    rig.bus0->attach(0x21, other);
    CaptureSubscriber logs;
    const auto active = luxos_trace_dspic_init(rig.i2c(), 3, 14000, false, *rig.clock);
    EXPECT_EQ(active, (std::vector<std::uint8_t>{0x20, 0x22}));
    EXPECT_EQ(logs.with_message("am3-bb: dsPIC firmware is not the LuxOS-traced fw=0x89 path; skipping controller")
                  .size(),
              1u);
    ASSERT_EQ(logs.with_message("am3-bb: LuxOS-trace dsPIC init complete").size(), 2u);
    const auto done = logs.with_message("am3-bb: LuxOS-trace dsPIC init complete")[0];
    EXPECT_EQ(done.field("firmware"), "0x89");
    EXPECT_EQ(done.field("set_voltage_frame"), "[55, AA, 04, 10, 07, 1B]");
    EXPECT_EQ(done.field("voltage_after_set"), "[]");
    // Rails stay off without early enable.
    EXPECT_FALSE(rig.dspics[0]->rail_on());
    EXPECT_FALSE(rig.dspics[2]->rail_on());

    // A failed exchange in a later step leaves the controller out.
    rig.bus0->nack_transfer(12);  // within 0x20's sequence
    logs.clear();
    EXPECT_EQ(luxos_trace_dspic_init(rig.i2c(), 1, 14000, true, *rig.clock).size(), 0u);
    EXPECT_EQ(logs.with_message("am3-bb: dsPIC init failed on this chain controller").size(), 1u);

    // Early enable: rails come up at the target during bring-up.
    EXPECT_EQ(luxos_trace_dspic_init(rig.i2c(), 1, 14000, true, *rig.clock), std::vector<std::uint8_t>{0x20});
    EXPECT_TRUE(rig.dspics[0]->rail_on());

    rig.bus0->clear_wire();
    EXPECT_TRUE(luxos_trace_dspic_init(rig.i2c(), 0, 14000, false, *rig.clock).empty());
    EXPECT_TRUE(rig.bus0->wire().empty());
}

}  // namespace
}  // namespace brovand::am3_bb_mining::test

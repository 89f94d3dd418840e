#include <brovand_asic/dspic/bosminer_warmup.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "controller_board.hpp"

namespace brovand_asic::dspic::bosminer_warmup {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string DWELL = "BROVA_AM2_DSPIC_RESET_DWELL_MS";
const std::string LATCH = "BROVA_AM2_DSPIC_READ_CONFIG_LATCH";
const std::string REDO = "BROVA_AM2_PIC_RESET_FORCE_REDO";

TEST(WarmupSwitchTest, ResetDwellAndMinimalEnable) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    const Case cases[] = {{std::nullopt, 1000}, {"", 1000},       {"abc", 1000},   {"-5", 1000},
                          {"+", 1000},          {"99999999999999999999", 1000},   {"50", 100},
                          {"+300", 300},        {" 2500 ", 2500}, {"7000", 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto ov = c.value ? EnvOverride(DWELL, *c.value) : EnvOverride::unset(DWELL);
        EXPECT_EQ(reset_dwell_ms(), c.ms);
    }
    const std::string minimal = "BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE";
    for (const auto& [v, on] : {std::pair<const char*, bool>{" 1 ", true}, {"true", false}, {"yes", false}}) {
        EnvOverride ov(minimal, v);
        EXPECT_EQ(minimal_enable_enabled(), on);
    }
}

TEST(WarmupPlanTest, StepCounts) {
    {
        EnvOverride off = EnvOverride::unset(LATCH);
        EXPECT_EQ(framed_warmup_plan().steps.size(), 10U);
    }
    EnvOverride on(LATCH, "1");
    EXPECT_EQ(framed_warmup_plan().steps.size(), 11U);
    EXPECT_EQ(bosminer_warmup_plan().steps.size(), 3U);
}

struct WarmRig : test::ControllerBoard {
    EnvOverride latch = EnvOverride::unset(LATCH);
    EnvOverride redo = EnvOverride::unset(REDO);
    std::shared_ptr<sim::SimDspic33> pic;
    brovand_hal::i2c::I2cServiceHandle svc;
    explicit WarmRig(bool in_app) : pic(std::make_shared<sim::SimDspic33>(clock, 0x89, in_app)), svc(spawn()) {
        bus0->attach(0x20, pic);
    }
    // Bytes with their time since the first byte.
    std::vector<std::pair<std::uint8_t, std::chrono::nanoseconds>> timeline() const {
        std::vector<std::pair<std::uint8_t, std::chrono::nanoseconds>> out;
        const auto rx = pic->received();
        for (const auto& r : rx) out.emplace_back(r.byte, r.at - rx.front().at);
        return out;
    }
};

TEST(SimWarmupTest, SingleTransactionMatchesTheStepFormOnTheWire) {
    for (const char* latch : {"0", "1"}) {
        SCOPED_TRACE(latch);
        WarmRig steps(false);
        WarmRig single(false);
        EnvOverride l(LATCH, latch);
        EnvOverride redo(REDO, " 1 ");
        CaptureSubscriber logs;
        ASSERT_TRUE(run_strace_derived_warmup(steps.svc, 0x20));
        ASSERT_TRUE(run_exclusive_warmup(single.svc, 0x20));
        EXPECT_EQ(steps.timeline(), single.timeline());
        EXPECT_FALSE(steps.pic->in_bootloader());
        EXPECT_EQ(steps.pic->resets(), 1);
        const auto ev = logs.with_message(
            "COLD-BYTE-DIFF Fix B: emitting the ENTIRE strace-derived warmup as ONE atomic i2c.transaction() (no "
            "interleave point for foreign i2c-0 producers; wire bytes + dwells identical to the N-transaction form)");
        ASSERT_EQ(ev.size(), 1U);
        EXPECT_EQ(ev[0].field("steps"), std::string(latch) == "1" ? "37" : "30");
        const auto acks = logs.with_message("Wave-28 strace-derived warmup: prelude ACK bytes (real ACK = [07/06, "
                                            "01]; all-fw-byte echo = frame not recognized)");
        ASSERT_EQ(acks.size(), std::string(latch) == "1" ? 11U : 10U);
        EXPECT_EQ(acks[8].field("label"), "FRAMED_RESET[6B]+ACK+500ms");
        EXPECT_EQ(acks[8].field("ack"), "[7, 1]");
    }
}

TEST(SimWarmupTest, AppModeProbeSkipsTheReset) {
    WarmRig rig(true);
    CaptureSubscriber logs;
    ASSERT_TRUE(run_strace_derived_warmup(rig.svc, 0x20));
    EXPECT_EQ(rig.pic->received_bytes(), (Bytes{0x55, 0xAA, 0x17}));
    EXPECT_EQ(rig.pic->resets(), 0);
    EXPECT_EQ(logs.with_message("Wave-55a precondition guard: dsPIC at 0x20 is already in app mode (fw=0x89) — "
                                "SKIPPING Wave-28 framed RESET to avoid transitioning chip from fw=0x89 back to "
                                "fw=0x82. Set BROVA_AM2_PIC_RESET_FORCE_REDO=1 to override (lab only).")
                  .size(),
              1U);
    // A probe that fails lets the whole plan go out.
    WarmRig failing(false);
    failing.pic->nack_transfers(1, 1);
    EnvOverride redo(REDO, "true");
    ASSERT_TRUE(run_strace_derived_warmup(failing.svc, 0x20));
    EXPECT_EQ(failing.pic->resets(), 1);
}

TEST(SimWarmupTest, EepromAddressesRefusedWithoutTraffic) {
    WarmRig rig(false);
    using Fn = AsicResult<void> (*)(const brovand_hal::i2c::I2cServiceHandle&, std::uint8_t);
    const Fn all[] = {run_strace_derived_warmup, run_exclusive_warmup, run_bosminer_warmup, run_bosminer_warmup_no_jump,
                      warmup_with_sensor_prelude, jump_only_reverify, reset_jump_reverify};
    for (const std::uint8_t addr : {std::uint8_t{0x50}, std::uint8_t{0x53}, std::uint8_t{0x57}}) {
        for (const Fn fn : all) {
            auto r = fn(rig.svc, addr);
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().to_string().find("refused: addr 0x5"), std::string::npos) << r.error().to_string();
        }
    }
    EXPECT_EQ(rig.bus0->transfers(), 0U);
    for (const std::uint8_t addr : {std::uint8_t{0x4F}, std::uint8_t{0x58}}) {
        auto r = jump_only_reverify(rig.svc, addr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().find("refused"), std::string::npos);
    }
}

TEST(SimWarmupTest, BosminerSequences) {
    Bytes flush{0x55, 0xAA};
    flush.resize(19, 0x00);
    {
        WarmRig rig(false);
        ASSERT_TRUE(run_bosminer_warmup(rig.svc, 0x20));
        Bytes expected = flush;
        for (const std::uint8_t b : {0x55, 0xAA, 0x07, 0x55, 0xAA, 0x06}) expected.push_back(b);
        EXPECT_EQ(rig.pic->received_bytes(), expected);
        EXPECT_FALSE(rig.pic->in_bootloader());
        const auto tl = rig.timeline();
        // JUMP follows RESET after its 500 ms dwell.
        EXPECT_GE(tl[22].second - tl[21].second, 500ms);
    }
    {
        WarmRig rig(false);
        ASSERT_TRUE(run_bosminer_warmup_no_jump(rig.svc, 0x20));
        EXPECT_EQ(rig.pic->jumps(), 0);
        EXPECT_EQ(rig.pic->received_bytes().size(), 22U);
    }
}

TEST(SimWarmupTest, StepFailureNamesTheStepAndStops) {
    WarmRig rig(false);
    EnvOverride redo(REDO, "1");
    // Steps 0..7 are one transfer each; step 8 starts at transfer 9.
    rig.pic->nack_transfers(9, 1);
    auto r = run_strace_derived_warmup(rig.svc, 0x20);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Wave-28 strace-derived warmup step 8 (FRAMED_RESET[6B]+ACK+500ms) failed "
                                         "after 1 attempt(s): "),
              std::string::npos);
    EXPECT_EQ(rig.pic->jumps(), 0);
}

TEST(SimWarmupTest, SensorPreludeNeedsHalfTheTransactions) {
    struct Case {
        std::size_t failing;
        bool ok;
        const char* complete;
    };
    for (const auto& c : {Case{8, true, "Wave-55f: LM75A passthrough warmup COMPLETE — 9/17 transactions OK (52%)"},
                          Case{9, false, "Wave-55f: LM75A passthrough warmup COMPLETE — 8/17 transactions OK (47%)"}}) {
        SCOPED_TRACE(c.failing);
        WarmRig rig(true);
        // Each failing transaction stops at its first transfer.
        rig.pic->nack_transfers(1, c.failing);
        CaptureSubscriber logs;
        auto r = warmup_with_sensor_prelude(rig.svc, 0x20);
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_TRUE(logs.contains(c.complete));
        if (!c.ok) {
            EXPECT_NE(r.error().to_string().find("only 8/17 transactions succeeded (47%) — dsPIC at 0x20 is likely "
                                                 "wedged. Last error: "),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace brovand_asic::dspic::bosminer_warmup

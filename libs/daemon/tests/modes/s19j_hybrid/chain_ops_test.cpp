#include <brovand/modes/s19j_hybrid/chain_ops.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include "chain_rig.hpp"

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

TEST(HybridChainOps, JigReclockDividers) {
    // Divider field: bits 8..15 of register 0x28.
    const auto field = [](std::uint32_t reg28) { return (reg28 >> 8) & 0xFF; };
    EXPECT_EQ(field(jig_reclock_words(0, 0, 3'125'000).reg28), 15U);
    EXPECT_TRUE(jig_reclock_words(0, 0, 3'125'000).reg60.has_value());
    EXPECT_EQ(field(jig_reclock_words(0, 0, 115'200).reg28), 26U);
    EXPECT_FALSE(jig_reclock_words(0, 0, 3'000'000).reg60.has_value());
    EXPECT_TRUE(jig_reclock_words(0, 0, 3'000'001).reg60.has_value());
    EXPECT_EQ(jig_reclock_words(0xFFFFFFFF, 0, 3'125'000).reg60, (0xFFFFFFFFU & 0x8000C088U) | 0x50600111U);
    // Eight times this baud is 2^32: in 32 bits it wraps to 0 and divides
    // by zero; the divider is the floor of 1.
    const auto huge = jig_reclock_words(0, 0, 536'870'912);
    EXPECT_EQ(field(huge.reg28), 0U);
    EXPECT_EQ(huge.reg28 & 0x84500000U, 0x84500000U);
}

TEST(HybridChainOps, EnvironmentReaders) {
    constexpr const char* NAME = "BROVA_AM2_FAST_UART_VALUE";
    struct Case {
        std::optional<std::string> value;
        std::uint32_t result;
        bool warned;
    };
    const Case cases[] = {{"0x3011", 12305, false}, {" 12305 ", 12305, false}, {"+12305", 12305, false},
                          {"0x", 7, true},          {"12abc", 7, true},        {"5000000000", 7, true},
                          {"-1", 7, true},          {std::nullopt, 7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        const EnvOverride env = c.value ? EnvOverride(NAME, *c.value) : EnvOverride::unset(NAME);
        CaptureSubscriber logs;
        EXPECT_EQ(read_env_u32_with_default(NAME, 7), c.result);
        EXPECT_EQ(logs.contains("Invalid AM2 numeric env override; using default"), c.warned);
    }

    struct Settle {
        std::optional<std::string> value;
        std::uint64_t ms;
    };
    for (const Settle& s : {Settle{std::nullopt, 1000}, Settle{"50", 100}, Settle{"10000", 3000}, Settle{"250", 250}}) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        const EnvOverride env = s.value ? EnvOverride("BROVA_AM2_FASTUART_SETTLE_MS", *s.value)
                                        : EnvOverride::unset("BROVA_AM2_FASTUART_SETTLE_MS");
        CaptureSubscriber logs;
        EXPECT_EQ(fast_uart_settle_ms(), s.ms);
        EXPECT_TRUE(logs.contains("BM1362 post-fast-baud-switch host settle delay resolved"));
    }

    {
        const EnvOverride empty("BROVA_AM2_DUAL_CHAIN_SECOND_UART", "");
        EXPECT_EQ(second_chain_uart_path(), "/dev/ttyS3");
    }
    const EnvOverride set("BROVA_AM2_DUAL_CHAIN_SECOND_UART", "/dev/ttyS2");
    EXPECT_EQ(second_chain_uart_path(), "/dev/ttyS2");
}


// What the chips heard: the frames the peer took in since `before`.
int frames_since(test::HybridChainRig& rig, int before) {
    EXPECT_TRUE(rig.link->drain().has_value());
    rig.peer->pump();
    return rig.peer->good_frames() - before;
}

TEST(HybridChainOpsOnTheLine, PerChipLoopFramesPausesAndStopPoints) {
    struct Case {
        std::optional<std::string> stop;
        int frames_per_chip;
        bool warned;
    };
    for (const Case& c : {Case{std::nullopt, 7, false}, Case{"A8", 1, true}, Case{"MiscCtrl", 4, true},
                          Case{"a9", 7, false}}) {
        SCOPED_TRACE(c.stop.value_or("<unset>"));
        test::HybridChainRig rig(20);
        brovand_hal::sim::FakeHwClock clock;
        const EnvOverride stop = c.stop ? EnvOverride("BROVA_AM2_ABLATION_PER_CHIP_STOP_AFTER", *c.stop)
                                        : EnvOverride::unset("BROVA_AM2_ABLATION_PER_CHIP_STOP_AFTER");
        const int before = rig.peer->good_frames();
        CaptureSubscriber logs;
        ASSERT_TRUE(ablate_per_chip_misc_ctrl(*rig.link, clock, 20, 12).has_value());
        EXPECT_EQ(frames_since(rig, before), 20 * c.frames_per_chip);
        bool warned = false;
        for (const auto& e : logs.events()) warned |= e.message.starts_with("[AM2-ABLATION-PERCHIP] stop_after=");
        EXPECT_EQ(warned, c.warned);
        // Chip 12 (address 12 x 12 = 144) got its core-enable word.
        EXPECT_EQ(rig.model->reg(12, 0xA8), 0x000701F0U);
        const auto sleeps = clock.sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(20)), 1);
        EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(100));
    }
    test::HybridChainRig rig(1);
    brovand_hal::sim::FakeHwClock clock;
    const int before = rig.peer->good_frames();
    ASSERT_TRUE(ablate_per_chip_misc_ctrl(*rig.link, clock, 0, 0).has_value());
    EXPECT_EQ(frames_since(rig, before), 0);
    EXPECT_EQ(clock.sleeps(), (std::vector<brovand_hal::HwClock::Duration>{std::chrono::milliseconds(100)}));
}

TEST(HybridChainOpsOnTheLine, RegisterReadAndTheJigsSilentChainRefusal) {
    // The read waits 50 ms: the clock steps finer than that.
    test::HybridChainRig rig(3, false, std::chrono::milliseconds(10));
    EXPECT_EQ(read_chip0_register(*rig.link, 0x00), 0x13620300U);

    test::HybridChainRig silent(0);
    brovand_hal::sim::FakeHwClock clock;
    EXPECT_FALSE(read_chip0_register(*silent.link, 0x00).has_value());
    const int before = silent.peer->good_frames();
    const auto r = jig_reclock_bm1362(*silent.link, clock, 3'125'000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "jig-reclock: BM1362 reg 0x60 (PLL1) readback silent at 115200 — aborting before any baud-register "
              "write (fail-closed; chain untouched)");
    // Only the one read went out.
    EXPECT_EQ(frames_since(silent, before), 1);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

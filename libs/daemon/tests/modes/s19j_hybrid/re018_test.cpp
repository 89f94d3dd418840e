/*
 * Checks the cold wake of a hash chain on a simulated chain: which PLL word the environment
 * switches select, and what the whole sequence leaves in the chips, on the line and in its result.
 * The PLL test calls re018_pll_word alone; the others go through Re018Bench, which joins the chain
 * rig, a fake clock and known switch settings. The sequence records its frequency in the
 * process-wide current_chain_freq_mhz(), so several tests store 0 afterwards to keep one run's
 * value out of the next.
 */
#include <brovand/modes/s19j_hybrid/re018.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include "chain_rig.hpp"

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using std::chrono::milliseconds;

constexpr const char* R2 =
    "BROVA_AM2_RE018_PLL_HEX outside the BM1362 PLL VCO/operating envelope (VCO 2400-5975 MHz, freq 240-597 MHz) — "
    "REFUSING the raw value and using the proven default to avoid an unsafe / zero-nonce PLL";

TEST(HybridRe018, PllWordFromItsSwitches) {
    struct Case {
        bool low_freq;
        std::optional<std::string> target;
        std::optional<std::string> hex;
        // Bits 16 to 23 hold fbdiv, and between the 0x50..0141 words one step of it is 2.5 MHz:
        // 0x60 is 96 for 240 MHz, 0x80 is 128 for 320 MHz, and 0xA0 is 160 for 400 MHz, the
        // nearest step to a target of 399.
        std::uint32_t word;
        // Set where the hex text parses but its PLL lies outside the envelope. Text that is no
        // number, such as "zz" or a bare "0x", also falls back to the 320 MHz word, but without
        // the R2 line.
        bool refused;
    };
    const Case cases[] = {
        {false, "320", "0x50800141", 0x40A80265, false},
        {true, std::nullopt, std::nullopt, 0x50800141, false},
        {true, "100", std::nullopt, 0x50600141, false},  // raised to 240: fbdiv 96
        {true, " 320 ", std::nullopt, 0x50800141, false},
        {true, "399", std::nullopt, 0x50A00141, false},
        {true, "abc", "0X50800141", 0x50800141, false},
        {true, "-5", "0x0x50A00141", 0x50A00141, false},
        {true, "70000", "0x40A80265", 0x50800141, true},  // 50 MHz, VCO 2100 MHz
        {true, std::nullopt, "zz", 0x50800141, false},
        {true, std::nullopt, "0x", 0x50800141, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.value_or("-") + " / " + c.hex.value_or("-"));
        const EnvOverride low = c.low_freq ? EnvOverride("BROVA_AM2_RE018_LOW_FREQ_PLL", "1")
                                           : EnvOverride::unset("BROVA_AM2_RE018_LOW_FREQ_PLL");
        const EnvOverride target = c.target ? EnvOverride("BROVA_AM2_RE018_TARGET_MHZ", *c.target)
                                            : EnvOverride::unset("BROVA_AM2_RE018_TARGET_MHZ");
        const EnvOverride hex =
            c.hex ? EnvOverride("BROVA_AM2_RE018_PLL_HEX", *c.hex) : EnvOverride::unset("BROVA_AM2_RE018_PLL_HEX");
        // A new capture per case, so a refusal logged for one case cannot satisfy or spoil the
        // check of the next.
        CaptureSubscriber logs;
        EXPECT_EQ(re018_pll_word(), c.word);
        EXPECT_EQ(logs.contains(R2), c.refused);
    }
    // At 400 MHz and above the driver's table decides (clamped to 597).
    const EnvOverride low("BROVA_AM2_RE018_LOW_FREQ_PLL", "1");
    const EnvOverride target("BROVA_AM2_RE018_TARGET_MHZ", "650");
    EXPECT_EQ(re018_pll_word(), brovand_asic::drivers::bm1362::pll_for_frequency(597).word);
}

// The switches are members ahead of the rig, so they are in place before it is built. A test that
// needs another setting declares its own override after the bench: it then takes effect later and
// is destroyed first.
struct Re018Bench {
    EnvOverride out2{"BROVA_AM2_MCR_OUT2", "1"};
    EnvOverride low = EnvOverride::unset("BROVA_AM2_RE018_LOW_FREQ_PLL");
    EnvOverride fast = EnvOverride::unset("BROVA_AM2_RE018_WRITE_FASTUART_0X28");
    EnvOverride faithful = EnvOverride::unset("BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL");
    test::HybridChainRig rig;
    brovand_hal::sim::FakeHwClock clock;
    explicit Re018Bench(std::size_t chips) : rig(chips, true) {}
    brovand_hal::HalResult<std::uint32_t> run(std::uint8_t expected) {
        return re018_cold_wake_sequence(rig.temp.root(), *rig.link, clock, expected);
    }
};

TEST(HybridRe018, DefaultsAddressAndConfigureAColdChainAt50Mhz) {
    Re018Bench b(8);
    ASSERT_TRUE(b.rig.link);
    current_chain_freq_mhz().store(0);
    CaptureSubscriber logs;
    const auto found = b.run(8);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(*found, 8U);
    EXPECT_EQ(current_chain_freq_mhz().load(), 50);
    current_chain_freq_mhz().store(0);
    for (std::size_t chip = 0; chip < 8; ++chip) {
        SCOPED_TRACE(chip);
        EXPECT_EQ(b.rig.model->address(chip), 32 * chip);
        // Both entries are the 50 MHz word: the sequence writes the PLL twice, and the history
        // would show a missing or an extra write.
        EXPECT_EQ(b.rig.model->pll_history(chip), (std::vector<std::uint32_t>{0x40A80265, 0x40A80265}));
        EXPECT_EQ(b.rig.model->reg(chip, 0xA8), 0x00000002U);
        // Multiplying the address by 260 puts it in the second byte and adds four times the
        // address below it. Chip 1 has address 32, and 32 * 260 is 0x2080, so its register reads
        // 0x80002080.
        EXPECT_EQ(b.rig.model->reg(chip, 0x0C), 0x80000000U | (32U * chip * 260U));
    }
    const auto done = logs.with_message(
        "=== RE-018 COLD-WAKE COMPLETE — chain configured byte-exact to bosminer, work dispatch is authoritative ===");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].field("unique_chip_replies"), "8");
    EXPECT_FALSE(logs.contains(R2));
    // The port wake's two settles and the PLL settle are the long pauses.
    const auto sleeps = b.clock.sleeps();
    // The counts match whole pauses exactly, so splitting one settle into shorter sleeps would
    // fail here even if the total stayed the same.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(1100)), 2);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(1200)), 1);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(300)), 3);
    EXPECT_EQ(b.rig.link->baud(), 115200U);
}

TEST(HybridRe018, ModemControlGateStopsBeforeAnyChipCommand) {
    Re018Bench b(4);
    b.rig.uart_regs->mcr_ignores_writes(true);
    const int before = b.rig.peer->good_frames();
    const auto r = b.run(4);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("RE-018 BLK-1b: ")) << r.error().to_string();
    // Bytes still queued on the line would not be in the frame count yet. Draining and pumping
    // first makes the unchanged count prove that no command was sent.
    ASSERT_TRUE(b.rig.link->drain().has_value());
    b.rig.peer->pump();
    EXPECT_EQ(b.rig.peer->good_frames(), before);
}

TEST(HybridRe018, FastUartRequestFailsAfterThePllAndBeforeThePerChipLoop) {
    Re018Bench b(2);
    const EnvOverride fast("BROVA_AM2_RE018_WRITE_FASTUART_0X28", "1");
    const auto r = b.run(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("BROVA_AM2_RE018_WRITE_FASTUART_0X28=1 but no host-baud switch"));
    // The last writes are still on the line: let the chips hear them.
    ASSERT_TRUE(b.rig.link->drain().has_value());
    b.rig.peer->pump();
    EXPECT_EQ(b.rig.model->pll_history(0).size(), 2U);
    // The per-chip loop is what fills register 0x0C, as the default run shows, so an empty one
    // places the failure before that loop.
    EXPECT_FALSE(b.rig.model->reg(0, 0x0C).has_value());
    current_chain_freq_mhz().store(0);
}

TEST(HybridRe018, NoChipIsZeroOrTheRepulseRequest) {
    {
        Re018Bench b(0);
        const auto r = b.run(4);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, 0U);
    }
    Re018Bench b(0);
    // The same empty chain, now with the switch on: zero chips turns from a successful count of 0
    // into an error. The override must follow the bench, which unsets this variable.
    const EnvOverride faithful("BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL", "1");
    const auto r = b.run(4);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("RE-018 cold sequence enumerated 0 chips after PLL+settle"));
    current_chain_freq_mhz().store(0);
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

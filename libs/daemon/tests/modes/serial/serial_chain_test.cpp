// Chain bring-ups of the serial mode against the simulated chain on a pty:
// the hot-start baud reset, the PLL tables, and the BM1368 cold and warm
// paths.
#include <brovand/modes/serial/bm1362_chain.hpp>
#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand/modes/serial/bm1370_chain.hpp>
#include <brovand/modes/serial/bm1398_chain.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include "serial_rig.hpp"

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(SerialChainTables, Bm1362PllTableNearestEntryLowerOnATie) {
    struct Case {
        std::uint16_t mhz;
        PllEntry expected;
    };
    const Case cases[] = {
        {400, {0x50A00141, 400}}, {406, {0x50A00141, 400}}, {407, {0x50A50141, 412}}, {431, {0x50AA0141, 425}},
        {525, {0x50D20141, 525}}, {545, {0x50DC0141, 550}}, {592, {0x50EB0141, 587}}, {597, {0x50EF0141, 597}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1362_pll_for_mhz(c.mhz), c.expected);
    }
}

TEST(SerialChainTables, Bm1368PllSearch) {
    struct Case {
        std::uint16_t mhz;
        std::uint32_t word;
        std::uint16_t actual;
    };
    const Case cases[] = {{500, 0x50B40122, 500}, {200, 0x50A00143, 200}, {225, 0x50900133, 225},
                          {600, 0x50900121, 600}, {800, 0x50C00121, 800}, {50, 0x40900255, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1368_pll_for_mhz(c.mhz), (Bm1368Pll{c.word, c.actual}));
    }
    EXPECT_EQ(chip_address(107, chip_interval(108)), 214);
    EXPECT_EQ(chip_interval(0), 256U);
}

// A chain at the far end of a pty at /dev/ttyS2.
struct ChainRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    brovand_hal::HwEnv env;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    std::shared_ptr<brovand_asic::sim::ChainModel> model;

    explicit ChainRig(std::uint16_t chip_id = 0x1368, std::size_t chips = 108) {
        env.root = tmp.root();
        env.clock = std::make_shared<test::PumpingClock>(peer.get());
        // No UART behind /dev/mem: the mapped fallback of a missing tty fails.
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        auto config = brovand_asic::sim::ChainModelConfig::family(chip_id, chips);
        config.start_unaddressed = true;
        model = brovand_asic::sim::ChainModel::attach_pty(*peer, config);
    }
};

TEST(SimSerialChain, BaudResetSendsTheFourFramesAtTheFastRate) {
    for (const bool uio : {false, true}) {
        SCOPED_TRACE(uio);
        ChainRig rig;
        // A USB port: on a unit with /dev/uio0 the built-in ttyS ports go
        // through their mapped registers.
        rig.peer->link("/dev/ttyUSB0");
        if (uio) rig.tmp.write("/dev/uio0", "");
        EXPECT_EQ(fast_chain_baud(rig.env), uio ? 3'125'000U : 3'000'000U);
        CaptureSubscriber logs;
        reset_asic_baud(rig.env, "/dev/ttyUSB0");
        rig.peer->pump();
        EXPECT_EQ(rig.peer->good_frames(), uio ? 8 : 4);
        EXPECT_TRUE(logs.contains(uio ? "Hot-start baud reset: trying common baud rates (fast=3125000)"
                                      : "Hot-start baud reset: trying common baud rates (fast=3000000)"));
        EXPECT_TRUE(logs.contains("Sending chain_inactive at 3M"));
        EXPECT_EQ(logs.contains("Sending chain_inactive at 1.5625M"), uio);
        EXPECT_TRUE(logs.contains("Baud reset complete — ASICs should be at 115200"));
    }
    ChainRig rig;
    CaptureSubscriber logs;
    reset_asic_baud(rig.env, "/dev/ttyS9");
    EXPECT_FALSE(logs.contains("Sending chain_inactive at 3M"));
    EXPECT_TRUE(logs.contains("Baud reset complete — ASICs should be at 115200"));
}

TEST(SimSerialChain, Bm1368ColdInitAddressesConfiguresAndClocksTheChain) {
    ChainRig rig;
    CaptureSubscriber logs;
    auto link = init_bm1368_chain(rig.env, "/dev/ttyS2", 108, 500);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->baud(), 115200U);
    EXPECT_EQ(rig.model->address(0), 0);
    EXPECT_EQ(rig.model->address(107), 214);
    const auto pll = rig.model->pll_history(5);
    ASSERT_FALSE(pll.empty());
    EXPECT_EQ(pll.back(), 0x50B40122U);
    EXPECT_EQ(pll.size(), 13U);  // 200, 225, ..., 475, then 500
    EXPECT_EQ(rig.model->reg(3, 0xA4), 0x9000FFFFU);
    EXPECT_TRUE(logs.contains("PRE-INIT PROBE: 108 chip responses (before register writes)"));
    EXPECT_TRUE(logs.contains("Post-init probe: 108 chip responses at 115200"));
    EXPECT_TRUE(logs.contains("Step 8: HashCounting = 0x000015A4 (108 chips)"));
    EXPECT_TRUE(logs.contains("=== BM1368 INIT COMPLETE — 108 chips at 500 MHz, 115200 baud (cold boot) ==="));
    EXPECT_EQ(rig.peer->bad_frames(), 0);
}

TEST(SimSerialChain, Bm1368ColdInitFailsWhenThePortWillNotOpen) {
    ChainRig rig;
    auto link = init_bm1368_chain(rig.env, "/dev/ttyS7", 108, 500);
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(link.error().display_chain().starts_with("Failed to open serial port at 115200: "));
}

TEST(SimSerialChain, Bm1368WarmInitReaddressesAtTheLiveRate) {
    ChainRig rig;
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open(rig.env, 0, "/dev/ttyS2", 115200);
    ASSERT_TRUE(opened.has_value());
    CaptureSubscriber logs;
    ASSERT_TRUE(warm_init_bm1368_chain(rig.env, **opened, 108));
    rig.peer->pump();
    EXPECT_EQ(rig.model->address(54), 108);
    EXPECT_EQ(rig.model->reg(0, 0x10), 0x000015A4U);
    EXPECT_TRUE(rig.model->pll_history(0).empty());
    // 1 + 108 addresses + 7 broadcasts + 108 x 5 per chip + 3 broadcasts.
    EXPECT_EQ(rig.peer->good_frames(), 1 + 108 + 7 + 540 + 3);
    EXPECT_TRUE(logs.contains("=== BM1368 WARM INIT COMPLETE — 108 chips at 3 Mbaud ==="));
}

}  // namespace
}  // namespace brovand::serial_mining

namespace brovand::serial_mining {
namespace {

TEST(SerialBm1362Chain, SwitchesAndSamples) {
    struct Case {
        std::optional<std::string> value;
        std::uint8_t index;
    };
    const Case cases[] = {{std::nullopt, 18}, {"+7", 7}, {"300", 18}, {"-1", 18}, {"abc", 18}, {"0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto o = c.value ? EnvOverride("BROVA_BRAIINS_GLITCH_UIO", *c.value)
                         : EnvOverride::unset("BROVA_BRAIINS_GLITCH_UIO");
        EXPECT_EQ(glitch_uio_index(), c.index);
    }
    {
        EnvOverride stop("BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE", "0");
        EXPECT_TRUE(stop_after_pre_pll_probe_requested());
    }
    const std::vector<Bytes> bodies = {{0x13, 0x62}, {0x00}, {0xAB}, {0x01}, {0x02}};
    EXPECT_EQ(format_response_samples(bodies), "13 62 | 00 | AB | 01");
}

struct Bm1362Switches {
    EnvOverride skip = EnvOverride::unset("BROVA_BM1362_SKIP_POST_POWER_RESET");
    EnvOverride early = EnvOverride::unset("BROVA_BM1362_EARLY_115200_PROBE");
    EnvOverride stop = EnvOverride::unset("BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE");
    EnvOverride relay = EnvOverride::unset("BROVA_BM1362_ENABLE_UART_RELAY_LAB");
};

TEST(SimSerialChain, Bm1362InitSwitchesChipsAndHostToTheFastRate) {
    Bm1362Switches switches;
    ChainRig rig(0x1362, 126);
    rig.peer->link("/dev/ttyUSB1");
    CaptureSubscriber logs;
    auto link = init_bm1362_chain(rig.env, "/dev/ttyUSB1", 126, 525);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->baud(), 3'000'000U);
    EXPECT_EQ(rig.model->address(125), 250);
    EXPECT_EQ(rig.model->pll_history(7).back(), 0x40A80265U);
    EXPECT_EQ(rig.model->reg(60, 0x3C), 0x800082AAU);
    EXPECT_FALSE(logs.contains(
        "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value"));
    EXPECT_TRUE(logs.contains("BM1362 post-power reset ordering enabled; skipping hot-start baud reset"));
    EXPECT_TRUE(logs.contains("Step 6: Host baud upgraded to 3.125 Mbaud"));
    EXPECT_TRUE(logs.contains("POST-BAUD PROBE: 126 responses (after step 6 fast-baud switch)"));
    EXPECT_TRUE(logs.contains("POST-FINAL PROBE: 126 responses (after post-baud BM1362 direct config)"));
    EXPECT_TRUE(logs.contains("=== BM1362 INIT COMPLETE — 126 chips at 525 MHz ==="));
    const auto ladder = logs.with_message("BM1362 probe ladder");
    ASSERT_EQ(ladder.size(), 4U);
    EXPECT_EQ(ladder[0].field("stage"), "pre_pll_preamble");
    EXPECT_EQ(ladder[3].field("stage"), "post_fast_uart_reg_pre_host_switch");
    EXPECT_EQ(rig.peer->bad_frames(), 0);
}

TEST(SimSerialChain, Bm1362OffTableFrequencyAndStopSwitch) {
    Bm1362Switches switches;
    {
        ChainRig rig(0x1362, 4);
        rig.peer->link("/dev/ttyUSB1");
            CaptureSubscriber logs;
        auto link = init_bm1362_chain(rig.env, "/dev/ttyUSB1", 4, 650);
        ASSERT_TRUE(link.has_value()) << link.error().display_chain();
        const auto warn = logs.with_message(
            "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value");
        ASSERT_EQ(warn.size(), 1U);
        EXPECT_EQ(warn[0].field("requested_mhz"), "650");
        EXPECT_EQ(warn[0].field("fallback_pll"), "0x50EF0141");
        EXPECT_EQ(warn[0].field("fallback_actual_mhz"), "597");
    }
    ChainRig rig(0x1362, 4);
    rig.peer->link("/dev/ttyUSB1");
    EnvOverride stop("BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE", "");
    auto stopped = init_bm1362_chain(rig.env, "/dev/ttyUSB1", 4, 525);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display_chain(),
              "BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE requested; stopping before PLL and fast-baud writes");
    EXPECT_TRUE(rig.model->pll_history(0).empty());
}

}  // namespace
}  // namespace brovand::serial_mining

namespace brovand::serial_mining {
namespace {

TEST(SerialBm1398Chain, Pll0TableAndCandidatePorts) {
    struct Case {
        std::uint16_t mhz;
        PllEntry expected;
    };
    const Case cases[] = {{350, {0x40400221, 400}}, {800, {0x40700221, 700}}, {662, {0x40680221, 650}},
                          {687, {0x406C0221, 675}}, {512, {0x40500221, 500}}, {425, {0x40400221, 400}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1398_pll0_for_mhz(c.mhz), c.expected);
    }
    EXPECT_EQ(candidate_ports("/dev/ttyS3"),
              (std::vector<std::string>{"/dev/ttyS3", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS4"}));
    EXPECT_EQ(candidate_ports("/dev/ttyUSB0").size(), 5U);
}

TEST(SimSerialChain, Bm1398SearchSkipsSilentPortsAndSwitchesTheChainToTheFastRate) {
    ChainRig rig(0x1398, 114);
    CaptureSubscriber logs;
    // Configured /dev/ttyS1 has nothing behind it; the chain is on ttyS2.
    auto link = bm1398_port_search(rig.env, "/dev/ttyS1", 114, 675);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->baud(), 3'000'000U);
    EXPECT_EQ((*link)->response_len(), 7U);
    EXPECT_EQ(rig.model->address(113), 226);
    ASSERT_FALSE(rig.model->pll_history(0).empty());
    EXPECT_EQ(rig.model->pll_history(0).back(), 0x406C0221U);
    EXPECT_EQ(rig.model->reg(9, 0x18), 0x00006031U);
    const auto skipped = logs.with_message("BM1398 init/GetAddress failed on port — trying next");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].field("port"), "/dev/ttyS1");
    EXPECT_TRUE(logs.contains("GetAddress: 114 response(s) — ASICs are alive!"));
    EXPECT_TRUE(logs.contains("BM1398 init SUCCESS on /dev/ttyS2"));
    EXPECT_TRUE(logs.contains("=== BM1398 INIT COMPLETE — 114 chips at 675 MHz, 3.125M baud ==="));

    for (std::size_t i = 0; i < 114; ++i) rig.model->set_missing(i);
    logs.clear();
    auto none = bm1398_port_search(rig.env, "/dev/ttyS2", 114, 675);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display_chain(), "BM1398 init failed on all serial ports");
    const auto warns = logs.with_message("BM1398 init/GetAddress failed on port — trying next");
    ASSERT_EQ(warns.size(), 4U);
    EXPECT_EQ(*warns[0].field("error"),
              "NO chips responded to GetAddress on /dev/ttyS2 — hash board may not be connected or powered");
}

// A stop during the BM1398 port search: no frame more reaches the chain, no
// other port is tried, and the search ends with an error its caller reads
// as the stop.
TEST(SimSerialChain, Bm1398SearchEndsAtTheStopWhereverItStands) {
    struct Case {
        const char* at;
        std::size_t ports_tried;
    };
    const Case cases[] = {
        {"BM1398 init/GetAddress failed on port — trying next", 1},  // the silent first port
        {"GetAddress: 114 response(s) — ASICs are alive!", 2},      // before the chip registers
        {"PLL0 = 0x406C0221 (675 MHz)", 2},                        // before the fast rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        ChainRig rig(0x1398, 114);
        CaptureSubscriber logs;
        brovand_common::sync::CancellationToken token;
        std::size_t sent_at_stop = 0;
        brovand_common::sim::StopWhenLogged stop(token, c.at, 1, [&] {
            rig.peer->pump();
            sent_at_stop = rig.peer->received().size();
        });
        auto link = bm1398_port_search(rig.env, "/dev/ttyS1", 114, 675, [token] { return token.is_cancelled(); });
        ASSERT_TRUE(stop.fired());
        EXPECT_FALSE(link.has_value());
        rig.peer->pump();
        EXPECT_EQ(rig.peer->received().size(), sent_at_stop);
        EXPECT_EQ(logs.with_message("Phase 2: BM1398 ASIC init on /dev/ttyS1").size(), 1U);
        EXPECT_EQ(logs.with_message("Phase 2: BM1398 ASIC init on /dev/ttyS2").size(), c.ports_tried - 1);
        EXPECT_EQ(logs.with_message("BM1398 init/GetAddress failed on port — trying next").size(), 1U);
    }
}

}  // namespace
}  // namespace brovand::serial_mining

namespace brovand::serial_mining {
namespace {

TEST(SerialBm1370Chain, PllSearchPrefersTheLowerVcoOnATie) {
    struct Case {
        std::uint16_t mhz;
        std::uint32_t word;
    };
    const Case cases[] = {{500, 0x40A00211}, {525, 0x40A80211}, {600, 0x50C00211}, {200, 0x40A00241}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1370_pll_for_mhz(c.mhz).word, c.word);
    }
}

TEST(SimSerialChain, Bm1370InitChecksTheChainBeforeAndAfter) {
    ChainRig rig(0x1370, 65);
    CaptureSubscriber logs;
    auto link = init_bm1370_chain(rig.env, "/dev/ttyS2", 65, 525);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->baud(), 115200U);
    EXPECT_EQ(rig.model->address(64), 192);
    EXPECT_EQ(rig.model->pll_history(0), std::vector<std::uint32_t>{0x40A80211U});
    EXPECT_TRUE(logs.contains("=== BM1370 INIT COMPLETE — 65 chips at 525 MHz, 115200 baud ==="));

    ChainRig silent(0x1370, 65);
    for (std::size_t i = 0; i < 65; ++i) silent.model->set_missing(i);
    auto none = init_bm1370_chain(silent.env, "/dev/ttyS2", 65, 525);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display_chain(), "No BM1370 ASICs responded to GetAddress on /dev/ttyS2 before init");
    silent.peer->pump();
    EXPECT_EQ(silent.peer->good_frames(), 4 + 4 + 1);  // reset frames, four version masks, one GetAddress
}

}  // namespace
}  // namespace brovand::serial_mining

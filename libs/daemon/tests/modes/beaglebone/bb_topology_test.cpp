// What the BeagleBone entry fixes before touching the board, and the hash
// boards' identity check through the sysfs EEPROM files.

#include <brovand/modes/beaglebone/identity.hpp>
#include <brovand/modes/beaglebone/topology.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <gtest/gtest.h>

namespace brovand::am3_bb_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace eg = brovand_silicon_profiles::energize_gate;

TEST(BbTopology, DevicesFallBackToTheOmapNames) {
    brovand_common::sim::TempRoot tmp;
    tmp.write("/dev/ttyS1", "");
    tmp.write("/dev/ttyO2", "");
    const std::vector<brovand_hal::platform::beaglebone::BoardTargetUartChain> chains = {
        {0, "/dev/ttyS1", std::nullopt, 3000000},
        {1, "/dev/ttyS2", std::nullopt, 3000000},
        {2, "/dev/ttyS3", std::nullopt, 3000000}};
    const auto specs = resolve_chain_devices(tmp.root(), chains);
    EXPECT_EQ(specs, (std::vector<ChainUartSpec>{{0, "/dev/ttyS1"}, {1, "/dev/ttyO2"}, {2, "/dev/ttyS3"}}));
    EXPECT_EQ(debug_text(std::vector<ChainUartSpec>{{1, "/dev/ttyO1"}}),
              "[ChainUartSpec { index: 1, device: \"/dev/ttyO1\" }]");
}

TEST(BbTopology, BringUpValues) {
    struct Case {
        std::uint16_t freq;
        std::uint16_t target;
        bool clamped;
    };
    for (const Case c : {Case{650, 597, true}, Case{350, 400, true}, Case{500, 500, false}, Case{399, 400, true},
                         Case{400, 400, false}, Case{597, 597, false}, Case{598, 597, true}}) {
        SCOPED_TRACE(c.freq);
        brovand::config::BrovandConfig config;
        config.mining.frequency_mhz = c.freq;
        config.thermal.fan_min_pwm = 40;
        config.thermal.fan_max_pwm = 100;
        const BringUpValues v = bring_up_values(config);
        EXPECT_EQ(v.target_freq_mhz, c.target);
        EXPECT_EQ(v.frequency_clamped, c.clamped);
        EXPECT_EQ(v.expected_chips_per_chain, 126u);
        EXPECT_EQ(v.safe_pwm, 30);
    }
    for (std::uint16_t mv : {11940, 15140}) EXPECT_EQ(steady_rail_mv(mv), mv);
    CaptureSubscriber logs;
    for (std::uint16_t mv : {11939, 15141, 0}) EXPECT_EQ(steady_rail_mv(mv), 13700);
    const auto warned = logs.events();
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[1].field("config_mv"), "15141");
    EXPECT_EQ(warned[1].field("fallback_mv"), "13700");
    EXPECT_EQ(warned[1].field("min_mv"), "11940");
    EXPECT_EQ(warned[1].field("max_mv"), "15140");
}

TEST(BbTopology, LinkAndOpenCoreSwitches) {
    {
        EnvOverride enable = EnvOverride::unset("BROVA_AM3_BB_ENABLE_FAST_UART");
        EnvOverride skip("BROVA_AM3_BB_SKIP_FAST_UART", "0");
        EnvOverride baud("BROVA_AM3_BB_MINING_BAUD", "0x2FAF08");
        CaptureSubscriber logs;
        const LinkChoice c = choose_link(3000000);
        EXPECT_TRUE(c.skip_fast_uart);
        EXPECT_EQ(c.mining_baud, 3125000u);
        EXPECT_EQ(c.fast_uart, 0x3011u);
        EXPECT_TRUE(logs.contains(
            "am3-bb: defaulting to 115200 mining; .79 live runs produced parsed nonce frames only when FastUART was "
            "skipped"));
    }
    {
        EnvOverride enable("BROVA_AM3_BB_ENABLE_FAST_UART", "");
        EnvOverride skip = EnvOverride::unset("BROVA_AM3_BB_SKIP_FAST_UART");
        EXPECT_FALSE(choose_link(3000000).skip_fast_uart);
        EnvOverride skip_too("BROVA_AM3_BB_SKIP_FAST_UART", "0");  // present counts, whatever its value
        EXPECT_TRUE(choose_link(3000000).skip_fast_uart);
    }
    struct Case {
        std::optional<std::string> mv;
        std::uint16_t want;
    };
    for (const Case& c : {Case{"20000", 15140}, Case{"9000", 11940}, Case{"0x3A98", 15000}, Case{"abc", 14920},
                          Case{std::nullopt, 14920}}) {
        SCOPED_TRACE(c.mv.value_or("<unset>"));
        auto env = c.mv ? EnvOverride("BROVA_AM3_BB_OPEN_CORE_MV", *c.mv) : EnvOverride::unset("BROVA_AM3_BB_OPEN_CORE_MV");
        EXPECT_EQ(open_core_stage().mv, c.want);
    }
}

TEST(BbIdentity, EepromImagesBecomeProbes) {
    using brovand::modes::classify_hashboard_eeprom;
    using Err = brovand::runtime::hardware_info::SysfsEepromError;
    using Image = std::expected<std::vector<std::uint8_t>, Err>;
    EXPECT_TRUE(std::holds_alternative<eg::Identified>(classify_hashboard_eeprom(0, Image{{0x04, 0x11, 0x20}})));
    const auto b56902 = std::get<eg::Identified>(classify_hashboard_eeprom(1, Image{{0x05, 0x11, 0x00}}));
    EXPECT_EQ(b56902.sku, brovand_hal::eeprom::HashboardSku(brovand_hal::eeprom::HashboardSku::Kind::Bhb56902));
    EXPECT_EQ(b56902.chain, 1);
    const auto odd = std::get<eg::MalformedPreamble>(classify_hashboard_eeprom(2, Image{{0x12, 0x34}}));
    EXPECT_EQ(odd.evidence, (std::array<std::uint8_t, 2>{0x12, 0x34}));
    EXPECT_TRUE(std::holds_alternative<eg::BlankEeprom>(classify_hashboard_eeprom(0, Image{std::vector<std::uint8_t>(64, 0xFF)})));
    EXPECT_TRUE(std::holds_alternative<eg::BlankEeprom>(classify_hashboard_eeprom(0, Image{std::vector<std::uint8_t>(64, 0x00)})));
    EXPECT_TRUE(std::holds_alternative<eg::EepromUnreadable>(classify_hashboard_eeprom(0, Image{{0x04}})));
    EXPECT_TRUE(std::holds_alternative<eg::EepromReadinessTimeout>(
        classify_hashboard_eeprom(0, std::unexpected(Err{0, Err::Kind::DeadlinePassed}))));
}

// The BeagleBone and serial logs write a probe's numbers in decimal, the
// hybrid's in hex; both come from the one text.
TEST(BbIdentity, ProbeTextsWriteTheirNumbersInTheChosenBase) {
    using brovand::modes::ProbeNumbers;
    const eg::Identified known{brovand_hal::eeprom::HashboardSku(brovand_hal::eeprom::HashboardSku::Kind::Bhb42601), 1,
                               0x1104};
    const std::string sku(eg::sku_text(known.sku));
    struct Case {
        eg::EnergizeProbe probe;
        std::string decimal;
        std::string hex;
    };
    const Case cases[] = {
        {known, "Identified { sku: " + sku + ", chain: 1, board_signature: 4356 }",
         "Identified { sku: " + sku + ", chain: 1, board_signature: 0x1104 }"},
        {eg::MalformedPreamble{{0x0A, 0xFE}, 2}, "MalformedPreamble { evidence: [10, 254], chain: 2 }",
         "MalformedPreamble { evidence: [0x0A, 0xFE], chain: 2 }"},
        {eg::BlankEeprom{0}, "BlankEeprom { chain: 0 }", "BlankEeprom { chain: 0 }"},
        {eg::EepromReadinessTimeout{3}, "EepromReadinessTimeout { chain: 3 }", "EepromReadinessTimeout { chain: 3 }"},
        {eg::EepromUnreadable{4}, "EepromUnreadable { chain: 4 }", "EepromUnreadable { chain: 4 }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(brovand::modes::probe_text(c.probe, ProbeNumbers::Decimal), c.decimal);
        EXPECT_EQ(brovand::modes::probe_text(c.probe, ProbeNumbers::Hex), c.hex);
    }
    EXPECT_EQ(brovand::modes::probes_text(std::vector<eg::EnergizeProbe>{eg::BlankEeprom{0}, eg::EepromUnreadable{1}},
                                         ProbeNumbers::Decimal),
              "[BlankEeprom { chain: 0 }, EepromUnreadable { chain: 1 }]");
}

TEST(BbIdentity, GateRefusesUnlessDegradedHardwareIsAccepted) {
    brovand_common::sim::TempRoot tmp;
    brovand_hal::HwEnv env;
    env.root = tmp.root();
    env.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    tmp.write("/sys/bus/i2c/devices/0-0050/eeprom", std::string("\x04\x11\x20\x21", 4));
    tmp.write("/sys/bus/i2c/devices/0-0051/eeprom", std::string("\x99\x98\x20\x21", 4));
    EnvOverride strict("BROVA_AM2_STRICT_SKU_REFUSE", "TRUE");
    {
        EnvOverride degraded = EnvOverride::unset("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE");
        CaptureSubscriber logs;
        auto refused = run_energize_gate(env, 2);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("am3-bb hashboard-SKU energize gate refused: "));
        EXPECT_EQ(logs.events().back().level, brovand_common::log::Level::Error);
    }
    EnvOverride degraded("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE", "1");
    EXPECT_TRUE(run_energize_gate(env, 2));
}

}  // namespace
}  // namespace brovand::am3_bb_mining

// BM1366 chains on the serial path: the PLL search and the rambo-mode
// tolerance, the bring-up against the simulated chain on a pty with and
// without the lab's experimental file, the search over candidate ports, and
// a whole bring-up of a board with three dsPIC33s through to its release.
#include <brovand/modes/serial/bm1366_chain.hpp>
#include <brovand/modes/serial/bringup.hpp>
#include "serial_rig.hpp"

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

// The path is absolute, but the tests write it through their temporary root, so the host's own
// file is never touched.
constexpr std::string_view LAB_FILE = "/etc/brovand-experimental.toml";

TEST(SerialBm1366Chain, PllSearchAndRamboTolerance) {
    struct Pll {
        std::uint16_t mhz;
        std::uint32_t word;
        std::uint16_t actual;
    };
    // Each target here can be hit exactly, so the actual frequency equals the requested one. The
    // words for 500, 485 and 525 MHz come back in the bring-up tests below as the value the chips
    // must have received.
    const Pll plls[] = {{500, 0x40A00211, 500}, {525, 0x40A80211, 525}, {485, 0x50C20240, 485}, {400, 0x40A00240, 400}};
    for (const Pll& c : plls) {
        SCOPED_TRACE(c.mhz);
        EXPECT_EQ(bm1366_pll_for_mhz(c.mhz), (Bm1368Pll{c.word, c.actual}));
    }
    struct Tolerance {
        std::uint8_t n;
        std::uint8_t rambo;
        std::size_t min_required;
    };
    // The minimum is the chip count less the tolerance, but never below one: 108 with 3 gives 105,
    // while 108 with 108 would give 0 and is raised to 1. A tolerance of 200 exceeds the count,
    // and the subtraction must not wrap around. Because of the floor, a chain where nothing
    // answers fails under every tolerance.
    const Tolerance tolerances[] = {{108, 0, 108}, {108, 3, 105}, {108, 200, 1}, {108, 108, 1}, {0, 0, 1}, {1, 0, 1}};
    for (const Tolerance& c : tolerances) {
        // The casts make the trace print numbers; a std::uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << int(c.n) << "/" << int(c.rambo));
        EXPECT_EQ(bm1366_min_required(c.n, c.rambo), c.min_required);
    }
}

// A BM1366 chain at the far end of a pty at /dev/ttyS2, the lab file under
// the rig's root.
struct Bm1366Rig {
    brovand_common::sim::TempRoot tmp;
    // Both variables are unset for the life of the rig, so settings in the developer's shell
    // cannot change which UART path or lab file the bring-up uses.
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride lab_path = EnvOverride::unset("BROVAND_EXPERIMENTAL_TOML");
    brovand_hal::HwEnv env;
    // The peer is created inside the temporary root, so tmp has to be declared before it. Members
    // are initialised in declaration order and destroyed in reverse, which keeps the directory in
    // place until the peer is gone.
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    std::shared_ptr<brovand_asic::sim::ChainModel> model;

    explicit Bm1366Rig(std::size_t chips) {
        env.root = tmp.root();
        env.clock = std::make_shared<test::PumpingClock>(peer.get());
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        auto config = brovand_asic::sim::ChainModelConfig::family(0x1366, chips);
        // Chips begin without an address of their own and read as address 0 until the bring-up
        // numbers them. The failing cases below rely on this to show that addressing never began.
        config.start_unaddressed = true;
        model = brovand_asic::sim::ChainModel::attach_pty(*peer, config);
    }
};

// A full chain with no lab file: the test follows the bring-up from the open link through
// addressing and register setup to the PLL, then checks the log lines that mark its stages.
TEST(SimSerialChain, Bm1366InitAddressesConfiguresAndClocksTheChain) {
    Bm1366Rig rig(110);
    CaptureSubscriber logs;
    auto link = init_bm1366_chain(rig.env, "/dev/ttyS2", 110, 485);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->baud(), 115200U);
    EXPECT_EQ((*link)->response_len(), 9U);
    EXPECT_EQ(rig.model->address(0), 0);
    // Addresses go up in steps of two, so the last of 110 chips sits at 109 * 2 = 218, which still
    // fits in the one address byte.
    EXPECT_EQ(rig.model->address(109), 218);
    // The history holds a single entry, so the chip goes to the word for 485 MHz in one write,
    // with no intermediate steps on the way up.
    EXPECT_EQ(rig.model->pll_history(50), std::vector<std::uint32_t>{0x50C20240U});
    EXPECT_EQ(rig.model->reg(0, 0x10), 0x0000151CU);
    EXPECT_EQ(rig.model->reg(7, 0x3C), 0x800082AAU);
    EXPECT_EQ(rig.model->reg(7, 0x18), 0xF000C100U);
    EXPECT_EQ(rig.model->reg(7, 0xA4), 0x9000FFFFU);
    // The single-chip write goes to the chip at address 0 only.
    EXPECT_EQ(rig.model->reg(0, 0x2C), 0x007C0003U);
    // The register read yields an optional, so this passes whether chip 1 holds another value or
    // has never had this register written.
    EXPECT_NE(rig.model->reg(1, 0x2C), std::optional<std::uint32_t>(0x007C0003U));
    // Every frame the bring-up sent must have been well formed in the eyes of the simulated far
    // end.
    EXPECT_EQ(rig.peer->bad_frames(), 0);
    EXPECT_TRUE(logs.contains("no experimental config (expected on production images)"));
    EXPECT_TRUE(logs.contains("=== BM1366 ASIC INIT (experimental, 110 chips, 485 MHz target, rambo_max=0) ==="));
    EXPECT_TRUE(logs.contains("Hot-start baud reset: trying common baud rates (fast=3000000)"));
    EXPECT_TRUE(logs.contains("=== BM1366 INIT COMPLETE — 110 chips at 485 MHz, 115200 baud ==="));
    EXPECT_FALSE(logs.contains("BM1366 partial chain enumeration — proceeding under rambo_mode tolerance"));
}

// Each case sets a chain length, a number of silent chips and a lab file, then checks whether the
// first chip count lets the bring-up go on. Failing rows carry the whole error text, which spells
// out the tolerance and minimum that were applied.
TEST(SimSerialChain, Bm1366FirstCountFollowsTheLabFilesTolerance) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::size_t chips;
        std::size_t missing;
        std::optional<std::string> error;  // none: the bring-up succeeds
        bool partial_warning;
        // Register 0x10 expected on chip 0 after success. The value depends on the configured
        // chain length: 108 chips give 0x151C and 99 give 0x115A. Rows that fail hold 0 here,
        // which is never compared.
        std::uint32_t hash_counting;
    };
    // The rows sit on both sides of the limit. With a tolerance of 3 the minimum is 108 - 3 = 105,
    // so 105 answering chips pass and 104 fail. The value 300 does not parse, so the tolerance
    // falls back to 0 and 99 of 100 is too few. An unknown key is no parse failure and leaves the
    // defaults in force.
    const Case cases[] = {
        {"all answer, no file", std::nullopt, 108, 0, std::nullopt, false, 0x151C},
        {"one short, no file", std::nullopt, 108, 1,
         "Only 107 of 108 BM1366 ASICs responded to GetAddress on /dev/ttyS2 (rambo_max=0 → min_required=108); chain "
         "looks dead",
         false, 0},
        {"three short within 3", "rambo_mode_max_bad_responses = 3\n", 108, 3, std::nullopt, true, 0x151C},
        {"four short beyond 3", "rambo_mode_max_bad_responses = 3\n", 108, 4,
         "Only 104 of 108 BM1366 ASICs responded to GetAddress on /dev/ttyS2 (rambo_max=3 → min_required=105); chain "
         "looks dead",
         false, 0},
        {"one left of 108 under 200", "rambo_mode_max_bad_responses = 200\n", 108, 107, std::nullopt, true, 0x151C},
        {"value out of range reads as 0", "rambo_mode_max_bad_responses = 300\n", 100, 1,
         "Only 99 of 100 BM1366 ASICs responded to GetAddress on /dev/ttyS2 (rambo_max=0 → min_required=100); chain "
         "looks dead",
         false, 0},
        {"unknown key only", "future_knob = true\n", 99, 0, std::nullopt, false, 0x115A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bm1366Rig rig(c.chips);
        // The file has to exist before the bring-up starts, since that call reads it. A row
        // without a file leaves the path absent, which is a different case from an empty file.
        if (c.file) rig.tmp.write(LAB_FILE, *c.file);
        // Chips are silenced from the far end inwards, so chip 0 still answers even with 107 of
        // 108 missing, and the checks on chip 0 below remain meaningful.
        for (std::size_t i = 0; i < c.missing; ++i) rig.model->set_missing(c.chips - 1 - i);
        CaptureSubscriber logs;
        auto link = init_bm1366_chain(rig.env, "/dev/ttyS2", static_cast<std::uint8_t>(c.chips), 500);
        if (c.error) {
            ASSERT_FALSE(link.has_value());
            EXPECT_EQ(link.error().display_chain(), *c.error);
            // Nothing after the first count reached the chips.
            EXPECT_EQ(rig.model->address(1), 0);
            EXPECT_TRUE(rig.model->pll_history(0).empty());
        } else {
            ASSERT_TRUE(link.has_value()) << link.error().display_chain();
            EXPECT_EQ(rig.model->reg(0, 0x10), c.hash_counting);
            EXPECT_EQ(rig.model->pll_history(0), std::vector<std::uint32_t>{0x40A00211U});
        }
        const auto partial = logs.with_message("BM1366 partial chain enumeration — proceeding under rambo_mode tolerance");
        // The warning belongs to a chain that is short yet accepted. A full chain and a refused
        // one must both leave it out.
        ASSERT_EQ(partial.size(), c.partial_warning ? 1U : 0U);
        if (c.partial_warning) {
            EXPECT_EQ(partial[0].field("got"), std::to_string(c.chips - c.missing));
            EXPECT_EQ(partial[0].field("expected"), std::to_string(c.chips));
        }
        // Only the row with 300 may report a parse failure; the row with the unknown key must stay
        // quiet.
        EXPECT_EQ(logs.contains("experimental toml parse failed; using defaults"),
                  c.file && c.file->find("300") != std::string::npos);
    }
}

TEST(SimSerialChain, Bm1366SearchReadsTheLabFileAtEveryPortAndKeepsTheFirstChainUp) {
    Bm1366Rig rig(110);
    rig.tmp.write(LAB_FILE, "rambo_mode_max_bad_responses = 1\n");
    CaptureSubscriber logs;
    // Configured /dev/ttyS3 and the first fallback /dev/ttyS1 have nothing
    // behind them; the chain is on /dev/ttyS2.
    auto link = bm1366_port_search(rig.env, "/dev/ttyS3", 110, 500);
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    EXPECT_EQ((*link)->device_path(), "/dev/ttyS2");
    const auto tried = logs.with_message("BM1366 init/GetAddress failed on port — trying next");
    // The configured port is tried first and the fallbacks after it, each failure leaving one
    // line, so the order of these two entries is the search order.
    ASSERT_EQ(tried.size(), 2U);
    EXPECT_EQ(tried[0].field("port"), "/dev/ttyS3");
    EXPECT_EQ(tried[1].field("port"), "/dev/ttyS1");
    EXPECT_TRUE(tried[0].field("error")->starts_with("Failed to open serial port at 115200: "));
    EXPECT_TRUE(logs.contains("Phase 2: BM1366 ASIC init on /dev/ttyS1"));
    EXPECT_TRUE(logs.contains("BM1366 init SUCCESS on /dev/ttyS2"));
    EXPECT_FALSE(logs.contains("Phase 2: BM1366 ASIC init on /dev/ttyS4"));
    // One load for each of the three ports tried, including the two that could not be opened. The
    // file is therefore read anew per attempt, before the open.
    EXPECT_EQ(logs.with_message("Loaded experimental config").size(), 3U);

    // With every chip silent the port still opens, so the second search fails on the chip count
    // instead of on the open. Clearing the log keeps the first search out of the counts below.
    for (std::size_t i = 0; i < 110; ++i) rig.model->set_missing(i);
    logs.clear();
    auto none = bm1366_port_search(rig.env, "/dev/ttyS2", 110, 500);
    ASSERT_FALSE(none.has_value());
    // The final error stands alone and does not carry the reason from any port; those reasons are
    // found only in the per-port log lines.
    EXPECT_EQ(none.error().display_chain(), "BM1366 init failed on all serial ports");
    const auto failed = logs.with_message("BM1366 init/GetAddress failed on port — trying next");
    ASSERT_EQ(failed.size(), 4U);
    // The lab file is still in place, so the minimum is 110 - 1 = 109.
    EXPECT_EQ(*failed[0].field("error"),
              "Only 0 of 110 BM1366 ASICs responded to GetAddress on /dev/ttyS2 (rambo_max=1 → min_required=109); "
              "chain looks dead");
    EXPECT_FALSE(logs.contains("BM1366 init SUCCESS on /dev/ttyS2"));
}

// An S19 XP class board: three dsPIC33s on bus 0 behind the run's I2C
// service, the BM1366 chain on /dev/ttyS2 while the configuration names
// /dev/ttyS1, and a lab file that tolerates one missing chip.
TEST(SimSerialUnit, Bm1366BoardPowersThreeDspicsFindsItsPortAndTearsDown) {
    brovand_common::sim::TempRoot tmp;
    auto peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    // The bus, the adapter, the controllers and the environment all share this one clock, so a
    // wait in the bring-up moves time for all of them alike.
    auto clock = std::make_shared<test::PumpingClock>(peer.get());
    auto sysfs = brovand_hal::sim::FakeSysfs::create(tmp);
    auto bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    auto adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    adapter->add_bus(0, bus0);
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride detect = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride strict = EnvOverride::unset("BROVA_AM2_STRICT_SKU_REFUSE");
    EnvOverride lab_path = EnvOverride::unset("BROVAND_EXPERIMENTAL_TOML");
    brovand_hal::HwEnv env;
    env.root = sysfs->root();
    env.clock = clock;
    env.i2c = adapter;
    env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    auto chain_config = brovand_asic::sim::ChainModelConfig::family(0x1366, 110);
    chain_config.start_unaddressed = true;
    auto chain = brovand_asic::sim::ChainModel::attach_pty(*peer, chain_config);
    // The last chip is silent. Without the tolerance of 1 in the lab file the first count of 109
    // would end the bring-up.
    chain->set_missing(109);
    tmp.write(LAB_FILE, "rambo_mode_max_bad_responses = 1\n");
    // The length is given because the bytes contain zeros, at which a plain C string would end
    // after two characters.
    tmp.write("/sys/bus/i2c/devices/1-0051/eeprom", std::string("\x04\x11\x00\x00", 4));
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> dspics;
    for (std::uint16_t addr = 0x20; addr <= 0x22; ++addr) {
        // The test keeps its own pointer to each controller besides the one on the bus, so it can
        // still ask for the rail state after the run has been released.
        dspics.push_back(std::make_shared<brovand_asic::sim::SimDspic33>(clock, 0x89));
        bus0->attach(addr, dspics.back());
    }
    brovand::config::BrovandConfig config;
    config.mining.serial_chip_count = 110;
    config.mining.serial_device = "/dev/ttyS1";
    config.mining.frequency_mhz = 525;
    CaptureSubscriber logs;
    {
        // The state lives in this inner block because its destruction is the teardown under test.
        // Rails are checked as on inside the block and as off right after it, with no explicit
        // teardown call in between.
        SerialRunState state(env, config, brovand_common::sync::CancellationToken{});
        auto up = bring_up(state);
        ASSERT_TRUE(up.has_value()) << up.error().display_chain();
        // The test sets only a chip count, a device and a frequency, so the chip family must have
        // been worked out by the bring-up itself.
        EXPECT_TRUE(state.selection.is_bm1366);
        EXPECT_TRUE(state.chain_ready);
        ASSERT_TRUE(state.chain);
        EXPECT_EQ(state.chain->device_path(), "/dev/ttyS2");
        EXPECT_EQ(state.chain->baud(), 115200U);
        EXPECT_EQ(state.chain->response_len(), 9U);
        for (const auto& d : dspics) EXPECT_TRUE(d->rail_on());
        EXPECT_EQ(chain->pll_history(3), std::vector<std::uint32_t>{0x40A80211U});
        // The heartbeat is the only thread running once the bring-up is done.
        EXPECT_EQ(state.threads.names(), std::vector<std::string>{"s19j-pic-hb"});
    }
    for (const auto& d : dspics) EXPECT_FALSE(d->rail_on());
    EXPECT_TRUE(logs.contains("=== BM1366 SERIAL MINING (experimental, 110 chips) ==="));
    // No voltage is configured by the test, and the default is outside the range for this family.
    // The profile's 12800 mV is used in its place, which the three lines below show as 12.80V.
    const auto voltage = logs.with_message("Serial BM1366 cold boot received out-of-range voltage — using profile default");
    ASSERT_EQ(voltage.size(), 1U);
    EXPECT_EQ(voltage[0].field("profile_mv"), "12800");
    for (const char* line : {"dsPIC 0x20: voltage 12.80V, DC-DC enabled", "dsPIC 0x21: voltage 12.80V, DC-DC enabled",
                             "dsPIC 0x22: voltage 12.80V, DC-DC enabled"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_TRUE(logs.contains("Waiting 21s for BM1366 ASIC boot (DC-DC ramp + power-on-reset)..."));
    EXPECT_TRUE(logs.contains("Phase 2: BM1366 ASIC init on /dev/ttyS1"));
    EXPECT_TRUE(logs.contains("BM1366 init SUCCESS on /dev/ttyS2"));
    EXPECT_EQ(logs.with_message("BM1366 partial chain enumeration — proceeding under rambo_mode tolerance").size(), 1U);
    const auto off = logs.with_message("serial am2 dsPIC voltage disabled during teardown (cut-hash-before-noise)");
    // One switch-off per controller, in ascending address order.
    ASSERT_EQ(off.size(), 3U);
    EXPECT_EQ(off[0].field("addr"), "0x20");
    EXPECT_EQ(off[2].field("addr"), "0x22");
}

}  // namespace
}  // namespace brovand::serial_mining

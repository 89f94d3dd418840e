#include <brovand_hal/platform/board_targets.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

namespace brovand_hal::platform::beaglebone {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

std::string fixture(const std::string& name) {
    std::ifstream in(brovand_common::sim::test_data_path("board_targets/" + name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BoardTargetsTest, BuiltInRecordIsThatOfAnEmptyFile) {
    auto parsed = parse_board_targets("");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, BoardTargets{});

    const BoardTargets b;
    EXPECT_FALSE(b.platform);
    EXPECT_EQ(b.gpio.board_enable, 59u);
    EXPECT_TRUE(b.gpio.board_enable_active_high());
    EXPECT_EQ(b.gpio.asic_rst, (std::vector<std::uint32_t>{49, 60, 27, 22}));
    EXPECT_EQ(b.gpio.fan_tach, (std::vector<std::uint32_t>{7, 20, 110, 112}));
    ASSERT_EQ(b.uart.chains.size(), 3u);
    EXPECT_EQ(b.uart.chains[2].device, "/dev/ttyS4");
    EXPECT_EQ(b.uart.chains[2].index, 2);
    EXPECT_FALSE(b.uart.chains[0].base_addr);
    EXPECT_EQ(b.i2c.psu_kind, "apw12-uart-tunnel");
    EXPECT_EQ(b.cold_boot.asic_rst_retry_chain, std::optional<std::uint8_t>(1));
    EXPECT_EQ(b.cold_boot.gpio59_settle_ms, 3000u);
}

TEST(BoardTargetsTest, FullFixtureInEveryAcceptedForm) {
    auto parsed = parse_board_targets(fixture("am3-bb-s19jpro.toml"));
    ASSERT_TRUE(parsed) << parsed.error();
    const BoardTargets& t = *parsed;
    ASSERT_TRUE(t.platform);
    EXPECT_EQ(t.platform->io_board, std::optional<std::string>("S19J_IO_V2_0"));
    EXPECT_EQ(t.platform->voltage_controller, std::optional<std::string>("dspic33ep-fw89"));
    EXPECT_EQ(t.gpio.board_enable, 60u);
    EXPECT_FALSE(t.gpio.board_enable_active_high());  // "  LOW "
    EXPECT_EQ(t.gpio.asic_rst, (std::vector<std::uint32_t>{49, 60, 27}));
    EXPECT_EQ(t.gpio.led, (std::vector<std::uint32_t>{23}));
    EXPECT_EQ(t.uart.chain_count, 2);
    EXPECT_EQ(t.uart.mining_baud, 1500000u);
    ASSERT_EQ(t.uart.chains.size(), 2u);
    EXPECT_EQ(t.uart.chains[0], (BoardTargetUartChain{0, "/dev/ttyS1", 0x48022000, 3000000}));
    EXPECT_EQ(t.uart.chains[1], (BoardTargetUartChain{1, "/dev/ttyS2", std::nullopt, 48000000}));
    EXPECT_EQ(t.i2c.eeprom_addrs, (std::vector<std::uint8_t>{0x50, 0x51}));
    EXPECT_FALSE(t.i2c.eeprom_write_deny);
    EXPECT_EQ(t.i2c.psu_addr, 0x11);
    EXPECT_EQ(t.cold_boot.gpio59_settle_ms, 2500u);
    EXPECT_EQ(t.cold_boot.asic_rst_retry_chain, std::optional<std::uint8_t>(0));
    EXPECT_EQ(t.cold_boot.asic_rst_retry_pulses, 3);
    EXPECT_EQ(t.cold_boot.fan_max_pwm, 40);
    // Keys the file leaves out keep their built-in values.
    EXPECT_EQ(t.cold_boot.asic_rst_settle_ms, 1100u);
    EXPECT_TRUE(t.cold_boot.run_miscctrl_triple_write);
}

TEST(BoardTargetsTest, AcceptedDocuments) {
    struct Case {
        const char* name;
        const char* toml;
        void (*check)(const BoardTargets&);
    };
    const Case cases[] = {
        {"only a gpio section", "[gpio]\nboard_enable = 60\n",
         [](const BoardTargets& t) {
             BoardTargets want;
             want.gpio.board_enable = 60;
             EXPECT_EQ(t, want);
         }},
        {"an empty chain list stays empty", "[uart]\nchains = []\n",
         [](const BoardTargets& t) {
             EXPECT_TRUE(t.uart.chains.empty());
             EXPECT_EQ(t.uart.chain_count, 3);
         }},
        {"inline chain tables, hex base_addr, default baud",
         "[uart]\nchains = [{ index = 3, device = \"/dev/ttyS5\", base_addr = 0x481A_6000 }]\n",
         [](const BoardTargets& t) {
             ASSERT_EQ(t.uart.chains.size(), 1u);
             EXPECT_EQ(t.uart.chains[0], (BoardTargetUartChain{3, "/dev/ttyS5", 0x481A6000, 3000000}));
         }},
        {"positional chain entry with two elements", "[uart]\nchains = [[1, \"/dev/ttyS2\"]]\n",
         [](const BoardTargets& t) {
             ASSERT_EQ(t.uart.chains.size(), 1u);
             EXPECT_EQ(t.uart.chains[0], (BoardTargetUartChain{1, "/dev/ttyS2", std::nullopt, 3000000}));
         }},
        {"positional section, extra elements ignored", "gpio = [61, \"low\", [1], [2], [3], [4], \"extra\"]\n",
         [](const BoardTargets& t) {
             EXPECT_EQ(t.gpio.board_enable, 61u);
             EXPECT_FALSE(t.gpio.board_enable_active_high());
             EXPECT_EQ(t.gpio.led, (std::vector<std::uint32_t>{4}));
         }},
        {"misspelt and unknown keys are skipped",
         "top = [1, \"x\", { a = 1 }]\n[gpio]\nboard_enabled = 60\n[other]\nx = 1\n",
         [](const BoardTargets& t) { EXPECT_EQ(t, BoardTargets{}); }},
        {"an empty platform section is present with every key absent", "[platform]\n",
         [](const BoardTargets& t) {
             ASSERT_TRUE(t.platform);
             EXPECT_EQ(*t.platform, BoardTargetPlatformSection{});
         }},
        {"an empty text differs from an absent one", "[platform]\nsoc = \"\"\n",
         [](const BoardTargets& t) {
             ASSERT_TRUE(t.platform);
             EXPECT_EQ(t.platform->soc, std::optional<std::string>(""));
             EXPECT_FALSE(t.platform->cpu);
         }},
        {"the largest u64 and an octal and binary integer",
         "[cold_boot]\ngpio59_settle_ms = 9223372036854775807\nasic_rst_stagger_ms = 0o17\nfan_boot_pwm = 0b101\n",
         [](const BoardTargets& t) {
             EXPECT_EQ(t.cold_boot.gpio59_settle_ms, 9223372036854775807u);
             EXPECT_EQ(t.cold_boot.asic_rst_stagger_ms, 15u);
             EXPECT_EQ(t.cold_boot.fan_boot_pwm, 5);
         }},
        {"active level: anything but low is high", "[gpio]\nboard_enable_active = \"lower\"\n",
         [](const BoardTargets& t) { EXPECT_TRUE(t.gpio.board_enable_active_high()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_board_targets(c.toml);
        ASSERT_TRUE(parsed) << parsed.error();
        c.check(*parsed);
    }
}

TEST(BoardTargetsTest, MalformedDocumentsNameTheReason) {
    struct Case {
        const char* name;
        const char* toml;
        const char* reason;  // last line of the report
    };
    const Case cases[] = {
        {"chain without device", "[[uart.chains]]\nindex = 0\n", "missing field `device`"},
        {"chain without index", "[[uart.chains]]\ndevice = \"/dev/ttyS1\"\n", "missing field `index`"},
        {"positional chain too short", "[uart]\nchains = [[0]]\n",
         "invalid length 1, expected struct BoardTargetUartChain with 4 elements"},
        {"u8 out of range", "[uart]\nchain_count = 256\n", "invalid value: integer `256`, expected u8"},
        {"negative u8", "[i2c]\npsu_addr = -1\n", "invalid value: integer `-1`, expected u8"},
        {"negative u64", "[cold_boot]\nasic_rst_settle_ms = -1\n", "invalid value: integer `-1`, expected u64"},
        {"bool given as string", "[i2c]\neeprom_write_deny = \"true\"\n",
         "invalid type: string \"true\", expected a boolean"},
        {"integer given as float", "[gpio]\nboard_enable = 59.0\n",
         "invalid type: floating point `59.0`, expected u32"},
        {"section given as string", "gpio = \"x\"\n",
         "invalid type: string \"x\", expected struct BoardTargetGpioSection"},
        {"section given as number", "cold_boot = 5\n",
         "invalid type: integer `5`, expected struct BoardTargetColdBootSection"},
        {"list element of the wrong type", "[gpio]\nasic_rst = [49, \"60\"]\n",
         "invalid type: string \"60\", expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_board_targets(c.toml);
        ASSERT_FALSE(parsed);
        const std::string& e = parsed.error();
        EXPECT_TRUE(e.starts_with("board-target TOML parse error: TOML parse error at line ")) << e;
        EXPECT_NE(e.find(std::string(c.reason) + "\n"), std::string::npos) << e;
    }
}

TEST(BoardTargetsTest, SyntaxErrorsAreMalformed) {
    const char* docs[] = {
        "[uart]\nchain_count = 2\n[uart]\nmining_baud = 1\n",  // table header twice
        "[gpio]\nboard_enable = 1\nboard_enable = 2\n",        // key twice
        "[gpio\n",
        "gpio = \n",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        auto parsed = parse_board_targets(doc);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with("board-target TOML parse error: TOML parse error at line "))
            << parsed.error();
    }
}

TEST(BoardTargetsTest, LoadLocatesTheDescriptionByTargetName) {
    struct Case {
        const char* name;
        std::optional<const char*> name_file;
        const char* path;
    };
    const Case cases[] = {
        {"no name file", std::nullopt, "/etc/brovaos/board_targets/am3-bb-s19jpro.toml"},
        {"blank name file", " \n\t", "/etc/brovaos/board_targets/am3-bb-s19jpro.toml"},
        {"name with line end", "am3-bb-s19jpro\n", "/etc/brovaos/board_targets/am3-bb-s19jpro.toml"},
        {"other name, case kept", "  AM3-BB-Custom \n", "/etc/brovaos/board_targets/AM3-BB-Custom.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.name_file) root.write("/etc/brovaos/board_target", *c.name_file);
        const LoadedBoardTargets loaded = load_board_targets(root.root());
        EXPECT_EQ(loaded.path, c.path);
        EXPECT_EQ(loaded.board_target, std::string(c.path).substr(27, std::string(c.path).size() - 27 - 5));
        ASSERT_TRUE(std::holds_alternative<BoardTargetsAbsent>(loaded.outcome));
        EXPECT_EQ(std::get<BoardTargetsAbsent>(loaded.outcome).reason, "No such file or directory (os error 2)");
        EXPECT_EQ(loaded.targets, BoardTargets{});
    }
}

TEST(BoardTargetsTest, EachOutcomeIsLoggedOnceAndOnlyLoadedUsesTheFile) {
    TempRoot root;
    CaptureSubscriber capture;
    const std::string path = "/etc/brovaos/board_targets/am3-bb-s19jpro.toml";

    auto absent = load_board_targets(root.root());
    log_board_targets_outcome(absent);

    root.write(path, "");
    auto empty = load_board_targets(root.root());
    ASSERT_TRUE(std::holds_alternative<BoardTargetsLoaded>(empty.outcome));
    EXPECT_EQ(empty.targets, BoardTargets{});

    root.write(path, "[gpio]\nboard_enable = 60\n[uart]\nchain_count = 256\n");
    auto malformed = load_board_targets(root.root());
    ASSERT_TRUE(std::holds_alternative<BoardTargetsMalformed>(malformed.outcome));
    EXPECT_EQ(malformed.targets, BoardTargets{});  // no partial record
    log_board_targets_outcome(malformed);

    root.write(path, fixture("am3-bb-s19jpro.toml"));
    auto loaded = load_board_targets(root.root());
    ASSERT_TRUE(std::holds_alternative<BoardTargetsLoaded>(loaded.outcome));
    EXPECT_EQ(loaded.targets.gpio.board_enable, 60u);
    log_board_targets_outcome(loaded);

    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, brovand_common::log::Level::Debug);
    EXPECT_EQ(events[0].message,
              "BeagleBone: no board-target config (LuxOS / non-BROVA_OS rootfs) — using hardcoded .79 defaults");
    EXPECT_EQ(events[0].field("path"), path);
    EXPECT_EQ(events[0].field("error"), "No such file or directory (os error 2)");
    EXPECT_EQ(events[1].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(events[1].message,
              "BeagleBone: board-target TOML present but malformed — falling back to hardcoded .79 defaults");
    EXPECT_TRUE(events[1].field("error")->starts_with("board-target TOML parse error: TOML parse error at line 4"));
    EXPECT_EQ(events[2].level, brovand_common::log::Level::Info);
    EXPECT_EQ(events[2].message, "BeagleBone: loaded board-target config");
    EXPECT_EQ(events[2].field("board_target"), "am3-bb-s19jpro");
    for (const auto& e : events) EXPECT_EQ(e.target, "brovand_hal::platform::beaglebone");
}

TEST(BoardTargetsTest, TextThatIsNotUtf8IsAbsent) {
    TempRoot root;
    root.write("/etc/brovaos/board_targets/am3-bb-s19jpro.toml", "\xff\xfe");
    auto loaded = load_board_targets(root.root());
    ASSERT_TRUE(std::holds_alternative<BoardTargetsAbsent>(loaded.outcome));
    EXPECT_EQ(std::get<BoardTargetsAbsent>(loaded.outcome).reason, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace brovand_hal::platform::beaglebone

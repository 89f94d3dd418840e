#include <brovand/entry/cli.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand::main {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> argv_of(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "brovand");
    return rest;
}

const char* kind_name(OneShotKind kind) {
    switch (kind) {
        case OneShotKind::SetFan: return "set-fan";
        case OneShotKind::HoldFan: return "hold-fan";
        case OneShotKind::GetFan: return "get-fan";
        case OneShotKind::FanSweep: return "fan-sweep";
        case OneShotKind::SafeOff: return "safe-off";
        case OneShotKind::VerifyBundle: return "verify-bundle";
    }
    return "?";
}

TEST(CommandLine, HelpAndVersionComeBeforeEverythingElse) {
    struct Case {
        std::vector<std::string> args;
        bool help;  // else version
    };
    const std::vector<Case> cases = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--help", "--bogus"}, true},
        {{"--bogus", "-h", "--set-fan", "50"}, true},
        {{"--version", "--help"}, true},
        {{"-V"}, false},
        {{"--version"}, false},
        {{"--get-fan", "-V", "--nope"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Command cmd = parse_command_line(argv_of(c.args));
        const auto* early = std::get_if<EarlyExit>(&cmd);
        ASSERT_NE(early, nullptr);
        EXPECT_EQ(early->status, 0);
        EXPECT_EQ(early->stderr_text, "");
        EXPECT_EQ(early->stdout_text, c.help ? help_text() + "\n" : "brovand 0.9.0\n");
        // The 26 lines of the help, then an empty line.
        if (c.help) {
            EXPECT_THAT(early->stdout_text, ::testing::EndsWith("  |  config: /data/brovand.toml\n\n"));
        }
    }
}

TEST(CommandLine, UnrecognisedFlagsAreRefusedWithTheListAndTheHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {{"--bogus", "-x"}, R"(["--bogus", "-x"])"},
        {{"--bogus", "--set-fan", "50"}, R"(["--bogus"])"},
        {{"--config=/data/brovand.toml"}, R"(["--config=/data/brovand.toml"])"},
        {{"-VV"}, R"(["-VV"])"},
        {{"--Help"}, R"(["--Help"])"},
        {{"--stock-fpga", "--tap-mode", "-q\"\\"}, R"(["-q\"\\"])"},
        // Short flags cannot be combined; the value of a value flag is skipped.
        {{"--dwell-ms", "-5", "-hV"}, R"(["-hV"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Command cmd = parse_command_line(argv_of(c.args));
        const auto* early = std::get_if<EarlyExit>(&cmd);
        ASSERT_NE(early, nullptr);
        EXPECT_EQ(early->status, 2);
        EXPECT_EQ(early->stdout_text, "");
        EXPECT_EQ(early->stderr_text,
                  "brovand: ERROR: unrecognized flag(s) " + c.listed +
                      ". Refusing to start to prevent silent daemonization on a typo'd flag (Wave C strict-reject; "
                      "G-T8-1 closed in Wave B). The canonical flag list:\n\n" +
                      help_text() + "\n");
        EXPECT_THAT(early->stderr_text, ::testing::EndsWith("  |  config: /data/brovand.toml\n\n"));
    }
}

TEST(CommandLine, OneShotsRunInFixedOrderWithTheWordAfterTheirFlag) {
    struct Case {
        std::vector<std::string> args;
        OneShot expected;
    };
    const std::vector<Case> cases = {
        {{"--get-fan", "--set-fan", "40"}, {OneShotKind::SetFan, "40", false, 8000}},
        {{"--set-fan"}, {OneShotKind::SetFan, std::nullopt, false, 8000}},
        // A value that looks like a flag is the value, not refused.
        {{"--set-fan", "--bogus"}, {OneShotKind::SetFan, "--bogus", false, 8000}},
        {{"--set-fan", "5", "--set-fan", "9", "--allow-loud"}, {OneShotKind::SetFan, "5", true, 8000}},
        {{"--safe-off", "--hold-fan", "20", "--stock-fpga"}, {OneShotKind::HoldFan, "20", false, 8000}},
        {{"--verify-bundle", "b.tar", "--get-fan"}, {OneShotKind::GetFan, std::nullopt, false, 8000}},
        {{"--verify-bundle", "--get-fan"}, {OneShotKind::GetFan, std::nullopt, false, 8000}},
        {{"--fan-sweep", "0,10", "--dwell-ms", "100", "--allow-loud"}, {OneShotKind::FanSweep, "0,10", true, 250}},
        {{"--tap-mode", "--safe-off", "--verify-bundle", "x"}, {OneShotKind::SafeOff, "--verify-bundle", false, 8000}},
        {{"--verify-bundle", ""}, {OneShotKind::VerifyBundle, "", false, 8000}},
        {{"--config", "c.toml", "--verify-bundle"}, {OneShotKind::VerifyBundle, std::nullopt, false, 8000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Command cmd = parse_command_line(argv_of(c.args));
        const auto* shot = std::get_if<OneShot>(&cmd);
        ASSERT_NE(shot, nullptr);
        EXPECT_STREQ(kind_name(shot->kind), kind_name(c.expected.kind));
        EXPECT_EQ(shot->value, c.expected.value);
        EXPECT_EQ(shot->allow_loud, c.expected.allow_loud);
        EXPECT_EQ(shot->dwell_ms, c.expected.dwell_ms);
    }
}

TEST(CommandLine, SweepDwellIsReadStrictlyAndClamped) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t dwell;
    };
    const std::vector<Case> cases = {
        {{}, 8000},
        {{"--dwell-ms"}, 8000},
        {{"--dwell-ms", ""}, 8000},
        {{"--dwell-ms", "+"}, 8000},
        {{"--dwell-ms", "-"}, 8000},
        {{"--dwell-ms", "-5"}, 8000},
        {{"--dwell-ms", "fast"}, 8000},
        {{"--dwell-ms", "12ms"}, 8000},
        {{"--dwell-ms", " 500"}, 8000},
        {{"--dwell-ms", "++500"}, 8000},
        {{"--dwell-ms", "18446744073709551616"}, 8000},
        {{"--dwell-ms", "18446744073709551615"}, 60000},
        {{"--dwell-ms", "0"}, 250},
        {{"--dwell-ms", "100"}, 250},
        {{"--dwell-ms", "+500"}, 500},
        {{"--dwell-ms", "00750"}, 750},
        {{"--dwell-ms", "70000"}, 60000},
        {{"--dwell-ms", "+90000"}, 60000},
        {{"--dwell-ms", "300", "--dwell-ms", "900"}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(sweep_dwell_ms(argv_of(c.args)), c.dwell);
    }
}

TEST(CommandLine, DaemonStartCarriesModeFlagsAndConfigPath) {
    struct Case {
        std::vector<std::string> args;
        ModeFlags modes;
        std::optional<std::string> config;
    };
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt},
        {{"mine", "-", ""}, {}, std::nullopt},
        {{"--config"}, {}, std::nullopt},
        {{"--config", "/tmp/a.toml", "--config", "/tmp/b.toml"}, {}, "/tmp/a.toml"},
        {{"--stock-fpga", "--serial-mining"}, {.stock_fpga = true, .serial_mining = true}, std::nullopt},
        {{"--s19j-hybrid", "--am3-bb-mining", "--allow-loud"},
         {.s19j_hybrid_cli = true, .am3_bb_cli = true},
         std::nullopt},
        {{"--tap-mode", "--config", "x.toml", "--stratum-proxy"},
         {.tap_mode = true, .stratum_proxy = true},
         "x.toml"},
        // The value of --config is skipped by the strict check, yet a mode
        // flag is any argument equal to it.
        {{"--config", "--tap-mode"}, {.tap_mode = true}, "--tap-mode"},
        {{"--dwell-ms", "100"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::vector<std::string> args = argv_of(c.args);
        const Command cmd = parse_command_line(args);
        const auto* start = std::get_if<DaemonStart>(&cmd);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->args, args);
        EXPECT_EQ(start->modes, c.modes);
        EXPECT_EQ(start->config_path, c.config);
    }
}

TEST(CommandLine, HelpTextNamesTheHomeCapAndEndsWithTheConfigPath) {
    const std::string help = help_text();
    EXPECT_THAT(help, StartsWith("brovand 0.9.0 \u2014 BROVA_OS"));
    EXPECT_THAT(help,
                HasSubstr("\n\nUSAGE:\n"
                          "  brovand [FLAGS]      (no flag = auto-detect platform, start the mining daemon)\n\n"));
    EXPECT_THAT(help,
                HasSubstr("  --set-fan <0-100>     command fan PWM once (clamped to 30 unless --allow-loud), exit\n"));
    EXPECT_THAT(help,
                HasSubstr("\n                        SIGTERM (clamped to 30 unless --allow-loud). Required on AM2:\n"));
    EXPECT_THAT(help, HasSubstr("\n  --allow-loud          permit --set-fan/--fan-sweep above the 30 home cap "
                                "(explicit override)\n\nBRING-UP MODES (start a daemon):\n"));
    EXPECT_THAT(help, HasSubstr("\n  --stock-fpga          stock-Bitmain FPGA bitstream mode\n\nDocs + recovery: "));
    EXPECT_THAT(help, ::testing::EndsWith("  |  config: /data/brovand.toml\n"));
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 26);
    for (const char* hidden : {"--safe-off", "--verify-bundle", "--config "}) {
        EXPECT_THAT(help, ::testing::Not(HasSubstr(hidden)));
    }
}

TEST(CommandLine, CollectArgsKeepsEveryArgumentInOrder) {
    const char* argv[] = {"/usr/bin/brovand", "--config", "", "x y", nullptr};
    EXPECT_EQ(collect_args(4, argv), (std::vector<std::string>{"/usr/bin/brovand", "--config", "", "x y"}));
    EXPECT_TRUE(collect_args(0, argv).empty());
}

}  // namespace
}  // namespace brovand::main

// The document reader: sections found by exact name, absent sections at their
// defaults, the three optional sections, the ignored `home` key, and the first
// fault ending the read with its report.

#include <brovand/config/config.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brovand::config {
namespace {

BrovandConfig read_ok(std::string_view text) {
    auto cfg = parse_toml(text);
    EXPECT_TRUE(cfg.has_value()) << (cfg ? std::string() : cfg.error().report);
    return cfg ? std::move(*cfg) : BrovandConfig{};
}

ConfigReadError read_err(std::string_view text) {
    auto cfg = parse_toml(text);
    EXPECT_FALSE(cfg.has_value()) << text;
    return cfg ? ConfigReadError{} : std::move(cfg.error());
}

constexpr std::string_view ROOT_KEYS =
    "one of `general`, `logging`, `pool`, `mining`, `power`, `thermal`, `api`, `network_block`, `donation`, "
    "`mqtt`, `watchdog`, `hash_on_disconnect`, `mode`, `heater`, `autotuner`, `autotune`, `led`, `sv2`, "
    "`job_declaration`, `webhook`, `psu`, `hashboard`, `stratum_proxy`, `bridge`";

TEST(ConfigRoot, EmptyOrCommentOnlyTextIsTheDefaultConfiguration) {
    for (std::string_view text : {"", "# nothing here\n\n   # still nothing\n"}) {
        const BrovandConfig cfg = read_ok(text);
        EXPECT_TRUE(cfg == BrovandConfig{});
        EXPECT_FALSE(cfg.heater || cfg.webhook || cfg.stratum_proxy);
    }
}

// Every non-optional section: written empty, as an empty array, or left out,
// the result is the same record.
TEST(ConfigRoot, EmptySectionsEqualAbsentOnes) {
    const char* sections[] = {"general", "logging",  "pool",     "mining", "power", "thermal",
                              "api",     "network_block", "donation", "mqtt",  "watchdog",
                              "hash_on_disconnect", "mode", "autotuner", "autotune", "led", "sv2",
                              "job_declaration", "psu", "hashboard", "bridge"};
    for (const char* s : sections) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(read_ok(std::string("[") + s + "]\n") == BrovandConfig{});
        EXPECT_TRUE(read_ok(std::string(s) + " = []\n") == BrovandConfig{});
    }
}

TEST(ConfigRoot, OptionalSectionsExistOnlyWhenWritten) {
    const BrovandConfig cfg = read_ok("[heater]\n[webhook]\n[stratum_proxy]\nupstream_url = \"stratum+tcp://u:1\"\n");
    ASSERT_TRUE(cfg.heater && cfg.webhook && cfg.stratum_proxy);
    EXPECT_EQ(*cfg.heater, LegacyHeaterConfig{});
    EXPECT_EQ(*cfg.webhook, WebhookConfig{});
    EXPECT_EQ(cfg.stratum_proxy->upstream_url, "stratum+tcp://u:1");

    // Present but empty, the proxy still needs its upstream.
    const ConfigReadError err = read_err("[stratum_proxy]\n");
    EXPECT_EQ(err.message, "missing field `upstream_url`");
    EXPECT_EQ(err.key_path, (std::vector<std::string>{"stratum_proxy"}));
}

TEST(ConfigRoot, OneSectionLeavesTheOthersAtDefaults) {
    BrovandConfig cfg = read_ok("[pool]\nurl = \"stratum+tcp://p.example:3333\"\nworker = \"me\"\n");
    EXPECT_EQ(cfg.pool.url, "stratum+tcp://p.example:3333");
    EXPECT_EQ(cfg.pool.worker, "me");
    cfg.pool = PoolConfig{};
    EXPECT_TRUE(cfg == BrovandConfig{});
}

// A header table, an inline table and dotted keys at the root are one table
// to the reader.
TEST(ConfigRoot, SectionFormsReadAlike) {
    const BrovandConfig header = read_ok("[general]\nhostname = \"rig-7\"\n[pool.failover1]\nurl = \"a\"\n");
    const BrovandConfig inline_table = read_ok("general = { hostname = \"rig-7\" }\npool = { failover1 = { url = \"a\" } }\n");
    const BrovandConfig dotted = read_ok("general.hostname = \"rig-7\"\npool.failover1.url = \"a\"\n");
    const BrovandConfig positional = read_ok("general = [\"rig-7\"]\n");
    EXPECT_TRUE(header == inline_table);
    EXPECT_TRUE(header == dotted);
    EXPECT_EQ(header.general.hostname, "rig-7");
    EXPECT_EQ(header.pool.failover1->url, "a");
    EXPECT_EQ(positional.general, header.general);
}

// The management API keeps its home settings in a root `home` table; a file
// it saved must still load, and its power target and preset are read. Nothing
// else outside the 24 sections is let through.
TEST(ConfigRoot, RootHomeLoadsInAnyFormWithItsTargetButOtherUnknownKeysDoNot) {
    for (std::string_view text : {"[home]\nrate = 0.12\n[home.tariff]\npeak = [1, 2]\n", "home = 5\n",
                                  "home = [\"x\", { y = 1 }]\n", "home.a.b = 2024-01-01\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read_ok(text) == BrovandConfig{});
    }
    EXPECT_EQ(read_ok("[home]\nx = 1\n[general]\nhostname = \"h\"\n").general.hostname, "h");

    struct Target {
        std::string_view text;
        HomeTargetConfig home;
    };
    for (const Target& t : {
             Target{"[home]\ntarget_watts = 800\npreset = \"medium\"\nelectricity_rate = 0.2\n",
                    {800, std::string("medium")}},
             Target{"[home]\ntarget_watts = 0\npreset = \"low\"\n", {std::nullopt, std::string("low")}},
             Target{"[home]\ntarget_watts = -5\n", {}},
             Target{"[home]\ntarget_watts = \"800\"\npreset = 3\n", {}},
             Target{"home = { target_watts = 1200 }\n[general]\n", {1200, std::nullopt}},
             Target{"[mode.home]\ntarget_watts = 900\n", {}},
         }) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(read_ok(t.text).home, t.home);
    }

    struct Case {
        std::string_view text;
        std::string_view key;
    };
    for (const Case& c : {Case{"[homes]\n", "homes"}, Case{"[Home]\n", "Home"}, Case{"[pools]\n", "pools"},
                          Case{"[Pool]\n", "Pool"}, Case{"hostname = \"rig\"\n[general]\n", "hostname"}}) {
        SCOPED_TRACE(c.text);
        const ConfigReadError err = read_err(c.text);
        EXPECT_EQ(err.message, "unknown field `" + std::string(c.key) + "`, expected " + std::string(ROOT_KEYS));
        EXPECT_TRUE(err.key_path.empty());
    }
}

// A date-time where a record is expected reads as a table holding one
// private key: records that skip unknown keys take their defaults.
TEST(ConfigRoot, DateTimeInPlaceOfASkippingRecordGivesItsDefaults) {
    const BrovandConfig cfg = read_ok("[thermal]\nsupervisor = 1979-05-27\n[autotuner]\n");
    EXPECT_TRUE(cfg == BrovandConfig{});
    EXPECT_EQ(read_err("[thermal]\nnight_mode = 1979-05-27\n").key_path,
              (std::vector<std::string>{"thermal", "night_mode"}));
}

TEST(ConfigRoot, SectionOfTheWrongKindNamesItsRecord) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"mining = true\n", "invalid type: boolean `true`, expected struct MiningConfig"},
        {"general = 5\n", "invalid type: integer `5`, expected struct GeneralConfig"},
        {"webhook = \"https://hooks.example/x\"\n",
         "invalid type: string \"https://hooks.example/x\", expected struct WebhookConfig"},
        {"stratum_proxy = 1.5\n", "invalid type: floating point `1.5`, expected struct StratumProxyConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_err(c.text).message, c.message);
    }
}

// Nothing partial: a fault anywhere discards everything read before it, and
// only the first fault in document order is reported.
TEST(ConfigRoot, FirstFaultInDocumentOrderEndsTheRead) {
    const ConfigReadError err = read_err(
        "[general]\nhostname = \"ok\"\n\n[bridge]\nheartbeat_interval_s = -1\n\n[pool]\nbogus = 1\n");
    EXPECT_EQ(err.message, "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(err.key_path, (std::vector<std::string>{"bridge", "heartbeat_interval_s"}));
    EXPECT_EQ(err.report,
              "TOML parse error at line 5, column 24\n"
              "  |\n"
              "5 | heartbeat_interval_s = -1\n"
              "  |                        ^^\n"
              "invalid value: integer `-1`, expected u64\n");
}

TEST(ConfigRoot, SyntaxFaultsAreReportedBeforeAnySectionIsRead) {
    const ConfigReadError err = read_err("[pools]\n[pool]\nurl = \"a\"\n[pool]\n");
    EXPECT_EQ(err.message, "duplicate key `pool` in document root");
    EXPECT_TRUE(err.key_path.empty());
    EXPECT_EQ(err.report,
              "TOML parse error at line 4, column 2\n"
              "  |\n"
              "4 | [pool]\n"
              "  |  ^^^^\n"
              "duplicate key `pool` in document root\n");
}

}  // namespace
}  // namespace brovand::config

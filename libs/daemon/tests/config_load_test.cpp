// Loading the configuration: which file is chosen at start-up and what the
// operator is told, the read and parse failures, the legacy migration and
// the management-only default.

#include <brovand/config/load.hpp>
#include <brovand/config/validate.hpp>

#include <brovand_common/error.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::config {
namespace {

using brovand_common::os_error_text;
using brovand_common::sim::TempRoot;

// Parses, but the power section's legacy mode refuses it on load.
constexpr std::string_view REFUSED_DOC = "[power]\nmode = \"eco\"\n";
constexpr std::string_view REFUSED_MSG =
    "power.mode = \"eco\" is no longer supported; use power.psu_bypass or newer power fields";
// Not TOML.
constexpr std::string_view BROKEN_DOC = "[pool\n";
constexpr std::string_view POOL_DOC = "[pool]\nurl = \"stratum+tcp://pool.example.com:3333\"\nworker = \"w1\"\n";

std::string parse_report(std::string_view doc) { return parse_toml(doc).error().report; }

BrovandConfig parsed(std::string_view doc) { return parse_toml(doc).value(); }

TEST(ConfigLoad, EmptyFileLoadsAsTheDefaultsAndPassesTheChecks) {
    TempRoot tr;
    tr.write("/data/brovand.toml", "");
    auto cfg = load(tr.root(), "/data/brovand.toml");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().display_chain();
    EXPECT_EQ(*cfg, parsed(""));
    // The built-in donation pools are checked on every load.
    EXPECT_TRUE(cfg->donation.enabled);
    EXPECT_TRUE(cfg->donation.fallback_enabled);
}

TEST(ConfigLoad, ManagementOnlyDefaultIsTheDefaultsWithMiningOff) {
    BrovandConfig expected = parsed("");
    expected.mining.enabled = false;
    EXPECT_EQ(management_only_default(), expected);
}

TEST(ConfigLoad, ReadAndParseFailuresNameThePathAsGiven) {
    struct Case {
        std::string_view name;
        std::function<void(const TempRoot&)> setup;
        std::string expected_chain;
    };
    const std::string path = "/data/brovand.toml";
    const Case cases[] = {
        {"missing", [](const TempRoot&) {},
         "failed to read config file: /data/brovand.toml: " + os_error_text(ENOENT)},
        {"directory", [](const TempRoot& t) { t.mkdir("/data/brovand.toml"); },
         "failed to read config file: /data/brovand.toml: " + os_error_text(EISDIR)},
        {"not UTF-8", [](const TempRoot& t) { t.write("/data/brovand.toml", "[pool]\nworker = \"\xFF\"\n"); },
         "failed to read config file: /data/brovand.toml: stream did not contain valid UTF-8"},
        {"syntax", [](const TempRoot& t) { t.write("/data/brovand.toml", BROKEN_DOC); },
         "failed to parse config file: /data/brovand.toml: " + parse_report(BROKEN_DOC)},
        {"unknown section", [](const TempRoot& t) { t.write("/data/brovand.toml", "[pools]\n"); },
         "failed to parse config file: /data/brovand.toml: " + parse_report("[pools]\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tr;
        c.setup(tr);
        auto cfg = load(tr.root(), path);
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().display_chain(), c.expected_chain);
    }
}

TEST(ConfigLoad, UnreadableFileIsAReadFailure) {
    TempRoot tr;
    tr.write("/data/brovand.toml", "");
    tr.make_unreadable("/data/brovand.toml");
    if (!tr.permissions_enforced()) GTEST_SKIP() << "running with permission override";
    auto cfg = load(tr.root(), "/data/brovand.toml");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().display_chain(), "failed to read config file: /data/brovand.toml: " + os_error_text(EACCES));
}

TEST(ConfigLoad, LegacyPowerModeAndModeName) {
    struct Case {
        std::string_view doc;
        std::optional<std::string_view> error;  // none: loads
        bool psu_bypass = false;
        std::string_view active = "standard";
    };
    const Case cases[] = {
        {"[power]\nmode = \" ByPass \"\n", std::nullopt, true},
        {"[power]\nmode = \"bypass\"\npsu_bypass = false\n", std::nullopt, true},
        {"[power]\nmode = \" \\t \"\n", std::nullopt, false},
        {"[power]\nmode = \"\"\n", std::nullopt, false},
        {REFUSED_DOC, REFUSED_MSG},
        // Trimmed and lower-cased before it is quoted, with escapes.
        {"[power]\nmode = \"  ECO\\\"\\\\x\\u0007 \"\n",
         "power.mode = \"eco\\\"\\\\x\\u{7}\" is no longer supported; use power.psu_bypass or newer power fields"},
        {"[mode]\nactive = \"HEATER\"\n", std::nullopt, false, "home"},
        {"[mode]\nactive = \"heater\"\n", std::nullopt, false, "home"},
        {"[mode]\nactive = \"Home\"\n", std::nullopt, false, "Home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TempRoot tr;
        tr.write("/etc/brovand.toml", c.doc);
        auto cfg = load(tr.root(), "/etc/brovand.toml");
        if (c.error) {
            ASSERT_FALSE(cfg.has_value());
            EXPECT_EQ(cfg.error().chain(), std::vector<std::string>{std::string(*c.error)});
            continue;
        }
        ASSERT_TRUE(cfg.has_value()) << cfg.error().display_chain();
        EXPECT_FALSE(cfg->power.mode.has_value());
        EXPECT_EQ(cfg->power.psu_bypass, c.psu_bypass);
        EXPECT_EQ(cfg->mode.active, c.active);
    }
}

TEST(ConfigLoad, PaddedHeaterModeNameIsLeftForTheChecksToRefuse) {
    constexpr std::string_view doc = "[mode]\nactive = \" heater\"\n";
    TempRoot tr;
    tr.write("/data/brovand.toml", doc);
    auto cfg = load(tr.root(), "/data/brovand.toml");
    ASSERT_FALSE(cfg.has_value());
    const brovand_common::Status direct = validate(parsed(doc), tr.root());
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(cfg.error(), direct.error());
}

TEST(ConfigLoad, LegacyHeaterTableMovesIntoHomeMode) {
    // The file also sets home-mode values, which the heater values overwrite
    // (reduction 55 survives only where the heater gives none).
    const std::string home = "[mode.home]\ntarget_watts = 2000\n[mode.home.night_mode]\n"
                             "enabled = false\nstart_hour = 20\nend_hour = 5\npower_reduction_pct = 55\n";
    struct Case {
        std::uint32_t target;
        std::uint32_t night;
        std::uint32_t expected_target;
        std::uint8_t expected_pct;
    };
    const Case cases[] = {
        {1000, 125, 1000, 88}, {3, 1, 3, 67},         {1000, 995, 1000, 1},  {1000, 999, 1000, 0},
        {1000, 1000, 1000, 55}, {1000, 1500, 1000, 55}, {1000, 0, 1000, 55}, {0, 500, 2000, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " W, night " << c.night << " W");
        TempRoot tr;
        tr.write("/data/brovand.toml", home + "[heater]\nnight_mode = true\nnight_start_hour = 23\n"
                                              "night_end_hour = 6\ntarget_watts = " +
                                              std::to_string(c.target) +
                                              "\nnight_target_watts = " + std::to_string(c.night) + "\n");
        auto cfg = load(tr.root(), "/data/brovand.toml");
        ASSERT_TRUE(cfg.has_value()) << cfg.error().display_chain();
        EXPECT_FALSE(cfg->heater.has_value());
        const HomeModeConfig& h = cfg->mode.home;
        EXPECT_TRUE(h.night_mode.enabled);
        EXPECT_EQ(h.night_mode.start_hour, 23);
        EXPECT_EQ(h.night_mode.end_hour, 6);
        EXPECT_EQ(h.target_watts, c.expected_target);
        EXPECT_EQ(h.night_mode.power_reduction_pct, c.expected_pct);
        // Untouched by the heater values.
        EXPECT_EQ(h.night_mode.max_fan_pwm, HomeNightModeConfig{}.max_fan_pwm);
    }
}

// ---- start-up selection ------------------------------------------------------------

TEST(ConfigSelect, PrimaryThatLoadsIsUsedSilently) {
    TempRoot tr;
    tr.write("/data/brovand.toml", POOL_DOC);
    tr.write("/etc/brovand.toml", "");
    ConfigSelection s = select_config(tr.root(), std::nullopt);
    EXPECT_EQ(s.source, "/data/brovand.toml");
    EXPECT_EQ(s.stderr_line, std::nullopt);
    EXPECT_EQ(s.config.pool.worker, "w1");
}

TEST(ConfigSelect, ConfigArgumentReplacesThePrimaryAndIsReportedAsGiven) {
    TempRoot tr;
    tr.write("/srv/../srv/my.toml", POOL_DOC);
    ConfigSelection s = select_config(tr.root(), "/srv/../srv/my.toml");
    EXPECT_EQ(s.source, "/srv/../srv/my.toml");
    EXPECT_EQ(s.stderr_line, std::nullopt);
    EXPECT_EQ(s.config.pool.worker, "w1");

    // An argument naming a missing file falls back like the default primary.
    tr.write("/etc/brovand.toml", POOL_DOC);
    s = select_config(tr.root(), "/srv/none.toml");
    EXPECT_EQ(s.source, "/etc/brovand.toml");
    EXPECT_EQ(s.stderr_line, "brovand: config /srv/none.toml absent — using fallback /etc/brovand.toml\n");
}

TEST(ConfigSelect, PresentButInvalidPrimaryNeverFallsBack) {
    struct Case {
        std::string_view name;
        std::function<void(const TempRoot&)> setup;
        std::string cause;
    };
    const Case cases[] = {
        {"refused on load", [](const TempRoot& t) { t.write("/data/brovand.toml", REFUSED_DOC); },
         std::string(REFUSED_MSG)},
        // The report ends in a line break, so ")" starts the next line.
        {"parse failure", [](const TempRoot& t) { t.write("/data/brovand.toml", BROKEN_DOC); },
         "failed to parse config file: /data/brovand.toml: " + parse_report(BROKEN_DOC)},
        {"directory", [](const TempRoot& t) { t.mkdir("/data/brovand.toml"); },
         "failed to read config file: /data/brovand.toml: " + os_error_text(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tr;
        tr.write("/etc/brovand.toml", POOL_DOC);  // valid, and must not be used
        c.setup(tr);
        ConfigSelection s = select_config(tr.root(), std::nullopt);
        EXPECT_EQ(s.source, "<management-only-default:invalid-primary>");
        EXPECT_EQ(s.config, management_only_default());
        EXPECT_EQ(s.stderr_line, "brovand: config at /data/brovand.toml is PRESENT but INVALID (" + c.cause +
                                     ") — NOT reverting to the baked default; entering MANAGEMENT-ONLY with safe "
                                     "defaults (mining disabled)\n");
    }
}

TEST(ConfigSelect, AbsentPrimaryTriesTheFallback) {
    {
        TempRoot tr;
        tr.write("/etc/brovand.toml", POOL_DOC);
        ConfigSelection s = select_config(tr.root(), std::nullopt);
        EXPECT_EQ(s.source, "/etc/brovand.toml");
        EXPECT_EQ(s.config.pool.worker, "w1");
        EXPECT_EQ(s.stderr_line, "brovand: config /data/brovand.toml absent — using fallback /etc/brovand.toml\n");
    }
    struct Case {
        std::string_view name;
        std::optional<std::string_view> fallback_doc;
        std::string cause;
    };
    const Case cases[] = {
        {"no files at all", std::nullopt, "failed to read config file: /etc/brovand.toml: " + os_error_text(ENOENT)},
        {"fallback refused", REFUSED_DOC, std::string(REFUSED_MSG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tr;
        if (c.fallback_doc) tr.write("/etc/brovand.toml", *c.fallback_doc);
        ConfigSelection s = select_config(tr.root(), std::nullopt);
        EXPECT_EQ(s.source, "<management-only-default:no-config>");
        EXPECT_EQ(s.config, management_only_default());
        EXPECT_EQ(s.stderr_line, "brovand: no usable config — /data/brovand.toml absent and /etc/brovand.toml failed (" +
                                     c.cause +
                                     ") — entering MANAGEMENT-ONLY with safe defaults (mining disabled) instead of "
                                     "crashing\n");
    }
}

}  // namespace
}  // namespace brovand::config

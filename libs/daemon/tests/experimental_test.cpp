// The experimental-feature file: where it is looked for, how each fault
// falls back to the defaults, and the one event each load logs.

#include <brovand/board/experimental.hpp>

#include <brovand_common/error.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::experimental {
namespace {

namespace blog = brovand_common::log;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr std::string_view NOT_FOUND = "no experimental config (expected on production images)";
constexpr std::string_view READ_FAILED = "experimental config read failed; using defaults";
constexpr std::string_view PARSE_FAILED = "experimental toml parse failed; using defaults";
constexpr std::string_view LOADED = "Loaded experimental config";

// Runs one load and expects exactly one event.
struct Outcome {
    ExperimentalConfig cfg;
    brovand_common::sim::CapturedEvent event;
};

Outcome load_once(const TempRoot& tr) {
    CaptureSubscriber capture;
    ExperimentalConfig cfg = load(tr.root());
    auto events = capture.events();
    EXPECT_EQ(events.size(), 1U);
    if (events.empty()) return {cfg, {}};
    return {cfg, events.front()};
}

TEST(ExperimentalConfig, DocumentsReadIntoTheRecordOrFallBackWhole) {
    struct Case {
        std::string_view doc;
        std::optional<ExperimentalConfig> expected;  // none: parse failure, defaults
    };
    const ExperimentalConfig all{255, true, 0, true, true};
    const Case cases[] = {
        {"", ExperimentalConfig{}},
        {"future_switch = \"on\"\n[future_table]\nx = 1\n", ExperimentalConfig{}},
        {"rambo_mode_max_bad_responses = 255\nallow_disabling_hashboards_on_nopic_miners = true\n"
         "min_fan_pwm_floor = 0\ndisable_bootstrap_check = true\nsend_dummy_telemetry_on_startup = true\n",
         all},
        // One bad value discards the valid keys beside it.
        {"rambo_mode_max_bad_responses = 3\nmin_fan_pwm_floor = 256\n", std::nullopt},
        {"min_fan_pwm_floor = -1\n", std::nullopt},
        {"disable_bootstrap_check = \"true\"\n", std::nullopt},
        {"rambo_mode_max_bad_responses = 1\nrambo_mode_max_bad_responses = 2\n", std::nullopt},
        {"[broken\n", std::nullopt},
    };
    EnvOverride var = EnvOverride::unset(std::string(PATH_ENV));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        TempRoot tr;
        tr.write(DEFAULT_PATH, c.doc);
        Outcome o = load_once(tr);
        EXPECT_EQ(o.event.field("path"), std::string(DEFAULT_PATH));
        if (c.expected) {
            EXPECT_EQ(o.cfg, *c.expected);
            EXPECT_EQ(o.event.level, blog::Level::Info);
            EXPECT_EQ(o.event.message, LOADED);
            EXPECT_EQ(o.event.field("error"), std::nullopt);
        } else {
            EXPECT_EQ(o.cfg, ExperimentalConfig{});
            EXPECT_EQ(o.event.level, blog::Level::Warn);
            EXPECT_EQ(o.event.message, PARSE_FAILED);
            // The operator's report, as parse_toml gives it.
            EXPECT_EQ(o.event.field("error"), parse_toml(c.doc).error());
            EXPECT_TRUE(o.event.field("error")->starts_with("TOML parse error at line ")) << *o.event.field("error");
        }
    }
}

TEST(ExperimentalConfig, DefaultsAreTheDocumentedValues) {
    const ExperimentalConfig d;
    EXPECT_EQ(d, (ExperimentalConfig{0, false, 25, false, false}));
}

TEST(ExperimentalConfig, PathComesFromTheVariableWhenSet) {
    TempRoot tr;
    tr.write(DEFAULT_PATH, "min_fan_pwm_floor = 40\n");
    tr.write("/lab/exp.toml", "min_fan_pwm_floor = 30\n");
    {
        EnvOverride var(std::string(PATH_ENV), "/lab/exp.toml");
        Outcome o = load_once(tr);
        EXPECT_EQ(o.cfg.min_fan_pwm_floor, 30);
        EXPECT_EQ(o.event.message, LOADED);
        EXPECT_EQ(o.event.field("path"), "/lab/exp.toml");
    }
    {
        // Not valid text: the default path stays.
        EnvOverride var(std::string(PATH_ENV), "/lab/\xFF.toml");
        Outcome o = load_once(tr);
        EXPECT_EQ(o.cfg.min_fan_pwm_floor, 40);
        EXPECT_EQ(o.event.field("path"), std::string(DEFAULT_PATH));
    }
    {
        // Empty: names no file, the outcome of a missing one.
        EnvOverride var(std::string(PATH_ENV), "");
        Outcome o = load_once(tr);
        EXPECT_EQ(o.cfg, ExperimentalConfig{});
        EXPECT_EQ(o.event.level, blog::Level::Debug);
        EXPECT_EQ(o.event.message, NOT_FOUND);
        EXPECT_EQ(o.event.field("path"), "");
    }
}

TEST(ExperimentalConfig, MissingFileIsQuietAndOtherReadFailuresWarn) {
    EnvOverride var = EnvOverride::unset(std::string(PATH_ENV));
    {
        TempRoot tr;
        Outcome o = load_once(tr);
        EXPECT_EQ(o.cfg, ExperimentalConfig{});
        EXPECT_EQ(o.event.level, blog::Level::Debug);
        EXPECT_EQ(o.event.message, NOT_FOUND);
        EXPECT_EQ(o.event.field("path"), std::string(DEFAULT_PATH));
        EXPECT_EQ(o.event.field("error"), std::nullopt);
    }
    struct Case {
        std::string_view name;
        void (*setup)(const TempRoot&);
        std::string error;
    };
    const Case cases[] = {
        {"directory", [](const TempRoot& t) { t.mkdir(DEFAULT_PATH); }, brovand_common::os_error_text(EISDIR)},
        {"not UTF-8", [](const TempRoot& t) { t.write(DEFAULT_PATH, "min_fan_pwm_floor = 1 # \xFE\n"); },
         "stream did not contain valid UTF-8"},
        {"unreadable",
         [](const TempRoot& t) {
             t.write(DEFAULT_PATH, "");
             t.make_unreadable(DEFAULT_PATH);
         },
         brovand_common::os_error_text(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tr;
        c.setup(tr);
        if (c.name == "unreadable" && !tr.permissions_enforced()) continue;
        Outcome o = load_once(tr);
        EXPECT_EQ(o.cfg, ExperimentalConfig{});
        EXPECT_EQ(o.event.level, blog::Level::Warn);
        EXPECT_EQ(o.event.message, READ_FAILED);
        EXPECT_EQ(o.event.field("path"), std::string(DEFAULT_PATH));
        EXPECT_EQ(o.event.field("error"), c.error);
    }
}

TEST(ExperimentalConfig, EveryLoadReadsTheFileAgain) {
    EnvOverride var = EnvOverride::unset(std::string(PATH_ENV));
    TempRoot tr;
    tr.write(DEFAULT_PATH, "disable_bootstrap_check = true\n");
    EXPECT_TRUE(load_once(tr).cfg.disable_bootstrap_check);
    tr.write(DEFAULT_PATH, "");
    EXPECT_FALSE(load_once(tr).cfg.disable_bootstrap_check);
}

}  // namespace
}  // namespace brovand::experimental

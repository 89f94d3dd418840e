#include <brovand_autotuner/config/autotune_mode.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>

#include "config_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brovand_autotuner::config {
namespace {

using testing::message_of;
using testing::read_key;
using testing::TOML_CTX;

// ---- TunerMode ([autotuner] tuner_mode) ------------------------------------------

std::string tuner_doc(std::string_view value) { return "m = " + std::string(value) + "\n"; }

TEST(TunerModeReader, KeyedAndPositionalForms) {
    struct Case {
        std::string_view value;
        TunerMode expected;
    };
    const std::vector<Case> cases = {
        {R"({ mode = "performance" })", TunerMode::Performance{}},
        // Variants without keys ignore whatever stands beside the tag.
        {R"({ mode = "efficiency", watts = 900, x = [1, "a"] })", TunerMode::Efficiency{}},
        {R"({ mode = "power_target", watts = 1200 })", TunerMode::PowerTarget{1200}},
        {R"({ mode = "hashrate_target", ths = 100 })", TunerMode::HashrateTarget{100.0}},
        {R"({ mode = "hashrate_target", ths = 95.5 })", TunerMode::HashrateTarget{95.5}},
        {R"({ mode = "manual", freq_mhz = 600, voltage_mv = 13800 })", TunerMode::Manual{600, 13800}},
        // The tag may stand anywhere; keys of other variants are ignored.
        {R"({ voltage_mv = 13800, mode = "manual", freq_mhz = 600, btu_h = 1 })", TunerMode::Manual{600, 13800}},
        {R"({ mode = "manual", freq_mhz = 0, voltage_mv = 0 })", TunerMode::Manual{0, 0}},
        {R"({ mode = "heater", btu_h = 5000 })", TunerMode::Heater{5000}},
        {R"(["performance"])", TunerMode::Performance{}},
        {R"(["power_target", 1500])", TunerMode::PowerTarget{1500}},
        {R"(["manual", 600, 13800])", TunerMode::Manual{600, 13800}},
        {R"(["hashrate_target", 80])", TunerMode::HashrateTarget{80.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = read_key<TunerMode>(tuner_doc(c.value), "m");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }

    auto own_table = read_key<AutoTunerConfig>("[autotuner.tuner_mode]\nmode = \"heater\"\nbtu_h = 5000\n",
                                                "autotuner");
    ASSERT_TRUE(own_table.has_value());
    EXPECT_EQ(own_table->tuner_mode, std::optional<TunerMode>(TunerMode::Heater{5000}));
}

TEST(TunerModeReader, RefusedForms) {
    const std::string six =
        "one of `performance`, `power_target`, `hashrate_target`, `manual`, `efficiency`, `heater`";
    struct Case {
        std::string_view value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"("performance")", "invalid type: string \"performance\", expected internally tagged enum TunerMode"},
        {"3", "invalid type: integer `3`, expected internally tagged enum TunerMode"},
        {"2024-01-01T00:00:00Z", "missing field `mode`"},
        {"{ freq_mhz = 600, voltage_mv = 13800 }", "missing field `mode`"},
        {"[]", "missing field `mode`"},
        {R"({ mode = "Manual" })", "unknown variant `Manual`, expected " + six},
        {R"({ mode = "power-target", watts = 1 })", "unknown variant `power-target`, expected " + six},
        {"{ mode = 3 }", "invalid type: integer `3`, expected variant identifier"},
        {"{ mode = { manual = {} } }", "invalid type: map, expected variant identifier"},
        {"[3, 600]", "invalid type: integer `3`, expected variant identifier"},
        {R"({ mode = "power_target", watts = 1200.5 })", "invalid type: floating point `1200.5`, expected u32"},
        {R"({ mode = "power_target", watts = -1 })", "invalid value: integer `-1`, expected u32"},
        {R"({ mode = "power_target" })", "missing field `watts`"},
        {R"({ mode = "hashrate_target", ths = "100" })", "invalid type: string \"100\", expected f64"},
        {R"({ mode = "hashrate_target" })", "missing field `ths`"},
        {R"({ mode = "manual", freq_mhz = 70000, voltage_mv = 13000 })",
         "invalid value: integer `70000`, expected u16"},
        {R"({ mode = "manual", voltage_mv = 4294967296, freq_mhz = 600 })",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({ mode = "manual", freq_mhz = 600 })", "missing field `voltage_mv`"},
        {R"({ mode = "manual" })", "missing field `freq_mhz`"},
        {R"({ mode = "heater" })", "missing field `btu_h`"},
        // Positional: too few, too many.
        {R"(["manual"])", "invalid length 0, expected struct variant TunerMode::Manual with 2 elements"},
        {R"(["manual", 600])", "invalid length 1, expected struct variant TunerMode::Manual with 2 elements"},
        {R"(["power_target"])", "invalid length 0, expected struct variant TunerMode::PowerTarget with 1 element"},
        {R"(["hashrate_target"])",
         "invalid length 0, expected struct variant TunerMode::HashrateTarget with 1 element"},
        {R"(["heater"])", "invalid length 0, expected struct variant TunerMode::Heater with 1 element"},
        {R"(["performance", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["power_target", 1500, 5])", "invalid length 2, expected 1 element in sequence"},
        {R"(["manual", 600, 13800, 1])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(message_of<TunerMode>(tuner_doc(c.value), "m"), c.message);
    }
}

TEST(TunerModeReader, TagErrorsPointAtTheTagOthersAtTheWholeMode) {
    const std::string doc = "m = { watts = 1, mode = \"watts\" }\n";
    auto tag = read_key<TunerMode>(doc, "m");
    ASSERT_FALSE(tag.has_value());
    EXPECT_EQ(tag.error().path, (std::vector<std::string>{"m", "mode"}));
    ASSERT_TRUE(tag.error().span.has_value());
    EXPECT_EQ(doc.substr(tag.error().span->start, tag.error().span->end - tag.error().span->start), "\"watts\"");

    const std::string doc2 = "m = { watts = \"x\", mode = \"power_target\" }\n";
    auto inner = read_key<TunerMode>(doc2, "m");
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().path, (std::vector<std::string>{"m"}));
    ASSERT_TRUE(inner.error().span.has_value());
    EXPECT_EQ(doc2.substr(inner.error().span->start, inner.error().span->end - inner.error().span->start),
              "{ watts = \"x\", mode = \"power_target\" }");
}

TEST(TunerModeTag, NamesAndKinds) {
    namespace d = brovand_common::decode;
    d::Node s;
    s.kind = d::Kind::String;
    s.text = "heater";
    EXPECT_EQ(visit_tuner_mode_tag(TOML_CTX, s).value(), 5U);
    s.text = "power_target";
    EXPECT_EQ(visit_tuner_mode_tag(TOML_CTX, s).value(), 1U);
    s.text = "hashrate-quota";
    EXPECT_EQ(visit_tuner_mode_tag(TOML_CTX, s).error().message,
              "unknown variant `hashrate-quota`, expected one of `performance`, `power_target`, `hashrate_target`, "
              "`manual`, `efficiency`, `heater`");
    d::Node b;
    b.kind = d::Kind::Bool;
    b.boolean = true;
    EXPECT_EQ(visit_tuner_mode_tag(TOML_CTX, b).error().message,
              "invalid type: boolean `true`, expected variant identifier");
}

// ---- validate_tuner_mode ------------------------------------------------------

TEST(ValidateTunerMode, RulesAndTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        TunerMode mode;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {TunerMode::Performance{}, ""},
        {TunerMode::Efficiency{}, ""},
        {TunerMode::PowerTarget{1}, ""},
        {TunerMode::PowerTarget{1800}, ""},
        {TunerMode::PowerTarget{0}, "autotuner.tuner_mode power target (0) must be in [1, 1800]"},
        {TunerMode::PowerTarget{1801}, "autotuner.tuner_mode power target (1801) must be in [1, 1800]"},
        {TunerMode::HashrateTarget{0.5}, ""},
        {TunerMode::HashrateTarget{std::numeric_limits<double>::denorm_min()}, ""},
        {TunerMode::HashrateTarget{0.0},
         "autotuner.tuner_mode hashrate target (0) must be a positive finite value"},
        {TunerMode::HashrateTarget{-2.5},
         "autotuner.tuner_mode hashrate target (-2.5) must be a positive finite value"},
        {TunerMode::HashrateTarget{nan},
         "autotuner.tuner_mode hashrate target (NaN) must be a positive finite value"},
        {TunerMode::HashrateTarget{inf},
         "autotuner.tuner_mode hashrate target (inf) must be a positive finite value"},
        {TunerMode::Manual{600, 5000}, ""},
        {TunerMode::Manual{600, 20000}, ""},
        // The frequency is checked first.
        {TunerMode::Manual{0, 3}, "autotuner.tuner_mode manual freq_mhz must be > 0"},
        {TunerMode::Manual{600, 4999}, "autotuner.tuner_mode manual voltage_mv (4999) must be in [5000, 20000]"},
        {TunerMode::Manual{600, 20001}, "autotuner.tuner_mode manual voltage_mv (20001) must be in [5000, 20000]"},
        {TunerMode::Heater{0}, "autotuner.tuner_mode heater btu_h must be > 0"},
        // 6141 / 3.412 = 1799.8 and 6143 / 3.412 = 1800.4 round to 1800 W.
        {TunerMode::Heater{6141}, ""},
        {TunerMode::Heater{6143}, ""},
        // 6144 / 3.412 = 1800.7 rounds to 1801 W.
        {TunerMode::Heater{6144}, "autotuner.tuner_mode heater target (6144 BTU/h ~= 1801W) exceeds 1800W"},
        {TunerMode::Heater{4294967295U},
         "autotuner.tuner_mode heater target (4294967295 BTU/h ~= 1258782912W) exceeds 1800W"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug(c.mode));
        auto r = validate_tuner_mode(c.mode);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

// ---- AutotuneMode ([autotune] mode) ------------------------------------------------

TEST(AutotuneModeReader, KeyedAndPositionalForms) {
    using M = AutotuneMode;
    struct Case {
        std::string_view value;
        AutotuneMode expected;
    };
    const std::vector<Case> cases = {
        {R"({ mode = "performance" })", M::Performance{400, 800, 13700}},
        {R"({ mode = "efficiency" })", M::Efficiency{400, 800, 13700}},
        {R"({ mode = "efficiency", freq_min_mhz = 450, freq_max_mhz = 700, voltage_mv = 12900 })",
         M::Efficiency{450, 700, 12900}},
        {R"({ mode = "power-target", target_watts = 3000 })", M::PowerTarget{3000, false}},
        {R"({ mode = "power-target", target_watts = 0, home_mode = true })", M::PowerTarget{0, true}},
        {R"({ mode = "hashrate-target", target_ths = 100 })", M::HashrateTarget{100.0, 400, 800, 13700}},
        {R"({ freq_max_mhz = 700, mode = "manual", voltage_mv = 13100, freq_mhz = 500, target_watts = 9 })",
         M::Manual{500, 13100, 400, 700}},
        {R"({ mode = "heater", target_watts = 1200, freq_min_mhz = 900 })", M::Heater{1200, 900, 800, 13700}},
        {R"({ mode = "hashrate-quota" })", M::HashrateQuota{std::nullopt, std::nullopt, 14.0F, 1400, true}},
        {R"({ mode = "hashrate-quota", fraction = 1.5, absolute_ths = 10, home_mode = false })",
         M::HashrateQuota{1.5F, 10.0F, 14.0F, 1400, false}},
        {R"({ mode = "performance", enabled = true })", M::Performance{}},
        // Positional: the tag, then the keys in order (voltage second in Manual).
        {R"(["manual", 500, 1300])", M::Manual{500, 1300, 400, 800}},
        {R"(["efficiency"])", M::Efficiency{}},
        {R"(["power-target", 2500, true])", M::PowerTarget{2500, true}},
        {R"(["hashrate-quota", 0.5])", M::HashrateQuota{0.5F, std::nullopt, 14.0F, 1400, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = read_key<AutotuneMode>(tuner_doc(c.value), "m");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(AutotuneModeReader, RefusedForms) {
    const std::string seven =
        "one of `performance`, `power-target`, `hashrate-target`, `manual`, `efficiency`, `heater`, "
        "`hashrate-quota`";
    struct Case {
        std::string_view value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"("heater")", "invalid type: string \"heater\", expected internally tagged enum TunerMode"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum TunerMode"},
        {"2024-01-01", "missing field `mode`"},
        {"[]", "missing field `mode`"},
        {"{ target_watts = 5 }", "missing field `mode`"},
        {R"({ mode = "power_target", target_watts = 5 })", "unknown variant `power_target`, expected " + seven},
        {R"({ mode = "Manual" })", "unknown variant `Manual`, expected " + seven},
        {"{ mode = 3 }", "invalid type: integer `3`, expected variant identifier"},
        {R"({ mode = "power-target" })", "missing field `target_watts`"},
        {R"({ mode = "heater" })", "missing field `target_watts`"},
        {R"({ mode = "hashrate-target" })", "missing field `target_ths`"},
        {R"({ mode = "manual", freq_mhz = 500 })", "missing field `voltage_mv`"},
        {R"({ mode = "manual" })", "missing field `freq_mhz`"},
        {R"({ mode = "manual", freq_mhz = 70000, voltage_mv = 1 })", "invalid value: integer `70000`, expected u16"},
        {R"({ mode = "manual", freq_mhz = -1, voltage_mv = 1 })", "invalid value: integer `-1`, expected u16"},
        {R"({ mode = "manual", freq_mhz = 500.0, voltage_mv = 1 })",
         "invalid type: floating point `500.0`, expected u16"},
        {R"({ mode = "efficiency", voltage_mv = 70000 })", "invalid value: integer `70000`, expected u16"},
        {R"({ mode = "power-target", target_watts = 1, home_mode = 1 })",
         "invalid type: integer `1`, expected a boolean"},
        {R"({ mode = "hashrate-quota", fraction = "half" })", "invalid type: string \"half\", expected f32"},
        {R"(["manual"])", "invalid length 0, expected struct variant TunerMode::Manual with 4 elements"},
        {R"(["manual", 500])", "invalid length 1, expected struct variant TunerMode::Manual with 4 elements"},
        {R"(["power-target"])", "invalid length 0, expected struct variant TunerMode::PowerTarget with 2 elements"},
        {R"(["hashrate-target"])",
         "invalid length 0, expected struct variant TunerMode::HashrateTarget with 4 elements"},
        {R"(["heater"])", "invalid length 0, expected struct variant TunerMode::Heater with 4 elements"},
        {R"(["efficiency", 1, 2, 3, 4])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["power-target", 1, true, 3])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(message_of<AutotuneMode>(tuner_doc(c.value), "m"), c.message);
    }
}

TEST(AutotuneModeReader, EntryPointAndTagReader) {
    namespace d = brovand_common::decode;
    auto root = brovand_common::toml::parse("[m]\nmode = \"heater\"\ntarget_watts = 900\n");
    ASSERT_TRUE(root.has_value());
    auto mode = AutotuneMode::deserialize(TOML_CTX, root->entries.front().value);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, AutotuneMode(AutotuneMode::Heater{900, 400, 800, 13700}));

    d::Node s;
    s.kind = d::Kind::String;
    s.text = "hashrate-quota";
    EXPECT_EQ(visit_autotune_mode_tag(TOML_CTX, s).value(), 6U);
    s.text = "hashrate_quota";
    EXPECT_EQ(visit_autotune_mode_tag(TOML_CTX, s).error().message,
              "unknown variant `hashrate_quota`, expected one of `performance`, `power-target`, `hashrate-target`, "
              "`manual`, `efficiency`, `heater`, `hashrate-quota`");
    d::Node f;
    f.kind = d::Kind::Float;
    f.number = 1.0;
    EXPECT_EQ(visit_autotune_mode_tag(TOML_CTX, f).error().message,
              "invalid type: floating point `1.0`, expected variant identifier");
}

TEST(ModeDebugForms, NameAloneOrNamedFields) {
    EXPECT_EQ(debug(TunerMode(TunerMode::Performance{})), "Performance");
    EXPECT_EQ(debug(TunerMode(TunerMode::Manual{600, 13800})), "Manual { freq_mhz: 600, voltage_mv: 13800 }");
    EXPECT_EQ(debug(TunerMode(TunerMode::HashrateTarget{100.0})), "HashrateTarget { ths: 100.0 }");
    EXPECT_EQ(debug(AutotuneMode(AutotuneMode::Manual{})),
              "Manual { freq_mhz: 0, voltage_mv: 0, freq_min_mhz: 400, freq_max_mhz: 800 }");
    EXPECT_EQ(debug(AutotuneMode(AutotuneMode::HashrateQuota{0.5F, std::nullopt, 14.0F, 1400, true})),
              "HashrateQuota { fraction: Some(0.5), absolute_ths: None, rated_max_ths: 14.0, rated_max_watts: 1400, "
              "home_mode: true }");
}

}  // namespace
}  // namespace brovand_autotuner::config

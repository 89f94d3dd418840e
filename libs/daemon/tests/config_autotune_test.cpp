#include <brovand/config/autotune.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/toml.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::config {
namespace {

namespace decode = brovand_common::decode;
namespace toml = brovand_common::toml;
using Mode = brovand_autotuner::config::AutotuneMode;

// Reads [autotune] of a document the way the root reader hands it over; an
// absent section reads as an empty table. A failure comes back as the
// operator's report.
std::expected<AutotuneConfig, std::string> read_autotune(std::string_view doc) {
    auto root = toml::parse(doc);
    if (!root) return std::unexpected(root.error().report());
    decode::Node empty;
    empty.kind = decode::Kind::Table;
    const decode::Node* section = &empty;
    for (const auto& e : root->entries) {
        if (e.key == "autotune") section = &e.value;
    }
    auto r = decode::read<AutotuneConfig>(decode::Context{}, *section);
    if (r) return *r;
    decode::ReadError& err = r.error();
    err.path.insert(err.path.begin(), "autotune");
    return std::unexpected(toml::format_report(err.message, err.span, err.path, doc));
}

AutotuneConfig read_ok(std::string_view doc) {
    auto r = read_autotune(doc);
    EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error());
    return r ? *r : AutotuneConfig{};
}

// The last line of the report: the message alone.
std::string message_of(std::string_view doc) {
    auto r = read_autotune(doc);
    if (r) return {};
    std::string report = r.error();
    report.pop_back();
    return report.substr(report.rfind('\n') + 1);
}

// Every key written with the value the section documents as its default.
constexpr std::string_view DEFAULTS_WRITTEN_OUT = R"(
[autotune.power_target]
enabled = false
target_watts = 0
home_mode = false
frequency_band_min_mhz = 400
frequency_band_max_mhz = 800
kp = 2.0
ki = 0.05
slew_rate_mhz = 5
tick_seconds = 30

[autotune.dps]
enabled = false
objective = "min_jth"
target_power_w = 0
home_mode = false
frequency_band_min_mhz = 400
frequency_band_max_mhz = 800
tick_s = 60
step_mhz = 3
convergence_ticks = 5

[autotune.bad_chip]
enabled = false
degraded_threshold_pct = 85.0
bad_threshold_pct = 20.0
min_samples = 120
bad_sigma_threshold = 4.0
repeated_bad_windows = 2
missing_grace_windows = 3
per_chip_downclock_mhz = 25
board_reset_budget = 3
min_operational_chips_per_chain = 1
board_profile_step_fraction = 0.5

[autotune.mode]
mode = "manual"
freq_mhz = 0
voltage_mv = 0
)";

// Every key away from its default, each value distinct from its neighbours'
// so a key read into the wrong field shows.
constexpr std::string_view EVERY_KEY = R"(
[autotune.power_target]
enabled = true
target_watts = 3200
home_mode = true
frequency_band_min_mhz = 410
frequency_band_max_mhz = 790
kp = 1
ki = 0.07
slew_rate_mhz = 6
tick_seconds = 31

[autotune.dps]
enabled = true
objective = "target_power"
target_power_w = 2900
home_mode = true
frequency_band_min_mhz = 420
frequency_band_max_mhz = 780
tick_s = 61
step_mhz = 4
convergence_ticks = 7
error_rate_ceiling = 2

[autotune.bad_chip]
enabled = true
degraded_threshold_pct = 86.5
bad_threshold_pct = 21.5
min_samples = 121
bad_sigma_threshold = 4.5
repeated_bad_windows = 5
missing_grace_windows = 6
per_chip_downclock_mhz = 26
board_reset_budget = 4
min_operational_chips_per_chain = 8
board_profile_step_fraction = 0.25

[autotune.mode]
mode = "power-target"
target_watts = 3000
)";

AutotuneConfig every_key_expected() {
    AutotuneConfig c;
    c.power_target = {true, 3200, true, 410, 790, 1.0, 0.07, 6, 31};
    c.dps = {true, DpsObjective::target_power, 2900, true, 420, 780, 61, 4, 7, 2.0};
    c.bad_chip = {true, 86.5F, 21.5F, 121, 4.5F, 5, 6, 26, 4, 8, 0.25F};
    c.mode = Mode::PowerTarget{3000, false};
    return c;
}

TEST(AutotuneSection, AbsentEmptyAndDocumentedDefaultsAreTheDefaultRecord) {
    const AutotuneConfig defaults;
    EXPECT_EQ(read_ok(""), defaults);
    EXPECT_EQ(read_ok("[autotune]\n"), defaults);
    EXPECT_EQ(read_ok("autotune = []\n"), defaults);
    EXPECT_EQ(read_ok("[autotune]\npower_target = {}\ndps = []\nbad_chip = {}\n"), defaults);
    EXPECT_EQ(read_ok(DEFAULTS_WRITTEN_OUT), defaults);
    EXPECT_FALSE(defaults.dps.error_rate_ceiling.has_value());
    // No mode written: manual at 0 MHz and 0 mV in the default band.
    EXPECT_EQ(defaults.mode, Mode(Mode::Manual{0, 0, 400, 800}));
}

TEST(AutotuneSection, EveryKeyIsRead) {
    EXPECT_EQ(read_ok(EVERY_KEY), every_key_expected());
}

TEST(AutotuneSection, PositionalForms) {
    AutotuneConfig dps_on;
    dps_on.dps.enabled = true;
    dps_on.dps.objective = DpsObjective::max_hashrate;
    EXPECT_EQ(read_ok("[autotune]\ndps = [true, \"max_hashrate\"]\n"), dps_on);

    AutotuneConfig whole;
    whole.power_target.enabled = true;
    whole.bad_chip.min_samples = 50;
    whole.mode = Mode::Efficiency{};
    EXPECT_EQ(read_ok("autotune = [[true], {}, { min_samples = 50 }, [\"efficiency\"]]\n"), whole);
}

TEST(AutotuneSection, ModeIsReadByTheAutotuneModeReader) {
    AutotuneConfig efficiency;
    efficiency.mode = Mode::Efficiency{400, 800, 13700};
    EXPECT_EQ(read_ok("[autotune.mode]\nmode = \"efficiency\"\n"), efficiency);

    AutotuneConfig manual;
    manual.mode = Mode::Manual{500, 1300, 400, 800};
    EXPECT_EQ(read_ok("[autotune]\nmode = [\"manual\", 500, 1300]\n"), manual);

    // A fault inside the variant points at the whole mode table.
    EXPECT_EQ(read_autotune("[autotune.mode]\nmode = \"manual\"\nfreq_mhz = 500\n").error(),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | [autotune.mode]\n"
              "  | ^^^^^^^^^^^^^^^\n"
              "missing field `voltage_mv`\n");
}

TEST(AutotuneSection, ObjectiveForms) {
    struct Case {
        std::string_view value;
        DpsObjective expected;
    };
    const std::vector<Case> cases = {
        {R"("max_hashrate")", DpsObjective::max_hashrate},
        {R"("min_jth")", DpsObjective::min_jth},
        {R"("target_power")", DpsObjective::target_power},
        {"{ target_power = {} }", DpsObjective::target_power},
        {"{ max_hashrate = [] }", DpsObjective::max_hashrate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_ok("[autotune.dps]\nobjective = " + std::string(c.value) + "\n").dps.objective, c.expected);
    }
    EXPECT_EQ(read_ok("[autotune.dps.objective.min_jth]\n").dps.objective, DpsObjective::min_jth);
}

TEST(AutotuneSection, RefusedValues) {
    const std::string three = "one of `max_hashrate`, `min_jth`, `target_power`";
    const std::string dps_keys =
        "one of `enabled`, `objective`, `target_power_w`, `home_mode`, `frequency_band_min_mhz`, "
        "`frequency_band_max_mhz`, `tick_s`, `step_mhz`, `convergence_ticks`, `error_rate_ceiling`";
    struct Case {
        std::string_view doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"autotune = \"x\"", "invalid type: string \"x\", expected struct AutotuneConfig"},
        {"[autotune]\npower_target = 1", "invalid type: integer `1`, expected struct PowerTargetConfig"},
        {"[autotune]\ndps = true", "invalid type: boolean `true`, expected struct DpsConfig"},
        {"[autotune]\nbad_chip = \"off\"", "invalid type: string \"off\", expected struct BadChipConfig"},
        {"[autotune]\nmode = \"heater\"", "invalid type: string \"heater\", expected internally tagged enum TunerMode"},
        {"[autotune]\nmode = 2024-01-01", "missing field `mode`"},
        // A date-time where a refusing record is expected is an unknown key.
        {"autotune = 2024-01-01",
         "unknown field `$__brovand_toml_datetime`, expected one of `power_target`, `dps`, `bad_chip`, `mode`"},
        {"[autotune]\nenabled = true",
         "unknown field `enabled`, expected one of `power_target`, `dps`, `bad_chip`, `mode`"},
        {"[autotune.dps]\nkp = 1", "unknown field `kp`, expected " + dps_keys},
        {"[autotune.dps]\ntick_seconds = 1", "unknown field `tick_seconds`, expected " + dps_keys},
        {"[autotune.power_target]\ntick_s = 1",
         "unknown field `tick_s`, expected one of `enabled`, `target_watts`, `home_mode`, `frequency_band_min_mhz`, "
         "`frequency_band_max_mhz`, `kp`, `ki`, `slew_rate_mhz`, `tick_seconds`"},
        {"[autotune.power_target]\ntick_seconds = -1", "invalid value: integer `-1`, expected u64"},
        {"[autotune.power_target]\nslew_rate_mhz = 2.5", "invalid type: floating point `2.5`, expected u16"},
        {"[autotune.power_target]\nkp = \"2\"", "invalid type: string \"2\", expected f64"},
        {"[autotune.dps]\nconvergence_ticks = 256", "invalid value: integer `256`, expected u8"},
        {"[autotune.dps]\nstep_mhz = 70000", "invalid value: integer `70000`, expected u16"},
        {"[autotune.dps]\nerror_rate_ceiling = true", "invalid type: boolean `true`, expected f64"},
        {"[autotune.bad_chip]\nmin_operational_chips_per_chain = 300", "invalid value: integer `300`, expected u8"},
        {"[autotune.bad_chip]\nper_chip_downclock_mhz = 25.0", "invalid type: floating point `25.0`, expected u16"},
        // Objective.
        {"[autotune.dps]\nobjective = \"MIN_JTH\"", "unknown variant `MIN_JTH`, expected " + three},
        {"[autotune.dps]\nobjective = \"min-jth\"", "unknown variant `min-jth`, expected " + three},
        {"[autotune.dps]\nobjective = 1", "wanted string or table"},
        {"[autotune.dps]\nobjective = [\"min_jth\"]", "wanted string or table"},
        {"[autotune.dps]\nobjective = {}", "wanted exactly 1 element, found 0 elements"},
        {"[autotune.dps]\nobjective = { min_jth = {}, max_hashrate = {} }",
         "wanted exactly 1 element, more than 1 element"},
        {"[autotune.dps]\nobjective = { Min_jth = {} }", "unknown variant `Min_jth`, expected " + three},
        {"[autotune.dps]\nobjective = { min_jth = 1 }", "expected table, found integer"},
        {"[autotune.dps]\nobjective = { min_jth = true }", "expected table, found boolean"},
        {"[autotune.dps]\nobjective = { min_jth = 1.5 }", "expected table, found float"},
        {"[autotune.dps]\nobjective = { min_jth = [1] }", "expected empty table"},
        {"[autotune.dps]\nobjective = { min_jth = { a = 1 } }", "expected empty table"},
        {"[[autotune.dps.objective.min_jth]]\na = 1", "expected empty array"},
        {"[autotune]\ndps = [true, \"fast\"]", "unknown variant `fast`, expected " + three},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(message_of(c.doc), c.message);
    }
}

TEST(AutotuneSection, BadChipSkipsUnknownKeys) {
    AutotuneConfig bad_chip;
    bad_chip.bad_chip.enabled = true;
    EXPECT_EQ(read_ok("[autotune.bad_chip]\nkp = \"x\"\nenabled = true\nfuture = { a = [1] }\n"), bad_chip);
}

TEST(AutotuneSection, ReportsPointAtTheOffendingKeyOrValue) {
    EXPECT_EQ(read_autotune("[autotune]\nkp = 1\n").error(),
              "TOML parse error at line 2, column 1\n"
              "  |\n"
              "2 | kp = 1\n"
              "  | ^^\n"
              "unknown field `kp`, expected one of `power_target`, `dps`, `bad_chip`, `mode`\n");
    EXPECT_EQ(read_autotune("[autotune.dps]\nobjective = { min_jth = [1] }\n").error(),
              "TOML parse error at line 2, column 25\n"
              "  |\n"
              "2 | objective = { min_jth = [1] }\n"
              "  |                         ^^^\n"
              "expected empty table\n");
    EXPECT_EQ(read_autotune("[autotune.dps]\nconvergence_ticks = 256\n").error(),
              "TOML parse error at line 2, column 21\n"
              "  |\n"
              "2 | convergence_ticks = 256\n"
              "  |                     ^^^\n"
              "invalid value: integer `256`, expected u8\n");
}

}  // namespace
}  // namespace brovand::config

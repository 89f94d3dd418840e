/*
 * Tests the TOML state that lets the tuner resume with its last known good settings. Saving takes
 * the profiles, board identities, platform and clock from an AutoTuner, builds a state with a
 * hardware fingerprint and replaces state.toml by way of a temporary file. Loading tells a missing
 * file from an unreadable or malformed one, and the fingerprint rules then decide whether a stored
 * state fits the current hardware. A failed save returns nothing and shows up only as a log
 * warning, so those tests look at the captured events and at the old file.
 */
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

namespace brovand_autotuner::tuner {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using profile::ChipGrade;
using profile::TuningProfile;

// chain_id is not set, because the saved state takes it from the key in tuner.profiles. The power
// in stats, 999.0, differs from the top-level 1100.0, so the saved text shows that the top-level
// figure is the one used.
TuningProfile chain_profile(std::string chip_type, std::uint8_t chips) {
    TuningProfile p;
    p.chip_type = std::move(chip_type);
    p.chip_count = chips;
    p.voltage_mv = 13200;
    p.estimated_power_w = 1100.0;
    p.estimated_efficiency_jth = 21.5;
    p.stats.avg_freq_mhz = 550.0;
    p.stats.estimated_power_w = 999.0;
    for (std::uint8_t i = 0; i < chips; ++i) {
        profile::ChipProfile c;
        c.chip_index = i;
        c.max_stable_mhz = 575;
        c.operating_mhz = 550;
        c.grade = ChipGrade::B;
        c.error_rate = 0.25;
        p.chips.push_back(c);
    }
    return p;
}

// Fails the flush of the temporary state file alone, after its content has been written and before
// the rename.
struct FailFsync : brovand_common::fs::FsHooks {
    int before_fsync(std::string_view path) override { return path == "/data/brova/state.toml.tmp" ? EIO : 0; }
};

class ResumeStateTest : public ::testing::Test {
protected:
    // Declared before tuner and so destroyed after it, because the clock that tuner holds is built
    // on this context.
    boost::asio::io_context io;
    TempRoot temp;
    CaptureSubscriber capture;
    AutoTuner tuner;

    void SetUp() override {
        tuner.root = temp.root();
        // A test clock makes saved_at_unix_s predictable, without which the saved file could not
        // be compared as a whole.
        tuner.clock = std::make_shared<brovand_common::sim::TestClock>(io);
        tuner.profile_path = "/data/brova";
        tuner.platform = "bm1362-voltage-controlled";
    }
};

// Compared byte for byte with the saved file, including the final newline. chip_id 4962 is 0x1362
// in decimal, and each chip repeats the voltage of its chain. Fields without a value, such as the
// serial or the fitted curve, are left out, as TOML has no null.
constexpr std::string_view ONE_CHAIN = R"(version = 1
saved_at_unix_s = 1767225600

[fingerprint]
platform = "bm1362-voltage-controlled"

[[fingerprint.chains]]
chain_id = 6
chip_id = 4962
chip_count = 2

[[chains]]
chain_id = 6
chip_count = 2
voltage_mv = 13200
avg_freq_mhz = 550.0
estimated_power_w = 1100.0
estimated_efficiency_jth = 21.5

[[chains.chips]]
chip_index = 0
operating_mhz = 550
max_stable_mhz = 575
voltage_mv = 13200
grade = "B"
error_rate = 0.25

[[chains.chips]]
chip_index = 1
operating_mhz = 550
max_stable_mhz = 575
voltage_mv = 13200
grade = "B"
error_rate = 0.25
)";

TEST_F(ResumeStateTest, SavesTheLastKnownGoodStateAndLoadsItBack) {
    tuner.profiles[6] = chain_profile("BM1362", 2);
    save_resume_state(tuner);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(temp.read("/data/brova/state.toml"), ONE_CHAIN);
    EXPECT_FALSE(temp.exists("/data/brova/state.toml.tmp"));

    // Two layers: the outer result holds an error or a value, and the value is itself empty when
    // there is no file. Both are checked before the state is used.
    auto loaded = load_resume_state(temp.root(), resume_state_path(tuner.profile_path));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value());
    // Built from the live tuner in the same way as after a restart, so the match shows that
    // nothing is lost in the file.
    const auto current = telemetry::build_hardware_fingerprint(tuner.profiles, tuner.platform, {});
    EXPECT_TRUE(telemetry::fingerprints_match(**loaded, current));
    EXPECT_EQ((*loaded)->chains.size(), 1u);
}

TEST_F(ResumeStateTest, CurvesOptimalVoltageAndOrder) {
    TuningProfile seven = chain_profile("BM1362", 2);
    // When an optimal voltage is set it replaces voltage_mv, so 12800 and not 13200 is expected
    // for the chain and its chips.
    seven.optimal_voltage_mv = 12800;
    // Three points fix a quadratic exactly. With x in volts, 12, 13 and 14 give 500, 600 and 650
    // MHz for a = -25, b = 725 and c = -4600: at 13 that is -4225 + 9425 - 4600 = 600. The fit
    // error is therefore zero apart from rounding.
    seven.chips[0].vf_curve = std::vector<profile::VfPoint>{
        {12000, 500, 0, 0, 0}, {13000, 600, 0, 0, 0}, {14000, 650, 0, 0, 0}};
    // An empty curve gives nothing to fit, so this chip must come out without a curve and without
    // an error figure.
    seven.chips[1].vf_curve = std::vector<profile::VfPoint>{};
    tuner.profiles[7] = seven;
    // XX cannot be read as a chip id, and the fingerprint then records 0. The chain is still
    // saved.
    tuner.profiles[2] = chain_profile("XX", 1);
    tuner.profiles[6] = chain_profile("BM1397", 0);
    tuner.board_identities[7] = BoardIdentity{"SN7", "fp", 0x8A};
    // There is no profile for chain 9, so this identity must not add a chain: three are expected
    // below, in the order 2, 6, 7 and not in the order of insertion.
    tuner.board_identities[9] = BoardIdentity{"SN9", std::nullopt, std::nullopt};
    save_resume_state(tuner);

    auto loaded = load_resume_state(temp.root(), "/data/brova/state.toml");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    const AutotunerResumeState& s = **loaded;
    ASSERT_EQ(s.chains.size(), 3u);
    EXPECT_EQ(s.chains[0].chain_id, 2);
    EXPECT_EQ(s.chains[1].chain_id, 6);
    EXPECT_TRUE(s.chains[1].chips.empty());
    const LastKnownGoodChainState& c7 = s.chains[2];
    EXPECT_EQ(c7.voltage_mv, 12800);
    EXPECT_EQ(c7.chips[1].voltage_mv, 12800);
    ASSERT_TRUE(c7.chips[0].mcr_curve.has_value());
    EXPECT_NEAR(c7.chips[0].mcr_curve->a * 13.0 * 13.0 + c7.chips[0].mcr_curve->b * 13.0 + c7.chips[0].mcr_curve->c,
                600.0, 1e-6);
    EXPECT_NEAR(*c7.chips[0].mcr_rms_error_mhz, 0.0, 1e-6);
    EXPECT_FALSE(c7.chips[1].mcr_curve.has_value());
    EXPECT_FALSE(c7.chips[1].mcr_rms_error_mhz.has_value());

    const auto& fp = s.fingerprint.chains;
    ASSERT_EQ(fp.size(), 3u);
    EXPECT_EQ(fp[0], (ChainHardwareFingerprint{2, 0, 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(fp[1], (ChainHardwareFingerprint{6, 0x1397, 0, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(fp[2], (ChainHardwareFingerprint{7, 0x1362, 2, "SN7", "fp", 0x8A}));
    // The keys come out in alphabetical order, not in field order. Numbers are decimal in JSON:
    // 0x1362 is 4962 and 0x8A is 138.
    EXPECT_EQ(fp[2].serialize_json().dump(),
              R"({"chain_id":7,"chip_count":2,"chip_id":4962,"dspic_fw_byte":138,"eeprom_fingerprint":"fp","eeprom_serial":"SN7"})");

    // Everything the writer wrote reads back as it was.
    auto again = resume_state_to_toml(s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(resume_state_from_toml(*again).value(), s);
}

// With no profiles the save returns early and without a warning, so an earlier good state is not
// replaced by an empty one.
TEST_F(ResumeStateTest, NothingToSaveTouchesNothing) {
    temp.write("/data/brova/state.toml", "old");
    save_resume_state(tuner);
    EXPECT_EQ(temp.read("/data/brova/state.toml"), "old");
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(ResumeStateTest, FailedSavesWarnAndKeepThePreviousFile) {
    tuner.profiles[6] = chain_profile("BM1362", 2);
    temp.write("/data/brova/state.toml", "old");
    struct Case {
        std::string name;
        std::string error;
    };
    // The ASSERT inside leaves only this lambda, not the whole test. The capture is cleared at the
    // end so that the next block can again expect exactly one warning.
    auto expect_warning = [&](std::string_view error) {
        auto warn = capture.with_message("Failed to save autotuner resume state");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("error"), error);
        EXPECT_EQ(warn[0].field("path"), "/data/brova/state.toml");
        EXPECT_EQ(temp.read("/data/brova/state.toml"), "old");
        capture.clear();
    };
    {
        SCOPED_TRACE("flush");
        // Each block changes a copy, so the fixture's tuner stays usable for the good save at the
        // end, which must give ONE_CHAIN without any serial.
        AutoTuner t = tuner;
        t.root = temp.root().with_hooks(std::make_shared<FailFsync>());
        save_resume_state(t);
        expect_warning("profile I/O error: Input/output error (os error 5)");
    }
    {
        SCOPED_TRACE("not UTF-8");
        AutoTuner t = tuner;
        t.board_identities[6] = BoardIdentity{std::string("SN\xfe"), std::nullopt, std::nullopt};
        // Placed here to show the order of steps: the text is built before the temporary file is
        // opened, so a value that cannot be serialized leaves this content alone.
        temp.write("/data/brova/state.toml.tmp", "leftover");
        save_resume_state(t);
        expect_warning(
            "config error: state serialize error: `fingerprint.chains.eeprom_serial` is not valid UTF-8");
        EXPECT_EQ(temp.read("/data/brova/state.toml.tmp"), "leftover");
    }
    {
        SCOPED_TRACE("directory");
        temp.write("/data/file", "x");
        AutoTuner t = tuner;
        t.profile_path = "/data/file/brova";
        save_resume_state(t);
        auto warn = capture.with_message("Failed to save autotuner resume state");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("path"), "/data/file/brova/state.toml");
        // rfind with position 0 tests for a prefix. The operating system's wording after it is
        // left open.
        EXPECT_EQ(warn[0].field("error")->rfind("profile I/O error: ", 0), 0u);
        capture.clear();
    }
    // A leftover temporary file does not stop the next save.
    save_resume_state(tuner);
    EXPECT_EQ(temp.read("/data/brova/state.toml"), ONE_CHAIN);
}

TEST_F(ResumeStateTest, LoadOutcomes) {
    const std::string path = "/data/brova/state.toml";
    // Uses its own root for each text, so the fixture's root stays without a file for the check
    // that follows.
    auto load_text = [&](std::string_view content) {
        TempRoot t;
        t.write(path, content);
        return load_resume_state(t.root(), path);
    };
    // No file is the normal first start: a success with an empty value, not an error.
    EXPECT_EQ(load_resume_state(temp.root(), path).value(), std::nullopt);

    // A directory at the path can be found but not read as a file, so it must be reported as an
    // error and not as a missing state. On Linux the errno is EISDIR, 21.
    temp.mkdir(path);
    auto dir = load_resume_state(temp.root(), path);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().to_string(), "profile I/O error: Is a directory (os error 21)");

    // The bad byte sits in a TOML comment and is still refused, because the whole text has to be
    // UTF-8. The kind is ProfileIo, while malformed TOML gives Config.
    auto bad_utf8 = load_text("version = 1\n# \xff\n");
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error().kind(), TunerError::Kind::ProfileIo);

    struct Case {
        std::string name;
        std::string text;
        std::string error_part;  // "": loads
    };
    const std::string body = std::string(ONE_CHAIN);
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = body;
        // The piece must occur in ONE_CHAIN: if find returns npos, replace throws
        // std::out_of_range. Where it occurs more than once, as grade does, the first one is
        // changed.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // A table may also be given as an array of its fields in order, so [6, 4962, 3] is chain id,
    // chip id and chip count, and optional fields at the end may be missing. A required one may
    // not: the fingerprint needs two elements. Unknown keys and a leading byte order mark are
    // skipped.
    const Case cases[] = {
        {"empty", "", "missing field `version`"},
        {"no saved_at", replaced("saved_at_unix_s = 1767225600\n", ""), "missing field `saved_at_unix_s`"},
        {"float chip id", replaced("chip_id = 4962", "chip_id = 4962.0"), "invalid type: floating point `4962.0`"},
        {"grade E", replaced("grade = \"B\"", "grade = \"E\""), "unknown variant `E`"},
        {"syntax", "version = = 1\n", "TOML parse error at line 1, column"},
        {"integer float", replaced("estimated_power_w = 1100.0", "estimated_power_w = 1100"), ""},
        {"extra keys", "extra = 1\n" + replaced("[fingerprint]", "[other]\nx = [1]\n\n[fingerprint]\nfoo = 1"), ""},
        {"bom", "\xEF\xBB\xBF" + body, ""},
        {"array forms", "version = 1\nsaved_at_unix_s = 0\nfingerprint = [\"p\", [[6, 4962, 3]]]\n"
                        "chains = [[6, 1, 13000, 1.0, 2, 3.0, [[0, 1, 2, 3, \"A\", 0.0, [1.0, 2, 3.0], 0.5]]]]\n", ""},
        {"short array", "version = 1\nsaved_at_unix_s = 0\nfingerprint = [\"p\"]\nchains = []\n",
         "invalid length 1, expected struct AutotunerHardwareFingerprint with 2 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_text(c.text);
        if (c.error_part.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_TRUE(r->has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), TunerError::Kind::Config);
        EXPECT_EQ(r.error().to_string().rfind("config error: state parse error: ", 0), 0u) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
    auto widened = load_text(replaced("estimated_power_w = 1100.0", "estimated_power_w = 1200"));
    EXPECT_EQ((*widened)->chains[0].estimated_power_w, 1200.0);
    // Index 8 is the "array forms" row, so a row added before it shifts this number. The integer 2
    // in the curve must widen to 2.0.
    auto arrays = load_text(cases[8].text);
    EXPECT_EQ((*arrays)->chains[0].chips[0].mcr_curve, (QuadraticFunc{1.0, 2.0, 3.0}));
}

TEST(ResumeFingerprintTest, MatchRules) {
    AutotunerResumeState state;
    state.fingerprint.platform = "bm1362-voltage-controlled";
    state.fingerprint.chains = {{6, 0x1362, 3, std::nullopt, std::nullopt, std::nullopt},
                                {7, 0x1362, 3, "SN", std::nullopt, 0x8A}};
    // The current hardware is a plain copy of the stored fingerprint. Each case below starts again
    // from state and changes one thing, so a mismatch has a single cause.
    const AutotunerHardwareFingerprint current = state.fingerprint;
    struct Case {
        std::string name;
        AutotunerResumeState stored;
        bool match;
    };
    std::vector<Case> cases;
    cases.push_back({"same", state, true});
    AutotunerResumeState s = state;
    // The age of a state plays no part in the match.
    s.saved_at_unix_s = 0;
    cases.push_back({"old", s, true});
    s = state;
    s.version = 2;
    cases.push_back({"version 2", s, false});
    s = state;
    s.fingerprint.platform.reset();
    cases.push_back({"no platform", s, false});
    s = state;
    s.fingerprint.platform = "BM1362-voltage-controlled";
    cases.push_back({"platform case", s, false});
    s = state;
    // Chains are compared position by position, so the same two chains in another order do not
    // match. Saved chains are in ascending order of id.
    std::swap(s.fingerprint.chains[0], s.fingerprint.chains[1]);
    cases.push_back({"order", s, false});
    s = state;
    s.fingerprint.chains[0].eeprom_serial = "SN";
    cases.push_back({"new serial", s, false});
    s = state;
    // Serials are compared as optionals: a value on one side and none on the other is a mismatch,
    // whichever side has it.
    s.fingerprint.chains[1].eeprom_serial.reset();
    cases.push_back({"lost serial", s, false});
    s = state;
    s.fingerprint.chains.pop_back();
    cases.push_back({"fewer chains", s, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(telemetry::fingerprints_match(c.stored, current), c.match);
    }
    AutotunerResumeState empty;
    empty.fingerprint.platform = "p";
    // With equal platforms and no chains on either side there is nothing to differ, so the states
    // match.
    EXPECT_TRUE(telemetry::fingerprints_match(empty, AutotunerHardwareFingerprint{"p", {}}));
}

}  // namespace
}  // namespace brovand_autotuner::tuner

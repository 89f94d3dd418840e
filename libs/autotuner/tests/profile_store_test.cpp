/*
 * Exercises saving and loading tuning profiles, and their backups, in a temporary root directory,
 * with log events captured for comparison. A save checks the values, writes a temporary file,
 * flushes it and renames it over the final name, and the tests break these steps one by one to see
 * which files remain. A load parses the file, upgrades older versions in memory and checks the
 * chip count, giving an empty result when any of this fails. The last test covers the checks that
 * compare a loaded profile with the hardware. Captured events pile up, so tests clear them before
 * the step whose log they check.
 */
#include <brovand_autotuner/profile.hpp>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

namespace brovand_autotuner::profile {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

constexpr std::string_view DIR = "/data/brova";

// chip_count has to equal the number of entries in chips, or load_profile refuses the file. The
// average is set by hand to 612.4 although the chips run at 600, so the log text can show the
// rounding to 612 and the load can show that saved statistics are kept as they are.
TuningProfile three_chips(std::uint8_t chain_id = 6) {
    TuningProfile p;
    p.chip_type = "BM1362";
    p.chain_id = chain_id;
    p.chip_count = 3;
    p.voltage_mv = 13200;
    p.tuned_at = "1767225600";
    for (std::uint8_t i = 0; i < 3; ++i) {
        ChipProfile c;
        c.chip_index = i;
        c.max_stable_mhz = 625;
        c.operating_mhz = 600;
        c.grade = ChipGrade::A;
        c.nonces_counted = 100;
        p.chips.push_back(c);
    }
    p.stats.avg_freq_mhz = 612.4;
    p.stats.min_freq_mhz = 600;
    p.stats.max_freq_mhz = 600;
    p.stats.grade_a = 3;
    return p;
}

// Fails the write or the flush of one path with an errno.
struct FailingFs : brovand_common::fs::FsHooks {
    std::string write_path;
    std::string fsync_path;
    // EIO is 5 on Linux, which is where the "os error 5" in the expected messages comes from.
    int err = EIO;
    // Returning 0 lets the step go ahead and any other value is reported as its errno. The whole
    // path is compared, so other files in the same root are written normally.
    int before_write(std::string_view path, std::string_view) override { return path == write_path ? err : 0; }
    int before_fsync(std::string_view path) override { return path == fsync_path ? err : 0; }
};

// GoogleTest builds a new fixture object for each test, so no files or log events carry over from
// one test to the next.
class ProfileStoreTest : public ::testing::Test {
protected:
    TempRoot temp;
    CaptureSubscriber capture;

    // Writes the content directly, bypassing save_profile, so that a test can place old or odd
    // documents that the saver itself would not produce.
    void put(std::uint8_t chain, std::string_view content, bool backup = false) {
        temp.write(backup ? backup_file_path(DIR, chain) : profile_file_path(DIR, chain), content);
    }
};

TEST_F(ProfileStoreTest, SaveCreatesTheDirectoryAndLoadsBack) {
    const TuningProfile p = three_chips();
    ASSERT_TRUE(save_profile(temp.root(), p, DIR).has_value());
    EXPECT_EQ(temp.read("/data/brova/autotune-chain6.json"), profile_to_json(p).value());
    // The temporary name must be gone after a successful save, because the rename moves it to the
    // final name.
    EXPECT_FALSE(temp.exists("/data/brova/autotune-chain6.json.tmp"));
    auto saved = capture.with_message("Tuning profile saved — 3 chips, avg 612 MHz (3 A / 0 B / 0 C / 0 D)");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].field("avg_freq"), "612");
    EXPECT_EQ(saved[0].field("path"), "/data/brova/autotune-chain6.json");

    // Without this the events of the save would still be there when the load is checked.
    capture.clear();
    auto loaded = load_profile(temp.root(), DIR, 6);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, p);
    EXPECT_TRUE(capture.contains("Loaded saved tuning profile (V2)"));
    // The saved text BM1362 is compared as the number 0x1362, together with the chain and the chip
    // count.
    EXPECT_TRUE(matches_hardware(*loaded, 6, 0x1362, 3));

    ASSERT_TRUE(save_backup_profile(temp.root(), p, DIR).has_value());
    EXPECT_TRUE(capture.contains("Profile backup saved before optimization"));
    EXPECT_EQ(load_backup_profile(temp.root(), DIR, 6), p);
}

// The file name is joined with a slash and the directory is not normalised. POSIX treats the
// double slash as a single one, so the path still works, but text comparisons must expect it.
TEST_F(ProfileStoreTest, DirectoryEndingInSlashGivesADoubleSlash) {
    EXPECT_EQ(profile_file_path("/data/brova/", 0), "/data/brova//autotune-chain0.json");
    EXPECT_EQ(backup_file_path("d", 255), "d/autotune-chain255.backup.json");
}

// A file that readers refuse is never written (the reader would turn a
// saved result into a re-tune).
TEST_F(ProfileStoreTest, SaveRefusesWhatTheReaderRefusesAndWritesNothing) {
    struct Case {
        std::string name;
        TuningProfile profile;
        std::string text;
    };
    // Each profile carries a single bad value, so the path in the error text, such as
    // chips[2].error_rate, has to point at exactly that one.
    TuningProfile nan_rate = three_chips();
    nan_rate.chips[2].error_rate = std::numeric_limits<double>::quiet_NaN();
    TuningProfile inf_power = three_chips();
    inf_power.estimated_power_w = std::numeric_limits<double>::infinity();
    TuningProfile bad_stats = three_chips();
    bad_stats.stats.avg_freq_mhz = -std::numeric_limits<double>::infinity();
    TuningProfile bad_point = three_chips();
    bad_point.chips[0].vf_curve = std::vector<VfPoint>{{13000, 600, 1.0, std::nan(""), 1.0}};
    TuningProfile bad_text = three_chips();
    bad_text.hashboard_sku = std::string("BHB\xff");
    const Case cases[] = {
        {"error rate", nan_rate, "profile parse error: `chips[2].error_rate` is not a finite number (NaN)"},
        {"power", inf_power, "profile parse error: `estimated_power_w` is not a finite number (inf)"},
        {"stats", bad_stats, "profile parse error: `stats.avg_freq_mhz` is not a finite number (-inf)"},
        {"vf point", bad_point,
         "profile parse error: `chips[0].vf_curve[0].estimated_hashrate_ghs` is not a finite number (NaN)"},
        {"utf-8", bad_text, "profile parse error: `hashboard_sku` is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both savers must refuse with the same error kind and text, since they check the same
        // profile data.
        for (bool backup : {false, true}) {
            auto r = backup ? save_backup_profile(temp.root(), c.profile, DIR)
                            : save_profile(temp.root(), c.profile, DIR);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), TunerError::Kind::ProfileParse);
            EXPECT_EQ(r.error().to_string(), c.text);
        }
        // No temporary file either: the values are checked before anything is opened for writing.
        EXPECT_FALSE(temp.exists("/data/brova/autotune-chain6.json"));
        EXPECT_FALSE(temp.exists("/data/brova/autotune-chain6.json.tmp"));
        EXPECT_FALSE(temp.exists("/data/brova/autotune-chain6.backup.json.tmp"));
    }
    // An empty optional float that is not finite reads back as empty, so it may be written.
    TuningProfile optional_nan = three_chips();
    optional_nan.calibrated_c_eff = std::nan("");
    EXPECT_TRUE(save_profile(temp.root(), optional_nan, DIR).has_value());
    EXPECT_FALSE(load_profile(temp.root(), DIR, 6)->calibrated_c_eff.has_value());
}

// A power cut at any step leaves the old file or the new one, and a failed
// flush stops before the rename: a renamed but unflushed file can come back
// empty after a power cut.
TEST_F(ProfileStoreTest, FailedStepsLeaveTheOldFile) {
    // Old and new differ in voltage_mv, 13200 against 12800, which is enough to tell which
    // document is on disk.
    const TuningProfile old_profile = three_chips();
    ASSERT_TRUE(save_profile(temp.root(), old_profile, DIR).has_value());
    const std::string old_text = temp.read("/data/brova/autotune-chain6.json");
    TuningProfile next = three_chips();
    next.voltage_mv = 12800;

    // Failures are aimed at the temporary name because the data is written and flushed there. The
    // final name is touched only by the rename.
    const std::string temp_path = "/data/brova/autotune-chain6.json.tmp";
    for (const bool fail_flush : {false, true}) {
        SCOPED_TRACE(fail_flush ? "flush" : "write");
        // The conditional expression names a member, not a copy, so the assignment sets the path
        // in the hooks object itself. One step fails per pass.
        auto hooks = std::make_shared<FailingFs>();
        (fail_flush ? hooks->fsync_path : hooks->write_path) = temp_path;
        capture.clear();
        // The hooks go with the root returned here. Saves made later in this test through the
        // plain temp.root() succeed on the same path.
        auto r = save_profile(temp.root().with_hooks(hooks), next, DIR);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "profile I/O error: Input/output error (os error 5)");
        EXPECT_EQ(temp.read("/data/brova/autotune-chain6.json"), old_text);
        // The success message may be logged only after the rename, or the log would claim a save
        // that never reached the final file.
        EXPECT_FALSE(capture.contains("Tuning profile saved — 3 chips, avg 612 MHz (3 A / 0 B / 0 C / 0 D)"));
    }

    // Rename onto a directory fails: the complete temporary file stays.
    temp.mkdir("/data/brova/autotune-chain7.json/occupied");
    TuningProfile seven = three_chips(7);
    auto r = save_profile(temp.root(), seven, DIR);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TunerError::Kind::ProfileIo);
    EXPECT_EQ(temp.read("/data/brova/autotune-chain7.json.tmp"), profile_to_json(seven).value());

    // A leftover temporary file (crash, failed save) is overwritten by the next save.
    temp.write(temp_path, "{ torn");
    ASSERT_TRUE(save_profile(temp.root(), next, DIR).has_value());
    EXPECT_FALSE(temp.exists(temp_path));
    // Reading 12800 shows that the new profile took the place of the 13200 one, so neither the
    // torn text nor the old file survived.
    EXPECT_EQ(load_profile(temp.root(), DIR, 6)->voltage_mv, 12800);
}

// What a kill between the write and the rename would leave behind is no one
// else's to read, also where a wider leftover of the same name was.
TEST_F(ProfileStoreTest, TemporaryIsOwnerOnlyOverAWiderLeftover) {
    const std::string temp_path = "/data/brova/autotune-chain6.json.tmp";
    temp.write(temp_path, "{ torn");
    // On POSIX the mode given to open applies only when the file is created. An existing 0644 file
    // would keep its mode, so the saver has to do more than pass 0600 when it opens the file.
    std::filesystem::permissions(temp.path(temp_path), std::filesystem::perms(0644));
    auto hooks = std::make_shared<FailingFs>();
    // A failing flush stands for the kill: the data has been written, the rename is not reached
    // and the temporary file stays behind to be inspected.
    hooks->fsync_path = temp_path;
    ASSERT_FALSE(save_profile(temp.root().with_hooks(hooks), three_chips(), DIR).has_value());
    ASSERT_TRUE(temp.exists(temp_path));
    EXPECT_EQ(std::filesystem::status(temp.path(temp_path)).permissions(), std::filesystem::perms(0600));
}

// A regular file sits where a parent directory is needed, so the directory cannot be created. The
// saver logs that and still goes on to the write, whose error is the one returned.
TEST_F(ProfileStoreTest, UncreatableDirectoryIsLoggedThenTheWriteFails) {
    temp.write("/data/file", "x");
    auto r = save_profile(temp.root(), three_chips(), "/data/file/sub");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TunerError::Kind::ProfileIo);
    auto warn = capture.with_message("Failed to create profile directory");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("dir"), "/data/file/sub");
    EXPECT_TRUE(save_backup_profile(temp.root(), three_chips(), "/data/file/sub").error().kind() ==
                TunerError::Kind::ProfileIo);
    EXPECT_TRUE(capture.contains("Failed to create backup directory"));
}

// Members only, without braces or a version, so a test can put its own members in front, each
// ending in a comma. They come first, which matters when a key is repeated.
constexpr std::string_view V1_BODY = R"("chip_type": "BM1362", "chain_id": 6, "chip_count": 1, "voltage_mv": 13000,
  "tuned_at": "5", "chips": [{"chip_index": 0, "max_stable_mhz": 600, "operating_mhz": 600, "grade": "A",
  "error_rate": 0.0, "nonces_counted": 1}],
  "stats": {"avg_freq_mhz": 600.0, "min_freq_mhz": 600, "max_freq_mhz": 600, "grade_a": 1, "grade_b": 0,
  "grade_c": 0, "grade_d": 0, "tuning_duration_s": 1.0})";

TEST_F(ProfileStoreTest, LoadUpgradesOlderVersionsInMemoryOnly) {
    struct Case {
        std::string version_member;  // "" for none
        // The version number expected in the migration message, not the version the loaded profile
        // ends up with, which is 2 in every row.
        std::string old_version;
    };
    // Only a non-negative integer counts as a version. A missing one, the float 2.0, the string
    // "2" and -1 are all taken as 1, while 0 is kept as 0, so each row goes through the upgrade.
    const Case cases[] = {{"", "1"}, {"\"version\": 0,", "0"}, {"\"version\": 2.0,", "1"},
                          {"\"version\": \"2\",", "1"}, {"\"version\": -1,", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version_member);
        const std::string text = "{" + c.version_member + std::string(V1_BODY) + "}";
        put(6, text);
        capture.clear();
        auto p = load_profile(temp.root(), DIR, 6);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->version, 2u);
        EXPECT_FALSE(p->calibrated_c_eff.has_value());
        auto migrating = capture.with_message("Migrating profile from V" + c.old_version + " to V2");
        ASSERT_EQ(migrating.size(), 1u);
        EXPECT_EQ(migrating[0].field("new_version"), "2");
        EXPECT_TRUE(capture.contains("Loaded saved tuning profile (V2)"));
        // The upgraded profile is not written back, so the file on disk keeps its old bytes.
        EXPECT_EQ(temp.read("/data/brova/autotune-chain6.json"), text);
    }
    put(6, "{\"calibrated_c_eff\": 0.5," + std::string(V1_BODY) + "}");
    // A coefficient that an old document already holds survives the upgrade. It is empty
    // afterwards only when the document had none.
    EXPECT_EQ(load_profile(temp.root(), DIR, 6)->calibrated_c_eff, 0.5);

    // Newer versions load and are refused by the compatibility check.
    put(6, "{\"version\": 3," + std::string(V1_BODY) + "}");
    capture.clear();
    auto v3 = load_profile(temp.root(), DIR, 6);
    ASSERT_TRUE(v3.has_value());
    EXPECT_TRUE(capture.contains("Loaded saved tuning profile (V3)"));
    // Chip type and count agree with the profile, which leaves the version, 3 against the
    // supported 2, as the reason for refusing.
    EXPECT_FALSE(is_compatible(*v3, "BM1362", 1));
    auto newer = capture.with_message("Profile version 3 is newer than supported version 2 — re-tuning");
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(newer[0].field("current"), "2");

    // The upgrade reads a generic document: a repeated key keeps its last value.
    put(6, "{\"chain_id\": 1," + std::string(V1_BODY) + "}");
    // The document holds chain_id 1 and then 6 from V1_BODY, so 6 wins. Reading with
    // profile_from_json directly refuses a repeated key, as the backup case in the next test
    // shows.
    EXPECT_EQ(load_profile(temp.root(), DIR, 6)->chain_id, 6);
}

TEST_F(ProfileStoreTest, LoadFailuresGiveNone) {
    struct Case {
        std::string name;
        // A missing file and an empty one need separate marks because they behave differently: the
        // first is silent, the second logs a parse warning.
        std::string content;  // "-": no file
        bool backup;
        std::string event;    // "": none
    };
    // The searched text is 15 characters long, hence the count. The offset is found in one copy of
    // V1_BODY and used in another, which works because both hold the same text. The result claims
    // 4 chips but lists one.
    const std::string mismatch = "{\"version\": 2," + std::string(V1_BODY).replace(
        std::string(V1_BODY).find("\"chip_count\": 1"), 15, "\"chip_count\": 4") + "}";
    const std::string duplicate = "{\"version\": 2, \"chain_id\": 1," + std::string(V1_BODY) + "}";
    // Missing files and text that is not UTF-8 give no event; the other rows give one warning. The
    // backup loader has its own messages and does not upgrade, so a document without a version,
    // which load_profile would accept, is refused there.
    const Case cases[] = {
        {"missing", "-", false, ""},
        {"missing backup", "-", true, ""},
        {"not utf-8", "{\xff}", false, ""},
        {"empty", "", false, "Failed to parse saved profile JSON — will re-tune from scratch"},
        {"truncated", "{\"version\": 2, \"chip", false, "Failed to parse saved profile JSON — will re-tune from scratch"},
        {"trailing", "{} {}", false, "Failed to parse saved profile JSON — will re-tune from scratch"},
        {"typed", "{\"version\": 2}", false,
         "Failed to deserialize profile after migration — will re-tune from scratch"},
        {"count", mismatch, false, "Profile chip count mismatch — will re-tune from scratch"},
        {"backup count", mismatch, true, "Backup profile chip count mismatch"},
        {"backup duplicate", duplicate, true, "Failed to parse backup profile"},
        {"backup v1 not upgraded", "{" + std::string(V1_BODY) + "}", true, "Failed to parse backup profile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root per row keeps the file of an earlier row from being found by a later one.
        TempRoot fresh;
        if (c.content != "-") {
            fresh.write(c.backup ? backup_file_path(DIR, 6) : profile_file_path(DIR, 6), c.content);
        }
        capture.clear();
        auto p = c.backup ? load_backup_profile(fresh.root(), DIR, 6) : load_profile(fresh.root(), DIR, 6);
        EXPECT_FALSE(p.has_value());
        const auto events = capture.events();
        if (c.event.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            // Exactly one event: the loader stops at the first problem and does not report it
            // twice.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].message, c.event);
            EXPECT_EQ(events[0].level, brovand_common::log::Level::Warn);
        }
    }
    TempRoot fresh;
    fresh.write(profile_file_path(DIR, 6), mismatch);
    capture.clear();
    (void)load_profile(fresh.root(), DIR, 6);
    auto ev = capture.with_message("Profile chip count mismatch — will re-tune from scratch");
    ASSERT_EQ(ev.size(), 1u);
    // Here expected is the chip_count stated in the file, 4, and actual is the length of its chips
    // list, 1.
    EXPECT_EQ(ev[0].field("expected"), "4");
    EXPECT_EQ(ev[0].field("actual"), "1");
}

TEST_F(ProfileStoreTest, HardwareChecks) {
    struct Case {
        std::string name;
        std::string chip_type;
        std::uint8_t profile_chain;
        std::uint8_t chain;
        std::uint16_t chip_id;
        std::uint8_t chips;
        std::string event;  // "": match
        std::string expected;
        std::string saved;
    };
    // Each failing row breaks one check and expects one event. Chip ids are logged in hexadecimal
    // and chain and count in decimal, so the saved BM1362 appears as 0x1362. When the name cannot
    // be parsed there is no id to show, and the saved field holds the raw text.
    const Case cases[] = {
        {"match", "BM1362", 6, 6, 0x1362, 3, "", "", ""},
        {"lower case", "bm1362", 6, 6, 0x1362, 3, "Profile chip type could not be parsed into chip id", "", "bm1362"},
        {"too wide", "BM10000", 6, 6, 0x1362, 3, "Profile chip type could not be parsed into chip id", "", "BM10000"},
        {"chip id", "BM1362", 6, 6, 0x1397, 3, "Profile chip id mismatch", "0x1397", "0x1362"},
        {"chain", "BM1362", 7, 6, 0x1362, 3, "Profile chain id mismatch", "6", "7"},
        {"count", "BM1362", 6, 6, 0x1362, 4, "Profile chip count mismatch", "4", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TuningProfile p = three_chips(c.profile_chain);
        p.chip_type = c.chip_type;
        capture.clear();
        // An empty event text stands for a match, so the return value and the log are tied to the
        // same column.
        EXPECT_EQ(matches_hardware(p, c.chain, c.chip_id, c.chips), c.event.empty());
        const auto events = capture.events();
        if (c.event.empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, c.event);
        if (!c.expected.empty()) {
            EXPECT_EQ(events[0].field("expected"), c.expected);
        }
        EXPECT_EQ(events[0].field("saved"), c.saved);
    }
    // is_compatible takes the chip type as text and needs an exact match, so a different case or a
    // trailing space is enough to refuse. matches_hardware compares the parsed number instead.
    for (std::string_view other : {"bm1362", "BM1362 ", "BM1397"}) {
        capture.clear();
        EXPECT_FALSE(is_compatible(three_chips(), other, 3));
        EXPECT_TRUE(capture.contains("Profile chip type mismatch"));
    }
}

}  // namespace
}  // namespace brovand_autotuner::profile

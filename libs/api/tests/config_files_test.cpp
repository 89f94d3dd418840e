/*
 * Exercises the atomic file writer and the configuration layers that read and save through it. The
 * early tests cover the writer itself, its generation counter and the cached loader, which decides
 * by file size, time and generation whether to read again. The later ones follow a document from
 * load through schema stamping, parsing and saving one section to the typed readers and writers of
 * home settings. Tests that touch files build their own TempRoot, under which "/data/brovand.toml"
 * is the primary and "/etc/brovand.toml" the fallback. The umask, the loader check and the
 * generation belong to the whole process, so guards restore the first two and the third is
 * compared with its starting value.
 */
#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

namespace rest = brovand_api::rest;
namespace fs_util = brovand_api::fs_util;
using brovand_common::sim::TempRoot;

// Matches on ".tmp." inside the name and looks at one directory level, so a temporary in a
// subdirectory of `dir` is not found.
std::vector<std::string> temp_siblings(const TempRoot& tmp, std::string_view dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path(dir))) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) out.push_back(name);
    }
    return out;
}

// The mask drops the file type bits, so a regular file's 0100644 comes back as 0644. If stat fails
// the test is marked failed and the zeroed struct yields 0.
std::uint32_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Puts the file's modification time back, so only the content tells a change.
void set_mtime(const std::filesystem::path& p, const timespec& when) {
    // The first element is the access time and the second the modification time; both get the same
    // value. ASSERT works here because the function returns void.
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keeps nanoseconds as well as seconds, so set_mtime can put back exactly the same stamp. EXPECT
// is needed because ASSERT would not compile in a function that returns a value.
timespec mtime_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

// Pins the process umask for a scope. The destructor puts the old mask back even when a failed
// ASSERT leaves the test early, so later tests are not affected.
class ScopedUmask {
public:
    // umask() hands back the previous mask as it sets the new one, so a single call both applies
    // and saves.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Records the modes of the temporaries of "/data" at the moment of the sync.
class TempModeProbe final : public brovand_common::fs::FsHooks {
public:
    // `dir` is a real path on the host, as given by TempRoot::path(), not a path inside the root.
    // With `fail_with` at 0 the sync goes ahead; an errno value makes the write fail with that
    // error.
    explicit TempModeProbe(std::filesystem::path dir, int fail_with = 0) : m_dir(std::move(dir)), m_fail(fail_with) {}
    // Runs while the temporary still has its own name, the one moment when its mode can be seen.
    // The path argument is ignored and the directory is scanned instead.
    int before_fsync(std::string_view /*path*/) override {
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
            if (e.path().filename().string().find(".tmp.") != std::string::npos) modes.push_back(mode_of(e.path()));
        }
        return m_fail;
    }
    // Gains one element for each temporary seen at each sync, so a single write into a quiet
    // directory leaves exactly one.
    std::vector<std::uint32_t> modes;

private:
    std::filesystem::path m_dir;
    int m_fail;
};

// A path is refused for lacking a parent or, as with "/data/..", for ending in something that is
// not a file name. Both give invalid_argument, so the message is what tells them apart.
TEST(ApiConfigFiles, PathsWithoutParentOrNameCreateNothing) {
    TempRoot tmp;
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/", "atomic_write_bytes: path has no parent directory"},
        {"", "atomic_write_bytes: path has no parent directory"},
        {"/data/..", "atomic_write_bytes: path has no file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto written = fs_util::atomic_write_bytes(tmp.root(), c.path, "x");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(written.error().code(), std::errc::invalid_argument);
    }
    // The fresh root is still empty, so the refusal came before any directory or temporary was
    // made, "/data" included.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path("/")));
}

TEST(ApiConfigFiles, SecretFilesAreNeverReadableByOthers) {
    // Fixes the mask so that the expected mode of history.json does not depend on the environment:
    // 0666 with the 022 bits cleared is 0644.
    const ScopedUmask mask(022);
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "old = 1\n");
    tmp.write("/data/brova/auth.json", "{}");
    // Both secret files start out as 0644. Ending at 0600 shows that the writer does not carry
    // over the mode of the file it replaces.
    ASSERT_EQ(::chmod(tmp.path("/data/brovand.toml").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(tmp.path("/data/brova/auth.json").c_str(), 0644), 0);

    struct Case {
        std::string path;
        std::uint32_t mode;
    };
    const std::vector<Case> cases = {
        {"/data/brovand.toml", 0600},
        {"/data/brova/auth.json", 0600},
        {"/data/history.json", 0644},  // 0666 less the umask
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The temporary is created beside its target, so the probe watches the parent directory of
        // each path. A new probe per case keeps the recorded modes apart.
        auto probe = std::make_shared<TempModeProbe>(tmp.path(c.path).parent_path());
        const auto root = tmp.root().with_hooks(probe);
        ASSERT_TRUE(fs_util::atomic_write_bytes(root, c.path, "new = 2\n"));
        // Must stop the test when it fails, since the next line reads element 0. An empty list
        // would mean the hook did not run or saw no temporary.
        ASSERT_EQ(probe->modes.size(), 1U);
        EXPECT_EQ(probe->modes[0], c.mode) << "the temporary between creation and rename";
        EXPECT_EQ(mode_of(tmp.path(c.path)), c.mode);
        EXPECT_EQ(tmp.read(c.path), "new = 2\n");
    }
}

// Breaks the write at three different steps: the sync, the rename over the target, and the
// creation of the temporary in a directory that does not exist.
TEST(ApiConfigFiles, FailedStepLeavesTargetAndNoTemporary) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "old = 1\n");
    tmp.write("/data/ring/keep", "x");  // a non-empty directory cannot be renamed over

    auto probe = std::make_shared<TempModeProbe>(tmp.path("/data"), EIO);
    auto failed_sync = fs_util::atomic_write_bytes(tmp.root().with_hooks(probe), "/data/brovand.toml", "new = 2\n");
    ASSERT_FALSE(failed_sync);
    EXPECT_EQ(failed_sync.error().errnum, EIO);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "old = 1\n");

    auto over_dir = fs_util::atomic_write_bytes(tmp.root(), "/data/ring", "new");
    ASSERT_FALSE(over_dir);
    // The exact errno is left open; what matters is that the error carries one.
    EXPECT_NE(over_dir.error().errnum, 0);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path("/data/ring")));

    // The writer does not create missing parents: it reports ENOENT, whose number 2 also shows in
    // the message.
    auto no_dir = fs_util::atomic_write_bytes(tmp.root(), "/missing/brovand.toml", "new");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().errnum, ENOENT);
    EXPECT_EQ(no_dir.error().message, "No such file or directory (os error 2)");

    // Covers both failures in "/data" at once, after a temporary had already been made for the
    // failed sync.
    EXPECT_TRUE(temp_siblings(tmp, "/data").empty());
}

// Other tests in the process advance the same counter, so only the difference from `start` means
// anything. The second write lies in "/data/brova", which shows that the file name counts here and
// not the directory.
TEST(ApiConfigFiles, OnlyTheConfigFileAdvancesTheGeneration) {
    TempRoot tmp;
    tmp.mkdir("/data/brova");
    const std::uint64_t start = fs_util::config_generation();
    ASSERT_TRUE(fs_util::atomic_write_bytes(tmp.root(), "/data/brova/onboarding.json", "{}"));
    EXPECT_EQ(fs_util::config_generation(), start);
    ASSERT_TRUE(fs_util::atomic_write_bytes(tmp.root(), "/data/brova/brovand.toml", "a = 1\n"));
    EXPECT_EQ(fs_util::config_generation(), start + 1);
}

TEST(ApiConfigFiles, CacheFollowsEveryWriteThroughTheWriter) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "a = 1\n");
    const auto file = tmp.path("/data/brovand.toml");
    // The stamp of the first version is put back after later writes, which takes the modification
    // time out of the comparison.
    const timespec when = mtime_of(file);
    rest::DaemonConfigCache cache;

    auto first = rest::load_daemon_config(tmp.root(), cache);
    ASSERT_NE(rest::table_get(first, "a"), nullptr);
    EXPECT_EQ(rest::table_get(first, "a")->integer, 1);

    // Same size, same time, written behind the writer's back: the cache holds.
    tmp.write("/data/brovand.toml", "a = 2\n");
    // "a = 1" and "a = 2" with their newline are both 6 bytes, and the time is restored. Size,
    // time and generation all match the cached entry, so the old value 1 is returned.
    set_mtime(file, when);
    EXPECT_EQ(rest::table_get(rest::load_daemon_config(tmp.root(), cache), "a")->integer, 1);

    // Through the writer the generation tells, whatever size and time say.
    ASSERT_TRUE(fs_util::atomic_write_bytes(tmp.root(), "/data/brovand.toml", "a = 3\n"));
    // Again 6 bytes with the old time. The generation is the one thing that moved, and it is
    // enough to force a new read.
    set_mtime(file, when);
    EXPECT_EQ(rest::table_get(rest::load_daemon_config(tmp.root(), cache), "a")->integer, 3);

    // Another writer changing the size is noticed too.
    tmp.write("/data/brovand.toml", "a = 40\n");
    // The text is now 7 bytes instead of 6, while the generation stands still because the writer
    // was not used.
    EXPECT_EQ(rest::table_get(rest::load_daemon_config(tmp.root(), cache), "a")->integer, 40);
}

TEST(ApiConfigFiles, CacheFallsBackAndNeverFails) {
    TempRoot tmp;
    rest::DaemonConfigCache cache;
    // With neither file present the load still fills the cache entry, with size 0 and no
    // modification time, so absence is a remembered state too.
    EXPECT_TRUE(rest::load_daemon_config(tmp.root(), cache).entries.empty());
    ASSERT_TRUE(cache.entry);
    EXPECT_EQ(cache.entry->size, 0U);
    EXPECT_FALSE(cache.entry->modified);

    tmp.write("/etc/brovand.toml", "[pool]\nurl = \"etc\"\n");
    auto from_etc = rest::load_daemon_config(tmp.root(), cache);
    EXPECT_EQ(rest::table_get(*rest::table_get(from_etc, "pool"), "url")->text, "etc");

    // Once the primary exists it takes over from the fallback, although the cache was just filled
    // from "/etc".
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"data\"\n");
    auto from_data = rest::load_daemon_config(tmp.root(), cache);
    EXPECT_EQ(rest::table_get(*rest::table_get(from_data, "pool"), "url")->text, "data");

    // The header lacks its closing bracket. The result is an empty table, neither the "etc" value
    // of the fallback nor the "data" value loaded before; no loader check is installed in this
    // test.
    tmp.write("/data/brovand.toml", "[pool\nurl = 1\n");
    EXPECT_TRUE(rest::load_daemon_config(tmp.root(), cache).entries.empty());
}

// A loader that refuses any file naming `bogus`, installed for one test.
std::optional<std::string> refuse_bogus(const brovand_common::fs::Root&, std::string_view text) {
    // A returned string is the reason for refusal and ends up in the "error" field of the warning;
    // nullopt accepts the file.
    if (text.find("bogus") != std::string_view::npos) return std::string("unknown field `bogus`");
    return std::nullopt;
}

// Holds the process-wide loader check for one scope. The destructor sets it to null instead of
// restoring an earlier one, so two guards must not overlap. Copying is deleted because the end of
// a copy would remove the check too soon.
struct InstalledLoader {
    explicit InstalledLoader(rest::LoaderCheck check) { rest::install_loader_check(check); }
    ~InstalledLoader() { rest::install_loader_check(nullptr); }
    InstalledLoader(const InstalledLoader&) = delete;
    InstalledLoader& operator=(const InstalledLoader&) = delete;
};

TEST(ApiConfigFiles, AFileTheLoaderRefusesReplacesNothing) {
    const InstalledLoader loader(&refuse_bogus);
    brovand_common::sim::CaptureSubscriber logs;
    TempRoot tmp;
    // Gives -1 when "a" is missing, a value no file here sets. `a` points into the local table, so
    // the integer is read out before the table goes away.
    auto a_of = [&](rest::DaemonConfigCache& cache) {
        const auto table = rest::load_daemon_config(tmp.root(), cache);
        const auto* a = rest::table_get(table, "a");
        return a != nullptr ? a->integer : -1;
    };

    // Nothing taken yet: a refused file is read as it is.
    tmp.write("/data/brovand.toml", "a = 5\nbogus = 1\n");
    // A cache of its own, so the refused file read here cannot count as settings already taken by
    // the cache used below.
    rest::DaemonConfigCache fresh;
    EXPECT_EQ(a_of(fresh), 5);

    rest::DaemonConfigCache cache;
    tmp.write("/data/brovand.toml", "a = 1\n");
    EXPECT_EQ(a_of(cache), 1);
    // A hand edit that also breaks the file: its new value is not taken,
    // and the refusal is told once for this version of the file.
    tmp.write("/data/brovand.toml", "a = 22\nbogus = 1\n");
    EXPECT_EQ(a_of(cache), 1);
    EXPECT_EQ(a_of(cache), 1);
    const auto warned =
        logs.with_message("Configuration file refused by the loader — the last settings it took stay in force");
    // Two loads of the refused file gave one warning. The count also shows that the earlier load
    // with the fresh cache did not log this message.
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("error"), "unknown field `bogus`");
    // Mended, it is taken at once.
    tmp.write("/data/brovand.toml", "a = 333\n");
    EXPECT_EQ(a_of(cache), 333);

    // Gone, empty, unreadable or a directory for a while: what it set stays.
    const auto file = tmp.path("/data/brovand.toml");
    // Each entry leaves the primary unusable in another way. The fourth is text that is not valid
    // UTF-8, because of the 0xff byte.
    const std::function<void()> damage[] = {
        [&] { std::filesystem::remove(file); },
        [&] { tmp.write("/data/brovand.toml", ""); },
        [&] { tmp.write("/data/brovand.toml", "\n"); },
        [&] { tmp.write("/data/brovand.toml", "a = \"\xff\"\n"); },
        [&] {
            std::filesystem::remove(file);
            std::filesystem::create_directory(file);
        },
    };
    for (const auto& harm : damage) {
        harm();
        EXPECT_EQ(a_of(cache), 333);
        // remove_all also clears the directory left by the last entry. No load happens between
        // this and the next entry, so each kind of damage is seen by exactly one load.
        std::filesystem::remove_all(file);
    }
    // One warning per load: five kinds of damage, five messages.
    EXPECT_EQ(logs.with_message("Configuration file could not be read — the last settings it took stay in force")
                  .size(),
              5U);
    tmp.write("/data/brovand.toml", "a = 4\n");
    EXPECT_EQ(a_of(cache), 4);
    // Nor does the fallback stand for a primary that held the configuration.
    tmp.write("/etc/brovand.toml", "a = 9\n");
    // The fallback offers 9, but the cache has already taken 4 from the primary and keeps it.
    std::filesystem::remove(file);
    EXPECT_EQ(a_of(cache), 4);
}

// A save starts from the document it loads: over a primary that held the
// configuration and is now blank or gone it would keep only its own keys.
TEST(ApiConfigDocument, NoSaveStartsOverAPrimaryThatHeldTheConfiguration) {
    TempRoot tmp;
    // Turns success into an empty string so that every step can be compared as text. No cache is
    // passed in, yet what the primary held is remembered from one call to the next.
    const auto error_of = [&tmp] {
        auto doc = rest::load_config_document(tmp.root());
        return doc ? std::string() : doc.error();
    };
    // Blank from the start: a unit without configuration saves from nothing.
    tmp.write("/data/brovand.toml", "\n");
    EXPECT_EQ(error_of(), "");
    tmp.write("/data/brovand.toml", "[pool]\nworker = \"w\"\n");
    // This load sets up the rest of the test: from here on the primary counts as having held a
    // configuration.
    EXPECT_EQ(error_of(), "");
    tmp.write("/data/brovand.toml", "");
    EXPECT_EQ(error_of(),
              "Failed to read config: the file is empty, though it held a configuration earlier; restore it first");
    std::filesystem::remove(tmp.path("/data/brovand.toml"));
    // A usable fallback is in place, and the load must still fail rather than start from it.
    tmp.write("/etc/brovand.toml", "[pool]\nworker = \"etc\"\n");
    EXPECT_EQ(error_of(),
              "Failed to read config: the file is gone, though it held a configuration earlier; restore it first");
    tmp.write("/data/brovand.toml", "[pool]\nworker = \"w\"\n");
    // With its content back the file loads again, so the refusal does not outlast the damage.
    EXPECT_EQ(error_of(), "");
}

// ---- configuration document --------------------------------------------------

std::string toml_of(const rest::TomlValue& v) {
    auto text = rest::config_to_toml(v);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

// Compares the document after loading, so the expected text includes the schema stamp. A bad
// primary is an error even when a fallback exists, whereas a bad fallback counts as no file at
// all.
TEST(ApiConfigDocument, LoadCases) {
    struct Case {
        std::string name;
        std::optional<std::string> primary;  // "<dir>": a directory
        // nullopt means that the file is not created, which differs from an empty or blank one.
        std::optional<std::string> fallback;
        std::string expect_toml;  // or the error
        bool ok = true;
    };
    const std::string stamped = "[general]\nschema_version = 1\n";
    // The stamp replaces a string "1" or an older -3 with the integer 1, leaves a newer 2 alone,
    // and is skipped when "general" is no table. Root values come out before the tables, which are
    // sorted by name.
    const std::vector<Case> cases = {
        {"neither file", std::nullopt, std::nullopt, stamped},
        {"primary is a directory", "<dir>", "a = 1\n", "Failed to read config: Is a directory (os error 21)", false},
        {"primary not UTF-8", std::string("a = \"\xff\"\n"), "a = 1\n",
         "Failed to read config: stream did not contain valid UTF-8", false},
        {"fallback not UTF-8", std::nullopt, std::string("a = \"\xff\"\n"), stamped},
        {"blank", std::string(" \n\n  \n"), std::nullopt, stamped},
        {"fallback only", std::nullopt, "b = 2\n", "b = 2\n\n" + stamped},
        {"keys sorted, comments gone", std::string("# note\nzeta = 1\n[b]\nx = 1\n[a]\ny = 2\n"), std::nullopt,
         "zeta = 1\n\n[a]\ny = 2\n\n[b]\nx = 1\n\n" + stamped},
        {"schema as a string", std::string("[general]\nschema_version = \"1\"\n"), std::nullopt, stamped},
        {"older schema", std::string("[general]\nschema_version = -3\n"), std::nullopt, stamped},
        {"newer schema kept", std::string("[general]\nschema_version = 2\n"), std::nullopt,
         "[general]\nschema_version = 2\n"},
        {"general not a table", std::string("general = 5\n"), std::nullopt, "general = 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        if (c.primary) {
            if (*c.primary == "<dir>") {
                // A directory at the primary path exists but cannot be read as a file, which gives
                // error 21 instead of a move to the fallback.
                tmp.mkdir("/data/brovand.toml");
            } else {
                tmp.write("/data/brovand.toml", *c.primary);
            }
        }
        if (c.fallback) tmp.write("/etc/brovand.toml", *c.fallback);
        auto doc = rest::load_config_document(tmp.root());
        if (c.ok) {
            ASSERT_TRUE(doc) << doc.error();
            EXPECT_EQ(toml_of(*doc), c.expect_toml);
        } else {
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error(), c.expect_toml);
        }
    }
}

// The error text must not leak a password standing on the broken line. In `password = "hunter2"
// junk` the closing quote is character 20 and the space 21, so the stray word begins at column 22.
TEST(ApiConfigDocument, ParseErrorNamesThePlaceButNeverQuotesTheLine) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "[pool]\npassword = \"hunter2\" junk\n");
    auto doc = rest::load_config_document(tmp.root());
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().starts_with("Failed to parse config: TOML parse error at line 2, column 22: "))
        << doc.error();
    EXPECT_EQ(doc.error().find("hunter2"), std::string::npos);
    // A single-line message also rules out an appended excerpt of the source.
    EXPECT_EQ(doc.error().find('\n'), std::string::npos);
}

TEST(ApiConfigDocument, SchemaEventsListTheRootKeys) {
    brovand_common::sim::CaptureSubscriber capture;
    rest::TomlValue empty = rest::toml_table();
    // An empty table has no schema version, so the check reports it as unversioned and lists no
    // keys to preserve.
    rest::check_config_schema_version(empty);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].target, "config_migrate");
    EXPECT_TRUE(events[0].message.starts_with("Loaded an UNVERSIONED config"));
    EXPECT_EQ(events[0].field("preserved_top_level_keys"), "[]");

    // Without this the first event would still be counted and the size check below would see two.
    capture.clear();
    auto newer = rest::parse_config_text("b = 1\n[general]\nschema_version = 7\n");
    ASSERT_TRUE(newer);
    // Version 7 is above the 1 that loading stamps, hence the "newer" event. The key list names
    // what stands at the root: "b" and the table "general", not the key inside it.
    rest::check_config_schema_version(*newer);
    events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(events[0].message.starts_with("Loaded a NEWER config schema"));
    EXPECT_EQ(events[0].field("on_disk_schema"), "7");
    EXPECT_EQ(events[0].field("preserved_top_level_keys"), "[\"b\", \"general\"]");
}

// The primary does not exist yet, so the save starts from the fallback, merges the section and
// writes the whole result to "/data". The "/etc" file stays as it was.
TEST(ApiConfigDocument, SaveWritesOneSectionToThePrimaryPath) {
    TempRoot tmp;
    tmp.write("/etc/brovand.toml", "[pool]\nurl = \"a\"\n");
    rest::ConfigEntries entries;
    entries.emplace_back("hostname", rest::toml_string("miner"));
    // The same key twice in one save: the later entry wins, so "miner-2" is written.
    entries.emplace_back("hostname", rest::toml_string("miner-2"));
    ASSERT_TRUE(rest::save_config_document(tmp.root(), "general", std::move(entries)));
    EXPECT_EQ(tmp.read("/data/brovand.toml"),
              "[general]\nhostname = \"miner-2\"\nschema_version = 1\n\n[pool]\nurl = \"a\"\n");
    EXPECT_EQ(tmp.read("/etc/brovand.toml"), "[pool]\nurl = \"a\"\n");
}

TEST(ApiConfigDocument, SaveIntoANonTableSectionChangesNothing) {
    TempRoot tmp;
    const std::string before = "mode = 5\n[pool]\nurl = \"a\"\n";
    tmp.write("/data/brovand.toml", before);
    rest::ConfigEntries entries;
    entries.emplace_back("active", rest::toml_string("home"));
    auto saved = rest::save_config_document(tmp.root(), "mode", std::move(entries));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "[mode] is not a TOML table");
    // Byte for byte the same, without the [general] stamp a save would have added, so nothing was
    // written at all.
    EXPECT_EQ(tmp.read("/data/brovand.toml"), before);
}

// Four threads make five saves each on one file. Every save loads, changes and rewrites the whole
// document, so saves that overlapped unguarded would drop each other's keys.
TEST(ApiConfigDocument, ConcurrentSavesKeepBothChanges) {
    TempRoot tmp;
    std::vector<std::thread> writers;
    for (const std::string section : {"thermal", "webhook", "mqtt", "led"}) {
        // `section` is captured by value because the loop variable ends with its iteration while
        // the thread still runs. `tmp` can be a reference since all threads are joined before it
        // is destroyed.
        writers.emplace_back([&tmp, section] {
            for (int i = 0; i < 5; ++i) {
                rest::ConfigEntries entries;
                entries.emplace_back("n" + std::to_string(i), rest::toml_integer(i));
                ASSERT_TRUE(rest::save_config_document(tmp.root(), section, std::move(entries)));
            }
        });
    }
    for (auto& w : writers) w.join();
    auto doc = rest::load_config_document(tmp.root());
    ASSERT_TRUE(doc);
    for (const std::string section : {"thermal", "webhook", "mqtt", "led"}) {
        const auto* table = rest::table_get(*doc, section);
        ASSERT_NE(table, nullptr) << section;
        // Keys n0 to n4 from each thread; a lost update would leave fewer than five.
        EXPECT_EQ(table->entries.size(), 5U) << section;
    }
}

TEST(ApiConfigDocument, TomlTextReadsBackAsTheSameDocument) {
    const std::string source = R"(title = "a \"quoted\" \\ tab	and 🙂"
"key with space" = 1
nan_value = nan
neg_inf = -inf
big = 1e300
neg_zero = -0.0
when = 1979-05-27T07:32:00Z
mixed = [1, [2, 3], { x = "in" }]
empty = []
[server]
port = 8080
[server."sub.table"]
deep = true
[[pools]]
url = "a"
[pools.extra]
k = 1
[[pools]]
url = "b"
)";
    auto doc = rest::parse_config_text(source);
    ASSERT_TRUE(doc) << doc.error();
    const std::string text = toml_of(*doc);
    auto again = rest::parse_config_text(text);
    ASSERT_TRUE(again) << again.error() << "\n" << text;
    // Compares text with text, not values with values: nan is unequal to itself, and -0.0 equals
    // 0.0, so a value comparison would fail on one and miss a lost sign on the other.
    EXPECT_EQ(toml_of(*again), text);
    // [pools.extra] belongs to the latest [[pools]] element above it. Written after the second
    // element, it would read back as part of "b" instead of "a".
    EXPECT_NE(text.find("[[pools]]\nurl = \"a\"\n\n[pools.extra]\nk = 1\n\n[[pools]]\nurl = \"b\"\n"), std::string::npos)
        << text;

    rest::TomlValue with_null = rest::toml_table();
    // A default-built TomlValue is the null kind, which TOML cannot express, so serialising fails
    // instead of dropping the key.
    rest::table_set(with_null, "x", rest::TomlValue{});
    EXPECT_EQ(rest::config_to_toml(with_null).error(), "unsupported None value");
}

TEST(ApiConfigDocument, ElectricityRateReadings) {
    struct Case {
        std::string home;
        double rate;
        std::string currency;
        bool calibrated;
    };
    // An integer is accepted as a rate and so is 0, but a negative number, a string or nan gives
    // the default 0.12. Currency is trimmed, and a blank or non-string one gives "USD". The
    // calibrated flag needs a real boolean: 1 does not count.
    const std::vector<Case> cases = {
        {"electricity_rate = 0.2", 0.2, "USD", false},
        {"electricity_rate = 1", 1.0, "USD", false},
        {"electricity_rate = 0", 0.0, "USD", false},
        {"electricity_rate = -1", 0.12, "USD", false},
        {"electricity_rate = \"0.3\"", 0.12, "USD", false},
        {"electricity_rate = nan", 0.12, "USD", false},
        {"currency = \"  EUR \"", 0.12, "EUR", false},
        {"currency = \"  \"", 0.12, "USD", false},
        {"currency = 3\nelectricity_rate_calibrated = true", 0.12, "USD", true},
        {"electricity_rate_calibrated = 1", 0.12, "USD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        auto doc = rest::parse_config_text("[home]\n" + c.home + "\n");
        ASSERT_TRUE(doc);
        const auto got = rest::read_electricity_rate(*doc);
        EXPECT_EQ(got.electricity_rate, c.rate);
        EXPECT_EQ(got.currency, c.currency);
        EXPECT_EQ(got.electricity_rate_calibrated, c.calibrated);
    }
    // When "home" is no table the reader returns the defaults for every field.
    EXPECT_EQ(rest::read_electricity_rate(*rest::parse_config_text("home = 1\n")), rest::ElectricityRateSettings{});
}

TEST(ApiConfigDocument, HomeWritersRefuseAValueInTheWay) {
    auto doc = rest::toml_table();
    ASSERT_TRUE(rest::write_night_mode_settings(doc, true, 22, 6, 40, 30));
    ASSERT_TRUE(rest::write_home_target_settings(doc, 800, std::nullopt));
    ASSERT_TRUE(rest::write_home_target_settings(doc, 900, std::string("quiet")));
    // Passing nullopt leaves an existing preset alone: the target goes 800, 900, 700 while
    // "quiet", set by the second call, remains.
    ASSERT_TRUE(rest::write_home_target_settings(doc, 700, std::nullopt));
    EXPECT_EQ(toml_of(doc),
              "[home]\npreset = \"quiet\"\ntarget_watts = 700\n\n[mode]\n\n[mode.home]\n\n[mode.home.night_mode]\n"
              "enabled = true\nend_hour = 6\nmax_fan_pwm = 40\npower_reduction_pct = 30\nstart_hour = 22\n");

    struct Case {
        std::string toml;
        std::string night_error;
        std::string home_error;
    };
    // The value in the way sits one level deeper in each case, and the error names the table that
    // is blocked. Only the first case blocks the home writer, because it writes to [home] and not
    // to [mode.home].
    const std::vector<Case> cases = {
        {"home = \"x\"\nmode = \"home\"\n", "[mode] is not a TOML table", "[home] is not a TOML table"},
        {"[mode]\nhome = 1\n", "[mode.home] is not a TOML table", ""},
        {"[mode.home]\nnight_mode = []\n", "[mode.home.night_mode] is not a TOML table", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto blocked = *rest::parse_config_text(c.toml);
        const std::string before = toml_of(blocked);
        EXPECT_EQ(rest::write_night_mode_settings(blocked, true, 1, 2, 3, 4).error(), c.night_error);
        // A refused write leaves no half-built tables behind, so the document serialises exactly
        // as before.
        EXPECT_EQ(toml_of(blocked), before);
        auto home = rest::write_home_target_settings(blocked, 800, std::string("p"));
        // An empty expected error stands for success: the [home] table is then created by the call
        // itself.
        if (c.home_error.empty()) {
            EXPECT_TRUE(home);
        } else {
            EXPECT_EQ(home.error(), c.home_error);
            EXPECT_EQ(toml_of(blocked), before);
        }
    }
}

}  // namespace

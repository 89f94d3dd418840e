#include <brovand_common/fs.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = brovand_common::fs;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

namespace {

constexpr const char* GPIO_VALUE = "/sys/class/gpio/gpio65/value";

// The whole chain, checked not to leak where the root lives.
template <class R>
std::string failure(const R& result, const TempRoot& tmp) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    const std::string text = result.error().display_chain();
    EXPECT_EQ(text.find(tmp.root().base().string()), std::string::npos) << text;
    return text;
}

TEST(FsRoot, ResolvesLogicalPathsUnderTheRoot) {
    struct Case {
        const char* base;
        const char* logical;
        const char* real;
    };
    const Case cases[] = {
        {"/", GPIO_VALUE, GPIO_VALUE},
        {"/srv/unit", GPIO_VALUE, "/srv/unit/sys/class/gpio/gpio65/value"},
        {"/srv/unit/", "/data/brovand.toml", "/srv/unit/data/brovand.toml"},
        {"/srv/unit", "/../../etc/passwd", "/srv/unit/etc/passwd"},
        {"/srv/unit", "/sys/./class/../class/pwm", "/srv/unit/sys/class/pwm"},
        {"/srv/unit", "brovand.toml", "brovand.toml"},
        {"/srv/unit", "//data//brovand.toml", "/srv/unit/data/brovand.toml"},
        {"/srv/unit", "/data/brova/", "/srv/unit/data/brova/"},
        {"/srv/unit", "/data/.auth/..x", "/srv/unit/data/.auth/..x"},
        {"/srv/unit", "/data/brova/.", "/srv/unit/data/brova/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.logical);
        const fs::Root root(c.base);
        EXPECT_EQ(root.resolve(c.logical), c.real);
        // The text form takes a shortcut for paths already normal: it must
        // give the very bytes the path form does.
        EXPECT_EQ(root.resolve_native(c.logical), root.resolve(c.logical).native());
    }
}

TEST(FsRoot, ComesFromTheEnvironment) {
    {
        auto unset = EnvOverride::unset("BROVAND_ROOT");
        auto root = fs::Root::from_env();
        ASSERT_TRUE(root);
        EXPECT_TRUE(root->is_host());
    }
    {
        EnvOverride set("BROVAND_ROOT", "/srv/unit/");
        auto root = fs::Root::from_env();
        ASSERT_TRUE(root);
        EXPECT_EQ(root->resolve("/dev/mem"), "/srv/unit/dev/mem");
    }
    {
        EnvOverride relative("BROVAND_ROOT", "sim-root");
        auto root = fs::Root::from_env();
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error().message(), "BROVAND_ROOT must be an absolute path, got sim-root");
    }
}

TEST(Fs, ReadsAndWritesThroughTheRoot) {
    TempRoot tmp;
    tmp.attribute(GPIO_VALUE, "0");
    auto value = fs::read_to_string(tmp.root(), GPIO_VALUE);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "0\n");

    ASSERT_TRUE(fs::write_existing(tmp.root(), GPIO_VALUE, "1"));
    EXPECT_EQ(tmp.read(GPIO_VALUE), "1");

    ASSERT_TRUE(fs::create_dir_all(tmp.root(), "/data/logs"));
    ASSERT_TRUE(fs::write(tmp.root(), "/data/logs/a", std::string("\xFF\x00\x01", 3)));
    auto bytes = fs::read_bytes(tmp.root(), "/data/logs/a");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0xFF, 0x00, 0x01}));

    ASSERT_TRUE(fs::rename(tmp.root(), "/data/logs/a", "/data/logs/b"));
    EXPECT_FALSE(fs::exists(tmp.root(), "/data/logs/a"));
    auto meta = fs::metadata(tmp.root(), "/data/logs/b");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, fs::FileType::File);
    EXPECT_EQ(meta->size, 3u);
    EXPECT_EQ(fs::metadata(tmp.root(), "/data/logs")->type, fs::FileType::Directory);
    ASSERT_TRUE(fs::remove(tmp.root(), "/data/logs/b"));
    EXPECT_FALSE(tmp.exists("/data/logs/b"));
}

TEST(Fs, ReadTrimmedGivesTheLineOrNone) {
    TempRoot tmp;
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {" \n\t\r\n", std::nullopt},
        {"\xFF\n", std::nullopt},  // not UTF-8
        {"s19j-pro\n", "s19j-pro"},
        {"  two words \n", "two words"},
        {"first\nsecond\n", "first\nsecond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        std::filesystem::remove(tmp.path("/etc/brovaos/platform"));
        if (c.content) tmp.write("/etc/brovaos/platform", c.content);
        EXPECT_EQ(fs::read_trimmed_nonempty(tmp.root(), "/etc/brovaos/platform"), c.want);
    }
}

brovand_common::Status read_status(const TempRoot& tmp, std::string_view path) {
    auto read = fs::read_to_string(tmp.root(), path);
    if (!read) return std::unexpected(read.error());
    return {};
}

TEST(Fs, FailuresNameTheLogicalPath) {
    TempRoot tmp;
    tmp.write("/data/latin1.toml", "pool = \"caf\xE9\"");
    tmp.mkdir("/sys/class/gpio/gpio65");
    tmp.mkdir("/data/brova");
    ASSERT_EQ(::mkfifo(tmp.path("/data/brova/history.json").c_str(), 0600), 0);

    struct Case {
        const char* name;
        brovand_common::Status (*op)(const TempRoot&);
        const char* error;
    };
    const Case cases[] = {
        {"read of a missing file",
         [](const TempRoot& t) { return read_status(t, "/etc/brovand.toml"); },
         "failed to read /etc/brovand.toml: No such file or directory (os error 2)"},
        {"text that is not UTF-8",
         [](const TempRoot& t) { return read_status(t, "/data/latin1.toml"); },
         "failed to read /data/latin1.toml: stream did not contain valid UTF-8"},
        {"a FIFO in a file's place: refused at once, not waited on",
         [](const TempRoot& t) { return read_status(t, "/data/brova/history.json"); },
         "failed to read /data/brova/history.json: not a regular file (a pipe)"},
        {"write without create to a missing sysfs attribute",
         [](const TempRoot& t) { return fs::write_existing(t.root(), GPIO_VALUE, "1"); },
         "failed to write /sys/class/gpio/gpio65/value: No such file or directory (os error 2)"},
        {"remove of a missing file", [](const TempRoot& t) { return fs::remove(t.root(), "/tmp/brovand_restart"); },
         "failed to remove /tmp/brovand_restart: No such file or directory (os error 2)"},
        {"rename of a missing file", [](const TempRoot& t) { return fs::rename(t.root(), "/data/a", "/data/b"); },
         "failed to rename /data/a to /data/b: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.op(tmp), tmp), c.error);
    }
    // The refused write created nothing.
    EXPECT_FALSE(tmp.exists(GPIO_VALUE));
    EXPECT_EQ(failure(fs::metadata(tmp.root(), "/data/none"), tmp),
              "failed to read metadata of /data/none: No such file or directory (os error 2)");
}

TEST(Fs, PermissionFaults) {
    TempRoot tmp;
    if (!tmp.permissions_enforced()) {
        GTEST_SKIP() << "running with CAP_DAC_OVERRIDE (root): permission bits are not enforced";
    }
    tmp.write("/data/secret", "x");
    tmp.make_unreadable("/data/secret");
    EXPECT_EQ(failure(fs::read_to_string(tmp.root(), "/data/secret"), tmp),
              "failed to read /data/secret: Permission denied (os error 13)");

    tmp.make_read_only_dir("/etc/brovaos");
    EXPECT_EQ(failure(fs::write(tmp.root(), "/etc/brovaos/x", "1"), tmp),
              "failed to write /etc/brovaos/x: Permission denied (os error 13)");
    EXPECT_EQ(failure(fs::atomic_write(tmp.root(), "/etc/brovaos/x", "1"), tmp),
              "failed to write /etc/brovaos/x: Permission denied (os error 13)");
}

TEST(FsAtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        fs::AtomicWriteOptions options;
        const char* temp;
    };
    const Case cases[] = {
        {"default temporary, flushed", {}, "/data/brovand.toml.tmp"},
        {"caller-named temporary", {".brovand.toml.new", true}, "/data/.brovand.toml.new"},
        {"no flush", {"", false}, "/data/brovand.toml.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        tmp.write("/data/brovand.toml", "old");
        ASSERT_TRUE(fs::atomic_write(tmp.root(), "/data/brovand.toml", "new content", c.options));
        EXPECT_EQ(tmp.read("/data/brovand.toml"), "new content");
        EXPECT_FALSE(tmp.exists(c.temp));
    }
}

TEST(FsAtomicWrite, FailureKeepsTheOldContent) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "old");

    // The temporary cannot be opened: a directory is in its place.
    tmp.mkdir("/data/brovand.toml.tmp");
    auto blocked = fs::atomic_write(tmp.root(), "/data/brovand.toml", "new");
    EXPECT_EQ(failure(blocked, tmp), "failed to write /data/brovand.toml: Is a directory (os error 21)");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "old");

    // The rename fails: the target is a non-empty directory. The temporary
    // written on the way is gone again.
    tmp.write("/data/ring/seg0", "x");
    auto over_dir = fs::atomic_write(tmp.root(), "/data/ring", "new");
    EXPECT_FALSE(over_dir);
    EXPECT_FALSE(tmp.exists("/data/ring.tmp"));
    EXPECT_EQ(tmp.read("/data/ring/seg0"), "x");

    auto bad_name = fs::atomic_write(tmp.root(), "/data/brovand.toml", "new", {"../escape", true});
    EXPECT_FALSE(bad_name);
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "old");
}

}  // namespace

TEST(FsStaleTemporaries, OnlyTheWritersOwnTemporariesGo) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {"brovand.toml.tmp.4242.0.123456789", true},
        {"auth.json.tmp.1.22.3", true},
        {"brovand.toml.tmp", false},
        {"brovand.toml.tmp.4242.0", false},
        {"brovand.toml.tmp.4242.0.12.5", false},
        {"brovand.toml.tmp.42a.0.1", false},
        {"brovand.toml.tmp..0.1", false},
        {".tmp.1.2.3", false},
        {"notes.tmp.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::is_unique_temp_name(c.name), c.temporary);
    }
    EXPECT_TRUE(fs::is_unique_temp_name(fs::unique_temp_name("history.json")));
}

TEST(FsStaleTemporaries, RemovesLeftoversDownToTheDepthAndKeepsEverythingElse) {
    TempRoot tmp;
    tmp.write("/data/brovand.toml", "kept");
    tmp.write("/data/brovand.toml.tmp.77.0.5", "half");
    tmp.write("/data/brovand.toml.tmp", "kept");
    tmp.write("/data/brova/auth.json.tmp.77.1.6", "half");
    tmp.write("/data/brova/profiles/a.json.tmp.77.2.7", "half");
    tmp.write("/data/brova/profiles/deep/b.json.tmp.77.3.8", "beyond the depth");
    tmp.write("/elsewhere/c.json.tmp.77.4.9", "outside");
    // A folder named like a temporary stays; a link named like one, to a
    // folder outside, is neither removed nor followed.
    tmp.mkdir("/data/old.tmp.1.2.3");
    std::filesystem::create_symlink(tmp.path("/elsewhere"), tmp.path("/data/brova/link.tmp.1.2.3"));

    std::vector<std::string> removed = fs::remove_stale_temporaries(tmp.root(), "/data", 2);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"/data/brova/auth.json.tmp.77.1.6",
                                                 "/data/brova/profiles/a.json.tmp.77.2.7",
                                                 "/data/brovand.toml.tmp.77.0.5"}));
    for (const char* kept : {"/data/brovand.toml", "/data/brovand.toml.tmp", "/data/brova/profiles/deep/b.json.tmp.77.3.8",
                             "/data/old.tmp.1.2.3", "/elsewhere/c.json.tmp.77.4.9"}) {
        EXPECT_TRUE(tmp.exists(kept)) << kept;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(tmp.path("/data/brova/link.tmp.1.2.3")));
    EXPECT_TRUE(fs::remove_stale_temporaries(tmp.root(), "/missing", 3).empty());
}

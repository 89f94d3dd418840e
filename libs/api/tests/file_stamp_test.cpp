#include <brovand_api/file_stamp.hpp>
#include <brovand_api/fs_util.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs_util = brovand_api::fs_util;
using brovand_common::sim::TempRoot;

constexpr std::string_view FILE_PATH = "/data/brova/auth.json";

void append(const std::filesystem::path& p, std::string_view bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

struct Change {
    const char* name;
    // Sets the tree up before the first look.
    std::function<void(const TempRoot&)> before;
    // Changes it behind the watcher's back.
    std::function<void(const TempRoot&)> change;
};

// Every change is seen on the very next look, exactly as a fresh stat(2)
// sees it, whichever way it was made.
TEST(ApiFileStamp, TheNextLookSeesEveryChangeAsStatDoes) {
    const std::vector<Change> cases = {
        {"created in a missing directory", [](const TempRoot&) {},
         [](const TempRoot& t) { t.write(FILE_PATH, "{}"); }},
        {"created in an existing directory", [](const TempRoot& t) { t.write("/data/brova/other", "x"); },
         [](const TempRoot& t) { t.write(FILE_PATH, "{}"); }},
        {"appended to in place", [](const TempRoot& t) { t.write(FILE_PATH, "{}"); },
         [](const TempRoot& t) { append(t.path(FILE_PATH), "\n\n"); }},
        {"replaced by a rename", [](const TempRoot& t) { t.write(FILE_PATH, "{}"); },
         [](const TempRoot& t) {
             ASSERT_TRUE(fs_util::atomic_write_bytes(t.root(), FILE_PATH, "{\"a\":1}"));
         }},
        {"removed", [](const TempRoot& t) { t.write(FILE_PATH, "{}"); },
         [](const TempRoot& t) { std::filesystem::remove(t.path(FILE_PATH)); }},
        {"its directory removed", [](const TempRoot& t) { t.write(FILE_PATH, "{}"); },
         [](const TempRoot& t) { std::filesystem::remove_all(t.path("/data/brova")); }},
        {"a directory above renamed away and another put in its place",
         [](const TempRoot& t) { t.write(FILE_PATH, "{}"); },
         [](const TempRoot& t) {
             std::filesystem::rename(t.path("/data"), t.path("/old-data"));
             t.write(FILE_PATH, "{\"b\":22}");
         }},
        {"the directory it links to changed",
         [](const TempRoot& t) {
             t.write("/mnt/store/auth.json", "{}");
             std::filesystem::create_directories(t.path("/data"));
             std::filesystem::create_directory_symlink(t.path("/mnt/store"), t.path("/data/brova"));
         },
         [](const TempRoot& t) { append(t.path("/mnt/store/auth.json"), "  "); }},
        {"the link itself pointed elsewhere",
         [](const TempRoot& t) {
             t.write("/mnt/one/auth.json", "{}");
             t.write("/mnt/two/auth.json", "{\"two\":2}");
             std::filesystem::create_directories(t.path("/data"));
             std::filesystem::create_directory_symlink(t.path("/mnt/one"), t.path("/data/brova"));
         },
         [](const TempRoot& t) {
             std::filesystem::remove(t.path("/data/brova"));
             std::filesystem::create_directory_symlink(t.path("/mnt/two"), t.path("/data/brova"));
         }},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        c.before(tmp);
        const fs_util::FileStamp first = fs_util::watched_stamp(tmp.root(), FILE_PATH);
        EXPECT_EQ(first, fs_util::stat_stamp(tmp.root(), FILE_PATH));
        // A look with nothing changed in between gives the same stamp.
        EXPECT_EQ(fs_util::watched_stamp(tmp.root(), FILE_PATH), first);
        c.change(tmp);
        const fs_util::FileStamp now = fs_util::stat_stamp(tmp.root(), FILE_PATH);
        ASSERT_NE(now, first) << "the case must change what stat(2) sees";
        EXPECT_EQ(fs_util::watched_stamp(tmp.root(), FILE_PATH), now);
        // And the look after that still agrees.
        EXPECT_EQ(fs_util::watched_stamp(tmp.root(), FILE_PATH), now);
        // The watches followed the change: a later one is seen as well.
        tmp.write(FILE_PATH, std::string(now.size + 7, ' '));
        EXPECT_EQ(fs_util::watched_stamp(tmp.root(), FILE_PATH).size, now.size + 7);
    }
}

// More paths than the watcher keeps: each still answers what stat(2) sees,
// through changes, while the others come and go.
TEST(ApiFileStamp, ManyRootsStayTrueWhileTheyAreWatchedInTurn) {
    std::vector<TempRoot> roots(12);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            SCOPED_TRACE(i);
            const TempRoot& t = roots[i];
            EXPECT_EQ(fs_util::watched_stamp(t.root(), "/data/brovand.toml"),
                      fs_util::stat_stamp(t.root(), "/data/brovand.toml"));
            t.write("/data/brovand.toml", std::string(round * 10 + i + 1, 'x'));
            EXPECT_EQ(fs_util::watched_stamp(t.root(), "/data/brovand.toml"),
                      fs_util::stat_stamp(t.root(), "/data/brovand.toml"));
            EXPECT_EQ(fs_util::watched_stamp(t.root(), "/data/brovand.toml").size, round * 10 + i + 1);
        }
    }
}

}  // namespace

/*
 * Exercises a log ring on disk: two files of MAX_BYTES take turns, and a JSON cursor records the
 * active file, the write offset in each and a running sequence number. Opening repairs the stored
 * cursor, brings both files to size and writes the cursor back. An append puts the line at the
 * active offset, moves to the other file when the line does not fit, and then updates the cursor.
 * RingTeeWriter sits on top and sends a line to standard output first, then to the ring. The tests
 * compare exact cursor text and file bytes, because a restart resumes from those.
 */
#include <brovand/logging/persistent_log_ring.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <brovand/logging/logging.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

namespace {

namespace ring = brovand::persistent_log_ring;
namespace logging = brovand::logging;
namespace blog = brovand_common::log;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr std::uint64_t MAX = ring::MAX_BYTES;
constexpr std::string_view DIR = "/tmp/brova/log";
constexpr std::string_view FILE0 = "/tmp/brova/log/brovand-log-ring0.log";
constexpr std::string_view FILE1 = "/tmp/brova/log/brovand-log-ring1.log";
constexpr std::string_view CURSOR = "/tmp/brova/log/brovand-log-ring.cursor.json";
constexpr std::string_view CURSOR_TMP = "/tmp/brova/log/brovand-log-ring.cursor.json.tmp";
constexpr std::string_view FRESH = R"({"active_index":0,"offsets":[0,0],"sequence":0})";

// Builds the exact text the ring writes, with the same key order as FRESH; the doubled braces are
// fmt escapes for single ones. cursor_text(0, 0, 0, 0) equals FRESH.
std::string cursor_text(std::size_t active, std::uint64_t off0, std::uint64_t off1, std::uint64_t seq) {
    return fmt::format(R"({{"active_index":{},"offsets":[{},{}],"sequence":{}}})", active, off0, off1, seq);
}

// A temp root with the ring switches neutral.
class RingTest : public testing::Test {
protected:
    TempRoot root;
    // Both variables are removed for each test, so a setting in the surrounding environment can
    // neither move the ring nor switch it off.
    EnvOverride ring_dir = EnvOverride::unset("BROVAOS_LOG_RING_DIR");
    EnvOverride ring_off = EnvOverride::unset("BROVAOS_LOG_RING_DISABLE");

    // Opening has two ways to give no ring: an error, or success with a null pointer when the ring
    // is switched off. Both are recorded as failures and return nullptr. A fatal ASSERT cannot be
    // used in a function that returns a value, so callers have to assert on the result before
    // using it.
    std::shared_ptr<ring::PersistentLogRing> open_ok() {
        auto r = ring::open(root.root());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display_chain());
        if (!r || !*r) {
            ADD_FAILURE() << "ring not open";
            return nullptr;
        }
        return *r;
    }

    // Opens with a stored cursor (and ring files the size of a ring file).
    std::shared_ptr<ring::PersistentLogRing> open_with_cursor(std::string_view cursor) {
        root.write(CURSOR, cursor);
        return open_ok();
    }

    [[nodiscard]] std::uint64_t size_of(std::string_view logical) const {
        return std::filesystem::file_size(root.path(logical));
    }
};

// `count` bytes of a ring file from `offset` (a whole ring file read byte
// by byte is slow under the sanitizers).
std::string bytes_at(const TempRoot& root, std::string_view logical, std::uint64_t offset, std::uint64_t count) {
    std::ifstream in(root.path(logical), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    // Cut to the bytes really read, so a result shorter than `count` means that the file ended
    // there.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

TEST_F(RingTest, FirstStartCreatesTheDirectoryZeroFilesAndAFreshCursor) {
    auto r = open_ok();
    ASSERT_TRUE(r);
    for (std::string_view file : {FILE0, FILE1}) {
        SCOPED_TRACE(file);
        // One byte more than the file should hold is requested. A file that is too long would give
        // MAX + 1 bytes and one that is too short fewer than MAX, so the size check covers both.
        const std::string content = bytes_at(root, file, 0, MAX + 1);
        ASSERT_EQ(content.size(), MAX);
        EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_EQ(root.read(CURSOR), FRESH);
    // Opening ends with the temporary cursor moved into place, so no temporary file may remain at
    // this point.
    EXPECT_FALSE(root.exists(CURSOR_TMP));
    EXPECT_EQ(r->dir, root.path(DIR));
}

TEST_F(RingTest, StoredCursorIsReadRepairedAndWrittenBack) {
    struct Case {
        std::string stored;
        std::string expected;
    };
    const std::string max = std::to_string(UINT64_MAX);
    // Fields are repaired one by one: index 5 does not exist and becomes 0, a missing second
    // offset becomes 0, an offset beyond the file is cut to MAX and a third offset is dropped.
    // Unknown keys, another key order, a trailing newline and the plain array form are all
    // accepted. The largest sequence must survive the round trip, which a signed 64-bit number
    // could not hold.
    const Case cases[] = {
        {R"({"active_index":5,"offsets":[10],"sequence":7})", cursor_text(0, 10, 0, 7)},
        {R"({"active_index":1,"offsets":[9999999,3],"sequence":2})", cursor_text(1, MAX, 3, 2)},
        {R"({"active_index":1,"offsets":[1,2,3],"sequence":2})", cursor_text(1, 1, 2, 2)},
        {"{\"active_index\":1,\"offsets\":[4,5],\"sequence\":9}\n", cursor_text(1, 4, 5, 9)},
        {R"({"sequence":9,"extra":[true],"offsets":[4,5],"active_index":1})", cursor_text(1, 4, 5, 9)},
        {"[1,[4,5],9]", cursor_text(1, 4, 5, 9)},
        {R"({"active_index":0,"offsets":[0,0],"sequence":)" + max + "}", cursor_text(0, 0, 0, UINT64_MAX)},
        // Not a valid cursor: start fresh.
        {R"({"active_index":1,"offsets":[4,5],"sequence":9}x)", std::string(FRESH)},
        {R"({"active_index":1,"offsets":[4,5],"sequence":9,"sequence":9})", std::string(FRESH)},
        {R"({"active_index":1,"offsets":[4,5]})", std::string(FRESH)},
        {R"({"active_index":1,"offsets":[4,5],"sequence":"9"})", std::string(FRESH)},
        {R"({"active_index":-1,"offsets":[4,5],"sequence":9})", std::string(FRESH)},
        {"", std::string(FRESH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto r = open_with_cursor(c.stored);
        ASSERT_TRUE(r);
        // The file and the state in memory are checked separately, since a repair made in only one
        // of them would be lost or undone later.
        EXPECT_EQ(root.read(CURSOR), c.expected);
        EXPECT_EQ(ring::cursor_json(*r), c.expected);
    }
}

TEST_F(RingTest, RingFilesAreSetBackToTheirSizeKeepingTheirContent) {
    root.write(FILE0, "short");
    // One file is too short and has to be filled up with zeros; the other is four bytes too long
    // and loses its end.
    root.write(FILE1, "long" + std::string(MAX, 'x'));
    ASSERT_TRUE(open_ok());
    EXPECT_EQ(size_of(FILE0), MAX);
    EXPECT_EQ(size_of(FILE1), MAX);
    // The explicit length of 6 takes in the first zero of the padding, where a plain C string
    // would stop after "short".
    EXPECT_EQ(bytes_at(root, FILE0, 0, 6), std::string("short\0", 6));
    EXPECT_EQ(bytes_at(root, FILE1, 0, 5), "longx");
}

TEST_F(RingTest, SwitchAndDirectoryComeFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        bool off;
    };
    // Only the listed spellings switch the ring off, and the comparison is case-sensitive: "true"
    // and "TRUE" count, while "True" does not. An empty or unset value leaves the ring on.
    for (const Case& c : {Case{"1", true}, Case{"on", true}, Case{"ON", true}, Case{"yes", true}, Case{"YES", true},
                          Case{"true", true}, Case{"TRUE", true}, Case{"True", false}, Case{"0", false},
                          Case{"", false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(ring::disable_value_switches_off(c.value), c.off);
    }
    {
        EnvOverride off("BROVAOS_LOG_RING_DISABLE", "TRUE");
        auto r = ring::open(root.root());
        ASSERT_TRUE(r.has_value());
        // Switched off is not an error: the call succeeds with a null ring and does not even
        // create the directory.
        EXPECT_EQ(*r, nullptr);
        EXPECT_FALSE(root.exists(DIR));
    }
    // "True" is not one of the accepted spellings, so the ring still opens, now in the directory
    // given by the other variable, taken below the temp root.
    EnvOverride on("BROVAOS_LOG_RING_DISABLE", "True");
    EnvOverride dir("BROVAOS_LOG_RING_DIR", "/data/ring");
    ASSERT_TRUE(open_ok());
    EXPECT_EQ(root.read("/data/ring/brovand-log-ring.cursor.json"), FRESH);
    EXPECT_EQ(size_of("/data/ring/brovand-log-ring1.log"), MAX);
}

TEST_F(RingTest, OpeningErrorsNameTheStepAndTheLogicalPath) {
    struct Case {
        std::string_view what;
        void (*arrange)(const TempRoot&);
        std::string_view expected;
    };
    // Each case blocks one step with an entry of the wrong kind: the directory, a ring file, the
    // temporary cursor, then the rename onto the cursor. The messages give the path without the
    // temp root in front. In the last case the cursor cannot be read as a file either, yet opening
    // goes on and fails only when the new one is committed.
    const Case cases[] = {
        {"directory is a file", [](const TempRoot& t) { t.write("/tmp/brova/log", "x"); },
         "creating log ring dir /tmp/brova/log: "},
        {"ring file is a directory", [](const TempRoot& t) { t.mkdir("/tmp/brova/log/brovand-log-ring1.log"); },
         "opening log ring file /tmp/brova/log/brovand-log-ring1.log: Is a directory (os error 21)"},
        {"temporary cursor is a directory",
         [](const TempRoot& t) { t.mkdir("/tmp/brova/log/brovand-log-ring.cursor.json.tmp"); },
         "writing /tmp/brova/log/brovand-log-ring.cursor.json.tmp: Is a directory (os error 21)"},
        {"cursor is a directory", [](const TempRoot& t) { t.mkdir("/tmp/brova/log/brovand-log-ring.cursor.json/x"); },
         "committing log ring cursor /tmp/brova/log/brovand-log-ring.cursor.json: Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case, because the obstacle left by one case would also block the
        // next.
        TempRoot t;
        c.arrange(t);
        auto r = ring::open(t.root());
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().display_chain(), testing::StartsWith(std::string(c.expected)));
    }
}

TEST_F(RingTest, LinesAreStoredAfterEachOtherAndCounted) {
    auto r = open_with_cursor(cursor_text(0, 0, 0, 41));
    ASSERT_TRUE(r);
    ring::append(*r, "first\n");
    ring::append(*r, "second\n");
    // The lines are 6 and 7 bytes long, so the offset ends at 13 and the sequence goes from 41 to
    // 43. The fourteenth byte is still zero, which shows that nothing was written past the second
    // line.
    EXPECT_EQ(bytes_at(root, FILE0, 0, 14), std::string("first\nsecond\n\0", 14));
    EXPECT_EQ(root.read(CURSOR), cursor_text(0, 13, 0, 43));
}

TEST_F(RingTest, RotationExactFitAndOversizedLines) {
    struct Case {
        std::string_view what;
        std::string cursor;
        std::uint64_t line_size;
        std::string expected;
    };
    // With 80 bytes left, a line of 100 goes to the other file and the old offset stays as it was.
    // With exactly 100 left it still fits and the offset becomes MAX. Returning to a file starts
    // it again at 0, so its old offset of 500 becomes 100. An oversized line fills a whole file
    // with its last MAX bytes. The sequence stays at UINT64_MAX instead of wrapping to 0.
    const Case cases[] = {
        {"rotates to the other file", cursor_text(0, MAX - 80, 0, 1), 100, cursor_text(1, MAX - 80, 100, 2)},
        {"exact fit stays", cursor_text(0, MAX - 100, 7, 1), 100, cursor_text(0, MAX, 7, 2)},
        {"coming back resets the file", cursor_text(1, 500, MAX - 10, 1), 100, cursor_text(0, 100, MAX - 10, 2)},
        {"longer than a file keeps its end", cursor_text(0, 0, 0, 0), 6'000'000, cursor_text(0, MAX, 0, 1)},
        {"sequence stops at the maximum", cursor_text(0, 0, 0, UINT64_MAX), 1, cursor_text(0, 1, 0, UINT64_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot t;
        t.write(CURSOR, c.cursor);
        auto opened = ring::open(t.root());
        ASSERT_TRUE(opened.has_value() && *opened);
        auto& r = **opened;
        // A pattern whose tail differs from its head, so a cut on the wrong end shows.
        std::string line(c.line_size, 'a');
        for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 1000 % 26);
        ring::append(r, line);
        EXPECT_EQ(t.read(CURSOR), c.expected);

        const std::size_t kept = std::min<std::size_t>(line.size(), MAX);
        const std::string_view stored = std::string_view(line).substr(line.size() - kept);
        // The offset has already moved past the line, so the line starts at the offset less the
        // stored length.
        const std::uint64_t start = r.offsets[r.active_index] - stored.size();
        // The comparison is made inside EXPECT_TRUE, so a mismatch does not print the whole of a
        // very long line.
        EXPECT_TRUE(bytes_at(t, r.active_index == 0 ? FILE0 : FILE1, start, stored.size()) == stored);
    }
}

// Each line swaps the cursor with the temporary file in place; whatever
// happens to either between lines, the cursor names the state after the
// last line, and a restart resumes from it.
TEST_F(RingTest, CursorFollowsEveryLineAcrossSwapsAndOutsideChanges) {
    auto r = open_with_cursor(cursor_text(0, MAX - 1000, 0, 0));
    ASSERT_TRUE(r);
    const std::string line(300, 'q');
    std::uint64_t seq = 0;
    // seq, off and active are a small model of the ring, advanced separately from it, so every
    // cursor can be predicted without asking the ring.
    std::uint64_t off[2] = {MAX - 1000, 0};
    std::size_t active = 0;
    const auto add = [&] {
        ring::append(*r, line);
        // Strictly greater, so an exact fit stays. From MAX - 1000, three lines of 300 reach MAX -
        // 100; the fourth does not fit and starts file 1, leaving its offset at 300.
        if (off[active] + line.size() > MAX) {
            active = 1 - active;
            off[active] = 0;
        }
        off[active] += line.size();
        ++seq;
    };
    // Lines 1-3 fit, line 4 rotates: the cursor text gets shorter.
    for (int i = 0; i < 5; ++i) {
        add();
        ASSERT_EQ(root.read(CURSOR), cursor_text(active, off[0], off[1], seq)) << "line " << seq;
    }
    struct Case {
        std::string_view what;
        void (*change)(const TempRoot&);
    };
    // The last case leaves 200 bytes in the temporary file, more than any cursor needs, so an old
    // tail that was not cut off would show in the exact comparison.
    const Case cases[] = {
        {"cursor deleted", [](const TempRoot& t) { std::filesystem::remove(t.path(CURSOR)); }},
        {"temporary file deleted", [](const TempRoot& t) { std::filesystem::remove(t.path(CURSOR_TMP)); }},
        {"cursor replaced", [](const TempRoot& t) { t.write(CURSOR, "stale"); }},
        {"temporary file rewritten longer", [](const TempRoot& t) { t.write(CURSOR_TMP, std::string(200, 's')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(root);
        // Several lines follow each change because the two files swap places with every line, so
        // the damaged one gets its turn as both the temporary file and the cursor.
        for (int i = 0; i < 3; ++i) {
            add();
            ASSERT_EQ(root.read(CURSOR), cursor_text(active, off[0], off[1], seq)) << "line " << seq;
        }
    }
    // The first ring is released before the second is opened, as in a restart, so the new one
    // knows only what is on disk.
    r.reset();
    auto again = open_ok();
    ASSERT_TRUE(again);
    EXPECT_EQ(ring::cursor_json(*again), cursor_text(active, off[0], off[1], seq));
    ring::append(*again, "next\n");
    EXPECT_EQ(bytes_at(root, active == 0 ? FILE0 : FILE1, off[active], 5), "next\n");
}

TEST_F(RingTest, FailedAppendDropsTheLineButKeepsTheRotation) {
    auto r = open_with_cursor(cursor_text(0, MAX - 10, 0, 5));
    ASSERT_TRUE(r);
    // Only 10 bytes are left in file 0, so the line of 100 must rotate to file 1, which has just
    // been removed.
    std::filesystem::remove(root.path(FILE1));
    ring::append(*r, std::string(100, 'z'));
    EXPECT_EQ(r->active_index, 1u);
    // In memory the switch to file 1 at offset 0 stays, so the next line goes there. The sequence
    // does not count the lost line, the cursor on disk keeps the last good state, and the append
    // does not create the missing file.
    EXPECT_EQ(r->offsets, (std::vector<std::uint64_t>{MAX - 10, 0}));
    EXPECT_EQ(r->sequence, 5u);
    EXPECT_EQ(root.read(CURSOR), cursor_text(0, MAX - 10, 0, 5));
    EXPECT_FALSE(root.exists(FILE1));
}

// Standard output stand-in: a file in the temp root.
class StdoutFile {
public:
    explicit StdoutFile(const TempRoot& root, int flags = O_WRONLY | O_CREAT | O_TRUNC)
        : m_path(root.path("/stdout")), m_fd(::open(m_path.c_str(), flags | O_CLOEXEC, 0644)) {}
    ~StdoutFile() { ::close(m_fd); }
    StdoutFile(const StdoutFile&) = delete;
    StdoutFile& operator=(const StdoutFile&) = delete;
    [[nodiscard]] int fd() const { return m_fd; }

private:
    std::filesystem::path m_path;
    int m_fd;
};

TEST_F(RingTest, TeeWritesTheSameColouredBytesToStdoutAndRing) {
    auto r = open_ok();
    ASSERT_TRUE(r);
    StdoutFile out(root);
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    auto subscriber = logging::build_subscriber({std::nullopt, std::nullopt}, "info", clock,
                                                std::make_unique<ring::RingTeeWriter>(r, out.fd()),
                                                std::make_shared<logging::FdWriter>(STDERR_FILENO));
    // The subscriber is installed as a raw pointer, so the previous one has to be put back before
    // `subscriber` goes out of scope.
    blog::Subscriber* previous = blog::test_support::exchange_scoped_subscriber(subscriber.get());
    BROVAND_INFO("brovand::x", "one", blog::field("n", 1));
    BROVAND_WARN("brovand::x", "two");
    blog::test_support::exchange_scoped_subscriber(previous);

    const std::string printed = root.read("/stdout");
    // The escape sequence shows that colour is on even though the output is a file and not a
    // terminal.
    EXPECT_THAT(printed, testing::HasSubstr("\x1b["));
    // The extra zero byte proves that the ring holds the printed bytes and nothing after them. The
    // two events count as two lines in the cursor.
    EXPECT_EQ(bytes_at(root, FILE0, 0, printed.size() + 1), printed + '\0');
    EXPECT_EQ(root.read(CURSOR), cursor_text(0, printed.size(), 0, 2));
}

TEST_F(RingTest, FailedStdoutWriteKeepsTheLineOutOfTheRing) {
    auto r = open_ok();
    ASSERT_TRUE(r);
    // The file has to exist first, because opening it with O_RDONLY alone does not create it.
    root.write("/stdout", "");
    StdoutFile read_only(root, O_RDONLY);
    ring::RingTeeWriter tee(r, read_only.fd());
    auto st = tee.write("line\n");
    ASSERT_FALSE(st.has_value());
    // Writing to a read-only descriptor fails with EBADF, error 9. The fresh cursor below shows
    // that the ring was not touched after that.
    EXPECT_EQ(st.error().display_chain(), "Bad file descriptor (os error 9)");
    EXPECT_EQ(root.read(CURSOR), FRESH);
}

TEST_F(RingTest, ConcurrentLinesNeverInterleave) {
    auto r = open_ok();
    ASSERT_TRUE(r);
    StdoutFile out(root);
    constexpr int THREADS = 4;
    constexpr int LINES = 50;
    {
        // The jthreads join when this block ends, so the offset and the files are read only after
        // the last write.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has its own tee, so the lines can be kept whole only by something
                // the tees share, not by a lock inside one writer.
                ring::RingTeeWriter tee(r, out.fd());
                const std::string line = std::string(40, static_cast<char>('A' + t)) + "\n";
                for (int i = 0; i < LINES; ++i) ASSERT_TRUE(tee.write(line).has_value());
            });
        }
    }
    const std::string stored = bytes_at(root, FILE0, 0, r->offsets[0]);
    ASSERT_EQ(stored.size(), std::size_t{THREADS * LINES * 41});
    for (std::size_t pos = 0; pos < stored.size(); pos += 41) {
        // 4 * 50 lines of 41 bytes make 8200 bytes. Each slice of 41 must be one letter repeated
        // 40 times and a newline; two mixed lines would put another letter into a slice or shift
        // the ones after it.
        ASSERT_EQ(stored.substr(pos, 41), std::string(40, stored[pos]) + "\n") << "at " << pos;
    }
    EXPECT_EQ(root.read(CURSOR), cursor_text(0, stored.size(), 0, THREADS * LINES));
}

}  // namespace

/*
 * Drives the audit log's file side against a temporary root, so a logical path such as
 * /data/audit.log lands in a scratch directory. The first tests take the byte cap and the trim on
 * their own, then through an append, where the cap comes from an environment variable. The later
 * ones check what an append does with missing directories, a torn last line and a blocked
 * directory. The last two go through record_event, which feeds a ring in memory and the file, and
 * compare the two. The cap is overridden or unset where the size of the result depends on it.
 */
#include <brovand_api/audit_file.hpp>
#include <brovand_api/state.hpp>

#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brovand_api_types::audit_log;
using brovand_api::append_audit_record;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

// Reads in binary so that sizes and line ends compare byte for byte. A file that cannot be opened
// also gives an empty string, so an expected "" does not by itself show that the file exists.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// `n` bytes: n - 1 copies of `c` and a line end.
std::string line(std::size_t n, char c) { return std::string(n - 1, c) + "\n"; }

TEST(AuditFile, CapFromEnvironment) {
    struct Case {
        // No value means the variable is unset, which is a different case from a variable set to
        // empty text.
        std::optional<std::string> value;
        std::uint64_t cap;
    };
    // The default of 1'048'576 stands in for zero, empty text, a sign of minus, a leading space
    // and letters, while a leading plus is accepted. The last value is 2^64, one more than a
    // 64-bit number holds: it has to give the default and not wrap round to 0.
    const std::vector<Case> cases = {
        {std::nullopt, 1'048'576}, {"0", 1'048'576},   {"", 1'048'576}, {"abc", 1'048'576},
        {"-2048", 1'048'576},      {" 2048", 1'048'576}, {"2048", 2048},  {"+2048", 2048},
        {"18446744073709551616", 1'048'576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // The unset case needs an override too, or a value inherited from the shell that runs the
        // tests would decide the result.
        auto env = c.value ? EnvOverride(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV), *c.value)
                           : EnvOverride::unset(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV));
        EXPECT_EQ(brovand_api::audit_log_max_bytes(), c.cap);
    }
}

// Entries in the directory of the audit file: a trim leaves no temporary.
std::size_t entries_in(const std::filesystem::path& dir) {
    // The iterator leaves out "." and ".." and does not descend, so a directory with just the log
    // counts 1. It throws if the directory is missing.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Each case trims to a cap of 100 bytes. With three 40-byte lines the last 100 bytes start at
// offset 20, inside the first line, so the file starts again at offset 40 and keeps 80. With 40 +
// 40 + 60 bytes the cut falls at offset 40, right behind a line end, so the second line is whole
// and all 100 bytes stay.
TEST(AuditFile, TrimKeepsTheLongestTailOfWholeLinesWithinTheCap) {
    struct Case {
        const char* name;
        std::string before;
        // Bytes kept, counted from the end.
        std::size_t kept;
    };
    const std::string l40a = line(40, 'a');
    const std::string l40b = line(40, 'b');
    const std::string l40c = line(40, 'c');
    // The two cases of 101 bytes differ in the byte before the cut at offset 1. If it is a line
    // end, 100 bytes stay; if it belongs to a 41-byte line, the rest of that line goes as well and
    // 60 stay. A newest line of 120 bytes leaves no line start within the cap, so nothing is kept.
    const std::vector<Case> cases = {
        {"under the cap: untouched", l40a + l40b, 80},
        {"at the cap: untouched", l40a + line(60, 'b'), 100},
        {"cut inside a line: starts at the next line", l40a + l40b + l40c, 80},
        {"line end just before the cut: exactly the cap", l40a + l40b + line(60, 'c'), 100},
        {"one byte over after a line end", line(1, 'a') + l40b + line(60, 'c'), 100},
        {"one byte over inside a line", line(41, 'a') + line(60, 'b'), 60},
        {"newest line longer than the cap: empty", l40a + line(120, 'b'), 0},
        {"unended newest line longer than the cap: empty", l40a + std::string(120, 'b'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.write("/data/audit.log", c.before);

        ASSERT_TRUE(brovand_api::trim_audit_file(root.root(), "/data/audit.log", 100).has_value());

        // With kept at 0 the substring starts at the very end of the text, which is allowed and
        // gives an empty string.
        EXPECT_EQ(slurp(root.path("/data/audit.log")), c.before.substr(c.before.size() - c.kept));
        EXPECT_EQ(entries_in(root.path("/data")), 1U);
    }
}

TEST(AuditFile, AppendTrimsToTheCapFromTheEnvironment) {
    TempRoot root;
    const AuditRecord r{1, 1, "operator", Free{"c", "m"}};
    // to_json gives the record without a line end; the append adds it, so the expected text has to
    // as well.
    const std::string record_line = to_json(r) + "\n";
    root.write("/data/audit.log", line(40, 'a') + line(40, 'b') + line(40, 'c'));
    {
        // Room for two 40-byte lines and the new record.
        EnvOverride cap(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV), std::to_string(record_line.size() + 85));
        // The append makes 120 bytes plus the record, and the cap is 85 plus the record, so the
        // cut falls 35 bytes into the first line. That line goes and the other two stay with the
        // record, 5 bytes under the cap.
        ASSERT_TRUE(append_audit_record(root.root(), "/data/audit.log", r).has_value());
        EXPECT_EQ(slurp(root.path("/data/audit.log")), line(40, 'b') + line(40, 'c') + record_line);
    }
    {
        // A record line longer than the cap empties the file.
        EnvOverride cap(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV), "+100");
        ASSERT_TRUE(append_audit_record(root.root(), "/data/audit.log", r).has_value());
        // An empty result alone could also mean a missing file; the entry count that follows shows
        // that the file is still there.
        EXPECT_EQ(slurp(root.path("/data/audit.log")), "");
        EXPECT_EQ(entries_in(root.path("/data")), 1U);
    }
}

TEST(AuditFile, AppendsLinesCreatingMissingDirectories) {
    TempRoot root;
    auto cap = EnvOverride::unset(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV));
    const AuditRecord first{1, 1, "rest_dashboard", ModeChange{"standard", "home"}};
    const AuditRecord second{2, 1, "thermal_supervisor", FanPanic{1, 2}};

    ASSERT_TRUE(append_audit_record(root.root(), "/data/new/dir/audit.log", first).has_value());
    ASSERT_TRUE(append_audit_record(root.root(), "/data/new/dir/audit.log", second).has_value());

    const std::string text = slurp(root.path("/data/new/dir/audit.log"));
    EXPECT_EQ(text, to_json(first) + "\n" + to_json(second) + "\n");
    std::vector<AuditRecord> back;
    for (const auto& r : read_audit_lines(text)) back.push_back(r);
    EXPECT_EQ(back, (std::vector<AuditRecord>{first, second}));
}

// Power lost in the middle of an append leaves a last line without its end;
// the next record still gets a line of its own.
TEST(AuditFile, AppendAfterATornLastLineKeepsTheNewRecord) {
    TempRoot root;
    auto cap = EnvOverride::unset(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV));
    const AuditRecord first{1, 1, "rest_dashboard", ModeChange{"standard", "home"}};
    const AuditRecord next{2, 1, "thermal_supervisor", FanPanic{1, 2}};
    // A proper prefix of the JSON object lacks its closing brace, so it cannot be read as a
    // record.
    const std::string torn = to_json(first).substr(0, 30);
    root.write("/data/audit.log", to_json(first) + "\n" + torn);

    ASSERT_TRUE(append_audit_record(root.root(), "/data/audit.log", next).has_value());
    const std::string text = slurp(root.path("/data/audit.log"));
    // The append ends the torn line before it writes. Without that line end the fragment and the
    // new record would share one line, and neither could be read.
    EXPECT_EQ(text, to_json(first) + "\n" + torn + "\n" + to_json(next) + "\n");
    std::vector<AuditRecord> back;
    for (const auto& r : read_audit_lines(text)) back.push_back(r);
    EXPECT_EQ(back, (std::vector<AuditRecord>{first, next}));
}

TEST(AuditFile, DirectoryThatIsAFileIsAnError) {
    TempRoot root;
    // A regular file takes the place of the directory, so the parent of the log can be neither
    // used nor created.
    root.write("/data/blocker", "x");
    const auto result = append_audit_record(root.root(), "/data/blocker/audit.log", AuditRecord{});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display_chain().find("/data/blocker"), std::string::npos);
}

TEST(AuditFile, RecordEventThroughTheStateRingAndTheRootAppender) {
    TempRoot root;
    EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/data/logs/audit.log");
    namespace sync = brovand_common::sync;
    const brovand_api::AppState state{
        .settings = {},
        .runtime_rx = sync::watch::channel(brovand_api::MinerState{}).second,
        .runtime_tx = std::nullopt,
        .operating_mode = nullptr,
        .ws_stats_tx = sync::broadcast::channel<std::string>(1).first,
        .mining_sync_tx = sync::broadcast::channel<std::string>(1).first,
        .diagnostic_progress_tx = sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(1).first,
        .ws_secondary_tx = sync::broadcast::channel<std::string>(1).first,
        .autotuner_status = {},
        .autotuner_telemetry = {},
        .diagnostics = nullptr,
        .mode_label = {},
    };
    // The initializer above does not name audit_ring, so this checks that the state brings a ring
    // of its own.
    ASSERT_NE(state.audit_ring, nullptr);
    // The handle shares the ring of the state, so what is recorded through the handle can be read
    // back from the state below.
    const AuditHandle handle{state.audit_ring, std::make_shared<brovand_api::RootAuditFileAppender>(root.root()),
                             nullptr};

    record_event(handle, "rest_dashboard", Free{"system", "System reboot requested via API"});

    const std::string text = slurp(root.path("/data/logs/audit.log"));
    std::vector<AuditRecord> in_file;
    for (const auto& r : read_audit_lines(text)) in_file.push_back(r);
    const std::lock_guard lock(state.audit_ring->mutex);
    EXPECT_EQ(state.audit_ring->ring.capacity(), AUDIT_RING_CAPACITY);
    EXPECT_EQ(state.audit_ring->ring.tail(AUDIT_RING_CAPACITY), in_file);
    // Two empty lists would also have compared equal above, so the count is checked, and it has to
    // hold before the first element is used.
    ASSERT_EQ(in_file.size(), 1U);
    EXPECT_EQ(in_file[0].actor, "rest_dashboard");
}

TEST(AuditFile, ConcurrentRecordersLoseNoLineAndNoRingEntry) {
    TempRoot root;
    EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/data/audit.log");
    // With the default cap the 100 short records stay far below the size at which a trim would
    // drop lines.
    auto cap = EnvOverride::unset(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV));
    const AuditHandle handle{std::make_shared<SharedAuditRing>(),
                             std::make_shared<brovand_api::RootAuditFileAppender>(root.root()), nullptr};
    constexpr int THREADS = 4;
    constexpr int EACH = 25;
    {
        // The inner scope ends the life of the threads, and a jthread joins when it is destroyed,
        // so every append is finished before the file is read. It also keeps the captured
        // reference to the handle valid.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&handle, t] {
                for (int i = 0; i < EACH; ++i) {
                    record_event(handle, "rest_dashboard", BoardPowerOff{static_cast<std::uint8_t>(t), "board_hot"});
                }
            });
        }
    }
    const std::string text = slurp(root.path("/data/audit.log"));
    std::size_t lines = 0;
    for ([[maybe_unused]] const auto& r : read_audit_lines(text)) ++lines;
    EXPECT_EQ(lines, std::size_t{THREADS * EACH});
    // Both counts are needed: two records run together on one line could leave the number of line
    // ends at 100 but lower the number of readable records.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), std::size_t{THREADS * EACH});

    const std::lock_guard lock(handle.ring->mutex);
    EXPECT_EQ(handle.ring->ring.total_recorded(), std::uint64_t{THREADS * EACH});
    // The size equals the total just as long as nothing was overwritten, so THREADS * EACH has to
    // stay within the capacity of the ring.
    EXPECT_EQ(handle.ring->ring.size(), std::size_t{THREADS * EACH});
}

}  // namespace

/*
 * Checks the audit log on three levels: the JSON line a record is written to and read back from,
 * the in-memory ring that keeps the newest records, and record_event, which stamps an event with
 * the clock and hands it to both the ring and a file appender. The line tests compare exact text
 * first and then feed that text to the reader, so writer and reader are held to the same format.
 * The record_event tests replace the file with an appender that remembers its calls, and the clock
 * and environment with simulated ones, so path, time and failure are under the test's control.
 */
#include <brovand_api_types/audit_log.hpp>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace brovand_api_types::audit_log;

// Builds a record with schema version 1. The default timestamp and actor are spelled out again in
// the golden lines below, so changing a default here means changing those strings as well.
AuditRecord record(AuditEvent event, std::uint64_t ts = 123, std::string actor = "rest_dashboard") {
    return AuditRecord{ts, 1, std::move(actor), std::move(event)};
}

// Pins the exact text of a line: key order, no whitespace, the tag as the first key of the event
// object, and an absent optional written as null instead of being left out. Logs already on disk
// depend on this text, so a failure here is a format change even when the round trip still works.
TEST(AuditLine, GoldenLinesReadBackAsWritten) {
    struct Case {
        AuditRecord record;
        std::string line;
        // How the line reads back: the same record, a record with the
        // non-finite value gone, or not at all (a required float is null).
        enum Back { Same, Nulled, Skipped } back = Same;
    };
    // NaN compares unequal to itself, so a record holding it could not be checked with ==. JSON
    // has no spelling for NaN or infinity either; the writer puts null in their place, and what
    // the reader makes of that null depends on whether the field is optional.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {record(ModeChange{"standard", "home"}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"mode_change","from":"standard","to":"home"}})"},
        {record(PoolSwitch{std::nullopt, "stratum+tcp://b:3333"}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"pool_switch","from":null,"to":"stratum+tcp://b:3333"}})"},
        {record(OvertempShutdown{1.0F, 72.5F}, 1700000000123, "thermal_supervisor"),
         R"({"timestamp_ms":1700000000123,"schema_version":1,"actor":"thermal_supervisor","event":{"event":"overtemp_shutdown","max_temp_c":1.0,"threshold_c":72.5}})"},
        {record(VoltageOverrideAttempted{3, 0.1F}, 0, "rest_attempt"),
         R"({"timestamp_ms":0,"schema_version":1,"actor":"rest_attempt","event":{"event":"voltage_override_attempted","chain_id":3,"requested_voltage_v":0.1}})"},
        {record(VoltageOverride{255, std::nullopt}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"voltage_override","chain_id":255,"voltage_v":null}})"},
        {record(VoltageOverride{1, nan}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"voltage_override","chain_id":1,"voltage_v":null}})",
         Case::Nulled},
        {record(OvertempShutdown{-inf, inf}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"overtemp_shutdown","max_temp_c":null,"threshold_c":null}})",
         Case::Skipped},
        {record(PoolConfigWrite{2, {"pool.primary", "pool.routing_mode"}, {"pool.*.worker", "pool.*.password"}}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"pool_config_write","pool_count":2,"changed_fields":["pool.primary","pool.routing_mode"],"secret_fields_redacted":["pool.*.worker","pool.*.password"]}})"},
        {record(PoolConfigWrite{0, {}, {}}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"pool_config_write","pool_count":0,"changed_fields":[],"secret_fields_redacted":[]}})"},
        {record(Free{"fan", "a \"q\" \\ \n\t\x01 \xc3\xa9"}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"free","category":"fan","message":"a \"q\" \\ \n\t\u0001 )"
         "\xc3\xa9"
         R"("}})"},
        {record(SysupgradeRollback{"2.1", "2.0", "boot failed"}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"sysupgrade_rollback","from_version":"2.1","to_version":"2.0","reason":"boot failed"}})"},
        {record(FanPanic{1, 4}),
         R"({"timestamp_ms":123,"schema_version":1,"actor":"rest_dashboard","event":{"event":"fan_panic","working_fans":1,"min_fans":4}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(to_json(c.record), c.line);
        const auto back = parse_audit_line(c.line);
        // Must be an ASSERT, since the branches below dereference the result. A Skipped case has
        // nothing further to compare and enters neither branch.
        ASSERT_EQ(back.has_value(), c.back != Case::Skipped);
        if (c.back == Case::Same) {
            EXPECT_EQ(*back, c.record);
        } else if (c.back == Case::Nulled) {
            // The expected value is fixed to chain 1, matching the one Nulled case in the table. A
            // second such case with another event type would make std::get throw, so it would need
            // its own comparison.
            EXPECT_EQ(std::get<VoltageOverride>(back->event), (VoltageOverride{1, std::nullopt}));
        }
    }
}

// Sends one event of each variant alternative through writer and reader. A tag spelled differently
// on the two sides, or a field lost on one of them, shows up as a missing or unequal record.
TEST(AuditLine, EveryTagReadsBackToItsVariant) {
    // Listed in the order of the variant's alternatives, which the index check in the loop
    // enforces. 13.2F has no exact binary form, so its round trip also shows that the printed
    // digits are enough to restore the same float.
    const std::vector<AuditEvent> events = {
        ModeChange{"a", "b"},
        PoolSwitch{"a", "b"},
        VoltageOverride{7, 12.5F},
        AutotunerProfileSelect{"silicon:a/b/c"},
        SysupgradeStaged{"1", "ab"},
        SysupgradeCommitted{"1"},
        SysupgradeRollback{"1", "0", "r"},
        PicRecoveryRun{2, "ok"},
        Free{"c", "m"},
        VoltageOverrideAttempted{1, 13.2F},
        PoolConfigWrite{1, {"x"}, {"y"}},
        OvertempShutdown{90.0F, 85.0F},
        FanPanic{0, 2},
        BoardPowerOff{1, "board_hot"},
        ThermalEmergencyShutdown{"sensor_failure"},
    };
    // Fails as soon as an alternative is added to AuditEvent without an example here. Together
    // with the index check, it proves that each alternative occurs exactly once.
    ASSERT_EQ(events.size(), std::variant_size_v<AuditEvent>);
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].index(), i);
        const AuditRecord r = record(events[i]);
        const auto back = parse_audit_line(to_json(r));
        ASSERT_TRUE(back.has_value()) << to_json(r);
        EXPECT_EQ(*back, r);
    }
}

// Draws the line between tolerated and refused input. Unknown keys, another key order and a higher
// schema number are accepted so that a reader can cope with lines from a different writer;
// repeated keys, wrong types and incomplete JSON lose the whole line.
TEST(AuditLine, ReaderAcceptsAndSkips) {
    struct Case {
        const char* name;
        std::string line;
        bool accepted;
    };
    // A valid event member, spliced into cases that vary only the record around it, so that a
    // refusal there cannot be blamed on the event.
    const std::string ev = R"("event":{"event":"mode_change","from":"a","to":"b"})";
    // In the array form, position replaces the key: time, schema, actor, then the event as tag
    // followed by its fields, so null is `from` and "b" is `to`. An extra key in an object is
    // ignored, but an extra array element is refused. Chain ids must be integers from 0 to 255:
    // 256, -1 and even 1.0 fail. The check after the loop picks "pool_switch without from" by its
    // index 6, so insert new cases after it.
    const std::vector<Case> cases = {
        {"plain", R"({"timestamp_ms":1,"schema_version":1,"actor":"x",)" + ev + "}", true},
        {"keys reordered, tag last", R"({"event":{"to":"b","from":"a","event":"mode_change"},"actor":"x","schema_version":1,"timestamp_ms":1})", true},
        {"extra keys at both levels", R"({"timestamp_ms":1,"schema_version":1,"extra":[1,{}],"actor":"x","event":{"event":"mode_change","from":"a","to":"b","note":null}})", true},
        {"surrounding whitespace and CR", " \t{\"timestamp_ms\":1,\"schema_version\":1,\"actor\":\"x\"," + ev + "}\r", true},
        {"array record, array event", R"([1,1,"x",["pool_switch",null,"b"]])", true},
        {"newer schema number", R"({"timestamp_ms":1,"schema_version":2,"actor":"x",)" + ev + "}", true},
        {"pool_switch without from", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"pool_switch","to":"b"}})", true},
        {"float field given as integer", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"fan_panic","working_fans":0,"min_fans":0}})", true},
        {"empty", "", false},
        {"blank", " \t\r", false},
        {"unknown tag", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"reboot"}})", false},
        {"tag in other case", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"Mode_Change","from":"a","to":"b"}})", false},
        {"missing schema_version", R"({"timestamp_ms":1,"actor":"x",)" + ev + "}", false},
        {"chain id 256", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"board_power_off","chain_id":256,"reason":"r"}})", false},
        {"negative chain id", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"board_power_off","chain_id":-1,"reason":"r"}})", false},
        {"chain id as float", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"board_power_off","chain_id":1.0,"reason":"r"}})", false},
        {"trailing text", R"({"timestamp_ms":1,"schema_version":1,"actor":"x",)" + ev + "} x", false},
        {"two records on a line", R"({"timestamp_ms":1,"schema_version":1,"actor":"x",)" + ev + R"(}{"a":1})", false},
        {"pool_switch without to", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"pool_switch","from":"a"}})", false},
        {"repeated record key", R"({"timestamp_ms":1,"timestamp_ms":2,"schema_version":1,"actor":"x",)" + ev + "}", false},
        {"repeated event field", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"mode_change","from":"a","from":"c","to":"b"}})", false},
        {"event without tag", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"from":"a","to":"b"}})", false},
        {"list holding a number", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"pool_config_write","pool_count":1,"changed_fields":[1],"secret_fields_redacted":[]}})", false},
        {"array event with extra element", R"([1,1,"x",["pool_switch",null,"b","c"]])", false},
        {"array record short", R"([1,1,"x"])", false},
        {"cut off", R"({"timestamp_ms":1,"schema_version":1,"actor":"x","event":{"event":"mo)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_audit_line(c.line).has_value(), c.accepted) << c.line;
    }
    // Being accepted is not enough here: a missing `from` has to read as no value, just like an
    // explicit null, and not as an empty string.
    const auto missing_from = parse_audit_line(cases[6].line);
    ASSERT_TRUE(missing_from.has_value());
    EXPECT_EQ(std::get<PoolSwitch>(missing_from->event), (PoolSwitch{std::nullopt, "b"}));
}

// One bad line must cost no more than itself, as a log can hold a line cut short by a power loss
// and may lack its final newline.
TEST(AuditLine, ReadAuditLinesSkipsBadLinesAndTakesAnUnendedLast) {
    const std::string good1 = to_json(record(ModeChange{"a", "b"}, 1));
    const std::string good2 = to_json(record(FanPanic{1, 2}, 2));
    const std::string good3 = to_json(record(Free{"c", "m"}, 3));
    // In order: a line that is not JSON, a good one ending in CR LF, a blank one, the first 20
    // characters of a record, that record whole, and a last record with no newline.
    const std::string text = "garbage\n" + good1 + "\r\n\n" + good2.substr(0, 20) + "\n" + good2 + "\n" + good3;

    // The timestamps 1, 2 and 3 serve as identities, so the list shows which records came through
    // and in what order.
    std::vector<std::uint64_t> seen;
    for (const AuditRecord& r : read_audit_lines(text)) seen.push_back(r.timestamp_ms);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));

    // Neither an empty text nor one made up of a bad line and a blank line yields a record, so
    // iteration is over before it starts.
    EXPECT_EQ(read_audit_lines("").begin(), read_audit_lines("").end());
    EXPECT_EQ(read_audit_lines("x\n\n").begin(), read_audit_lines("").end());
}

TEST(AuditRing, KeepsTheNewestOldestFirstAndCountsEveryPush) {
    AuditRing ring(256);
    EXPECT_TRUE(ring.tail(10).empty());
    // One push more than the capacity, so exactly one record, the one stamped 1, is overwritten.
    for (std::uint64_t i = 1; i <= 257; ++i) ring.push(record(SysupgradeCommitted{"v"}, i));

    EXPECT_EQ(ring.size(), 256U);
    EXPECT_EQ(ring.capacity(), 256U);
    // Counts records ever pushed, including the one dropped, so the gap between this and size()
    // tells how many were lost.
    EXPECT_EQ(ring.total_recorded(), 257U);

    // Asking for more than is held gives what there is: 256 records, stamped 2 to 257.
    const auto all = ring.tail(300);
    ASSERT_EQ(all.size(), 256U);
    EXPECT_EQ(all.front().timestamp_ms, 2U);
    EXPECT_EQ(all.back().timestamp_ms, 257U);

    // The newest three are 255, 256 and 257, still oldest first, although the ring has wrapped
    // around by then.
    const auto last3 = ring.tail(3);
    ASSERT_EQ(last3.size(), 3U);
    EXPECT_EQ(last3[0].timestamp_ms, 255U);
    EXPECT_EQ(last3[2].timestamp_ms, 257U);
    EXPECT_TRUE(ring.tail(0).empty());
}

// Before the ring has filled, tail must return just the records pushed and no unused slots. With
// capacity 0 there is no slot to write to, yet the push still has to be counted.
TEST(AuditRing, PartlyFilledAndZeroCapacity) {
    AuditRing ring(4);
    for (std::uint64_t i = 1; i <= 2; ++i) ring.push(record(SysupgradeCommitted{"v"}, i));
    const auto all = ring.tail(4);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].timestamp_ms, 1U);
    EXPECT_EQ(all[1].timestamp_ms, 2U);

    AuditRing none(0);
    none.push(record(SysupgradeCommitted{"v"}));
    EXPECT_EQ(none.total_recorded(), 1U);
    EXPECT_TRUE(none.tail(1).empty());
}

// Stands in for the file. It notes each call before reporting failure, so a test can see that a
// failed write was attempted. `append` is const in the base class, which is why the call list and
// its mutex are mutable.
class RecordingAppender final : public AuditFileAppender {
public:
    explicit RecordingAppender(bool fail) : m_fail(fail) {}
    brovand_common::Status append(std::string_view path, const AuditRecord& r) const override {
        const std::lock_guard lock(m_mutex);
        calls.emplace_back(std::string(path), r);
        if (m_fail) return brovand_common::fail("disk full");
        return {};
    }
    // Tests read this without the mutex, which is private, so they must do so only after
    // record_event has returned.
    mutable std::vector<std::pair<std::string, AuditRecord>> calls;

private:
    bool m_fail;
    mutable std::mutex m_mutex;
};

TEST(RecordEvent, StampsPushesAndAppendsToThePathReadOnEachCall) {
    boost::asio::io_context io;
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    // 1700000000123 ms plus 999999 ns, one nanosecond short of the next millisecond. Rounding to
    // nearest would give ...124; the record expected below has ...123, so the time must be cut
    // off.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'999'999)));
    auto appender = std::make_shared<RecordingAppender>(false);
    const AuditHandle handle{std::make_shared<SharedAuditRing>(), appender, clock};

    {
        // Both blocks use the same handle and differ only in the environment. Two different paths
        // therefore show that the variable is looked up on each call and not kept from the first.
        auto unset = brovand_common::sim::EnvOverride::unset(std::string(AUDIT_LOG_PATH_ENV));
        record_event(handle, "operator", Free{"system", "one"});
    }
    {
        brovand_common::sim::EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/tmp/brova/a.log");
        record_event(handle, "operator", Free{"system", "two"});
    }

    ASSERT_EQ(appender->calls.size(), 2U);
    // With the variable unset, the built-in default path is used.
    EXPECT_EQ(appender->calls[0].first, "/data/audit.log");
    EXPECT_EQ(appender->calls[1].first, "/tmp/brova/a.log");
    const AuditRecord expected{1'700'000'000'123, 1, "operator", Free{"system", "one"}};
    EXPECT_EQ(appender->calls[0].second, expected);

    // The ring is shared, and the mutex stored next to it guards it, so the lock is held for as
    // long as the ring is read.
    const std::lock_guard lock(handle.ring->mutex);
    // A SharedAuditRing made without an argument gets the default capacity.
    EXPECT_EQ(handle.ring->ring.capacity(), AUDIT_RING_CAPACITY);
    const auto tail = handle.ring->ring.tail(5);
    ASSERT_EQ(tail.size(), 2U);
    EXPECT_EQ(tail[0], expected);
}

TEST(RecordEvent, FileFailureLeavesTheEventInTheRingAndClockBeforeEpochGivesZero) {
    boost::asio::io_context io;
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    // Five seconds before 1970 is a negative count; put straight into the unsigned timestamp it
    // would become a huge number. The record has to carry 0 instead.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    auto appender = std::make_shared<RecordingAppender>(true);
    const AuditHandle handle{std::make_shared<SharedAuditRing>(4), appender, clock};
    auto path = brovand_common::sim::EnvOverride::unset(std::string(AUDIT_LOG_PATH_ENV));

    record_event(handle, "thermal_supervisor", FanPanic{0, 2});

    // One call means the write was tried once and not repeated after it failed. The ring check
    // below shows that the failure did not cost the in-memory copy.
    EXPECT_EQ(appender->calls.size(), 1U);
    const std::lock_guard lock(handle.ring->mutex);
    const auto tail = handle.ring->ring.tail(1);
    ASSERT_EQ(tail.size(), 1U);
    EXPECT_EQ(tail[0], (AuditRecord{0, 1, "thermal_supervisor", FanPanic{0, 2}}));
}

}  // namespace

/*
 * Checks how audit records are written: the cap and trim functions, the redaction of secrets, and
 * the full path through record_audit_event. That path stamps a record with the clock of the
 * application state, redacts it, and puts it into the ring and the log file. The fixture joins a
 * temporary root, a virtual clock and an application state, so tests can compare ring and file
 * record by record. Redaction is also tested directly, with a second pass that must change
 * nothing.
 */
#include <brovand_api/audit_file.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>

#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include "app_state_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace brovand_api_types::audit_log;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
namespace sync = brovand_common::sync;

// 2026-01-01T00:00:00Z, where the test clock's wall clock starts.
constexpr std::uint64_t WALL_START_MS = 1'767'225'600'000;

// Collects the readable records of a log text in file order, so that a file can be compared with
// the ring in one expression.
std::vector<AuditRecord> records_in(std::string_view text) {
    std::vector<AuditRecord> out;
    for (const auto& r : read_audit_lines(text)) out.push_back(r);
    return out;
}

TEST(ApiAuditWriter, CapIgnoresTextThatIsNotAWholePositiveNumber) {
    struct Case {
        std::string value;
        std::uint64_t cap;
    };
    // "12abc" shows that text behind the digits spoils the whole value: the cap is the default,
    // not 12. The value 1 is the smallest that is taken as it stands.
    const Case cases[] = {{"12abc", 1'048'576}, {"-5", 1'048'576}, {"", 1'048'576}, {"+4096", 4096}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EnvOverride env(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV), c.value);
        EXPECT_EQ(brovand_api::audit_log_max_bytes(), c.cap);
    }
}

TEST(ApiAuditWriter, FileAtTheCapAfterTheAppendIsKeptOneByteMoreIsTrimmed) {
    const AuditRecord r{7, 1, "rest_dashboard", Free{"system", "restart"}};
    const std::string record_line = to_json(r) + "\n";
    // 39 letters and a line end make a line of 40 bytes.
    const std::string old_line = std::string(39, 'a') + "\n";
    struct Case {
        std::uint64_t cap;
        std::string after;
    };
    // In the first case the cap equals the size after the append, so both lines stay. In the
    // second it is one byte smaller: the cut falls one byte into the old line, and since no
    // partial line is kept, all 40 bytes go.
    const Case cases[] = {
        {old_line.size() + record_line.size(), old_line + record_line},
        {old_line.size() + record_line.size() - 1, record_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        TempRoot root;
        root.write("/data/audit.log", old_line);
        EnvOverride cap(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV), std::to_string(c.cap));
        ASSERT_TRUE(brovand_api::append_audit_record(root.root(), "/data/audit.log", r).has_value());
        EXPECT_EQ(root.read("/data/audit.log"), c.after);
    }
}

TEST(ApiAuditWriter, TrimOfAFileThatIsGoneSucceedsAndCreatesNothing) {
    TempRoot root;
    EXPECT_TRUE(brovand_api::trim_audit_file(root.root(), "/data/audit.log", 10).has_value());
    // A trim that opened the file for writing first would leave an empty log behind.
    EXPECT_FALSE(root.exists("/data/audit.log"));
}

TEST(ApiAuditRedaction, FreeMessagesLoseOnlyTheValuesOfSecretLookingKeys) {
    struct Case {
        std::string message;
        std::string after;
    };
    // A message is taken word by word, where white space ends a word and is kept as it was. Within
    // a word the first "=" or ":" ends the key, so "token=a:b" loses "a:b" as one value. A word
    // with no separator or with nothing behind it stays: "token: " is such a word followed by a
    // space. The key is matched without regard to case.
    const Case cases[] = {
        {"MQTT config saved: enabled= true , discovery= false", "MQTT config saved: enabled= true , discovery= false"},
        {"Password=hunter2 user=bob", "Password=<redacted> user=bob"},
        {"set password for user=bob", "set password for user=bob"},
        {"token: ", "token: "},
        {"api_key:abc", "api_key:<redacted>"},
        {"token=a:b", "token=<redacted>"},
        {"note=x secret:s3cr3t", "note=x secret:<redacted>"},
        {"TOKEN=abc\n", "TOKEN=<redacted>\n"},
        {"passwd=x\tapikey=y\r\nok", "passwd=<redacted>\tapikey=<redacted>\r\nok"},
        // Unicode white space (NBSP, ideographic space) ends a word as well.
        {"mnemonic=a\u00a0privkey=b\u3000x", "mnemonic=<redacted>\u00a0privkey=<redacted>\u3000x"},
        // A zero-width space is not white space: the word goes on.
        {"token=a\u200buser=b", "token=<redacted>"},
        {"seedphrase=", "seedphrase="},
        {"  private_key=k  ", "  private_key=<redacted>  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The category holds text that would be redacted in a message, which shows that the
        // message alone is rewritten.
        AuditRecord r{1, 1, "system", Free{"cat password=x", c.message}};
        brovand_api::routes::audit_log::redact_audit_record(r);
        EXPECT_EQ(std::get<Free>(r.event).message, c.after);
        EXPECT_EQ(std::get<Free>(r.event).category, "cat password=x");
        // A second pass finds the placeholder as the value and has to write the same text again,
        // so a record may be redacted both when stored and when shown.
        const AuditRecord once = r;
        brovand_api::routes::audit_log::redact_audit_record(r);
        EXPECT_EQ(r, once);
    }
}

TEST(ApiAuditRedaction, PoolSwitchUrlsLoseUserInformationOtherKindsStayAsTheyAre) {
    namespace al = brovand_api::routes::audit_log;
    // Both addresses have something to lose: the first has outer spaces and a name with a
    // password, the second two "@" signs. Everything between the scheme and the last "@" goes, so
    // "a@b@h:1" becomes "h:1"; port and path stay.
    AuditRecord sw{5, 1, "rest_dashboard",
                   PoolSwitch{" stratum+tcp://w.1:pw@pool.example:3333/x ", "stratum2+tcp://a@b@h:1/key"}};
    al::redact_audit_record(sw);
    EXPECT_EQ(sw.event, AuditEvent(PoolSwitch{"stratum+tcp://pool.example:3333/x", "stratum2+tcp://h:1/key"}));
    const AuditRecord once = sw;
    al::redact_audit_record(sw);
    EXPECT_EQ(sw, once);

    AuditRecord none{5, 1, "rest_dashboard", PoolSwitch{std::nullopt, " user:pw@host:1 "}};
    al::redact_audit_record(none);
    EXPECT_EQ(none.event, AuditEvent(PoolSwitch{std::nullopt, "user:pw@host:1"}));

    // The fields of this kind look like key and value pairs, yet they stay as they are: the rules
    // apply to the kind of event, not to every text in a record.
    AuditRecord other{5, 1, "rest_dashboard", SysupgradeRollback{"password=a", "token=b", "secret=c"}};
    const AuditRecord before = other;
    al::redact_audit_record(other);
    EXPECT_EQ(other, before);
}

// The application state of a served API, with its root and virtual clock.
class SimApiAuditWriter : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, not of this list: the root before
    // the state, and the io context before the clock that refers to it. Keep that order when
    // adding members.
    SimApiAuditWriter()
        : clock(std::make_shared<brovand_common::sim::TestClock>(io)),
          state(brovand_api::test::app_state(root.root())) {
        // Gives the state the virtual clock, so the timestamps of records can be predicted to the
        // millisecond.
        state->clock = clock;
    }

    // Runs the coroutine to its end on the test's io context. A failed ASSERT leaves just this
    // helper, so the calling test goes on with its next line.
    void record(std::string actor, AuditEvent event) {
        auto done = brovand_common::sim::run_until(
            io, *clock, brovand_api::routes::audit_log::record_audit_event(state, std::move(actor), std::move(event)));
        ASSERT_TRUE(done && *done);
    }

    std::vector<AuditRecord> ring() const { return brovand_api::test::audit_records(*state); }

    TempRoot root;
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock;
    std::shared_ptr<brovand_api::AppState> state;
    // Held for the whole test so that a cap from the surrounding environment cannot trim the file.
    EnvOverride cap = EnvOverride::unset(std::string(brovand_api::AUDIT_LOG_MAX_BYTES_ENV));
};

TEST_F(SimApiAuditWriter, RecordGoesIntoTheRingAndTheConfiguredFileStampedByTheStateClock) {
    EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/data/logs/audit.log");
    record("rest_dashboard", Free{"room_temperature", "Swarm room temperature updated: temp_c=21, source=unspecified"});
    clock->advance(std::chrono::milliseconds(1'500));
    record("rest_dashboard", ModeChange{"standard", "home"});

    const auto in_ring = ring();
    ASSERT_EQ(in_ring.size(), 2U);
    EXPECT_EQ(in_ring[0].timestamp_ms, WALL_START_MS);
    EXPECT_EQ(in_ring[1].timestamp_ms, WALL_START_MS + 1'500);
    EXPECT_EQ(in_ring[0].actor, "rest_dashboard");
    EXPECT_EQ(in_ring[0].schema_version, 1U);
    EXPECT_EQ(in_ring[1].event, AuditEvent(ModeChange{"standard", "home"}));
    // Comparing whole records covers the timestamps as well, so both places must have received the
    // same stamp and not one each.
    EXPECT_EQ(records_in(root.read("/data/logs/audit.log")), in_ring);
}

TEST_F(SimApiAuditWriter, RecordIsRedactedBeforeTheRingAndTheFileSeeIt) {
    EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/data/audit.log");
    record("rest_dashboard", Free{"mqtt", "MQTT saved: password=hunter2 user=bob"});
    record("rest_dashboard", PoolSwitch{"stratum+tcp://u:p@a:1", "stratum+tcp://u:p@b:2"});

    const auto in_ring = ring();
    ASSERT_EQ(in_ring.size(), 2U);
    EXPECT_EQ(std::get<Free>(in_ring[0].event).message, "MQTT saved: password=<redacted> user=bob");
    EXPECT_EQ(in_ring[1].event, AuditEvent(PoolSwitch{"stratum+tcp://a:1", "stratum+tcp://b:2"}));
    const std::string file = root.read("/data/audit.log");
    // Searches the raw text of the file and not the parsed records, so the secret cannot hide in a
    // line that the reader would skip.
    EXPECT_EQ(file.find("hunter2"), std::string::npos);
    EXPECT_EQ(file.find("u:p@"), std::string::npos);
    EXPECT_EQ(records_in(file), in_ring);
}

TEST_F(SimApiAuditWriter, AFileThatCannotBeWrittenLeavesTheRecordInTheRing) {
    EnvOverride path(std::string(AUDIT_LOG_PATH_ENV), "/data/blocker/audit.log");
    root.write("/data/blocker", "a file where the directory should be");
    // record() asserts success, so the failed write must not turn into a failed call: the ring
    // still gets the record.
    record("rest_dashboard", Free{"system", "System reboot requested via API"});

    ASSERT_EQ(ring().size(), 1U);
    EXPECT_EQ(root.read("/data/blocker"), "a file where the directory should be");
}

TEST_F(SimApiAuditWriter, DefaultPathIsTheDataAuditLog) {
    // Without this, a path set in the surrounding environment would replace the default that is
    // under test.
    auto path = EnvOverride::unset(std::string(AUDIT_LOG_PATH_ENV));
    record("thermal_supervisor", FanPanic{1, 2});
    EXPECT_EQ(records_in(root.read("/data/audit.log")), ring());
}

}  // namespace

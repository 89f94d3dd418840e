/*
 * Sends requests to the audit-log route and checks the pages it returns from a prepared log file.
 * The fixture points the log path at a file in its temporary root, builds log lines whose
 * timestamps serve as their identity, and reduces a page to those timestamps. The tests cover
 * paging and refused queries, the window read from the end of a large file, and redaction on
 * display. The last one records real changes, floods the service with config exports, and compares
 * the file, the page and the ring.
 */
#include <brovand_api/routes/history/audit_log.hpp>

#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace brovand_api_types::audit_log;
using brovand_common::sim::EnvOverride;

// Holds the log path for the length of a test. Log lines get a timestamp chosen by the test, and
// stamps() reads these back in page order, so a page can be checked as a plain list of numbers.
class SimApiAuditLogRoute : public brovand_api::test::RouteCallFixture {
protected:
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // status the body is still parsed, and a body that is not JSON throws.
    nlohmann::json read(const std::string& query = "") {
        auto r = get("/api/audit-log" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type(), "application/json");
        return nlohmann::json::parse(r.body);
    }
    static std::string line(std::uint64_t ts, std::string message) {
        return to_json(AuditRecord{ts, 1, "rest_dashboard", Free{"c", std::move(message)}}) + "\n";
    }
    static std::vector<std::uint64_t> stamps(const nlohmann::json& body) {
        std::vector<std::uint64_t> out;
        for (const auto& e : body["events"]) out.push_back(e["timestamp_ms"].get<std::uint64_t>());
        return out;
    }

    EnvOverride path{std::string(AUDIT_LOG_PATH_ENV), "/data/audit.log"};
};

TEST_F(SimApiAuditLogRoute, AMissingLogIsAnEmptyPage) {
    const auto body = read();
    // The JSON library keeps object keys in sorted order, so the whole text can be compared. This
    // pins the default limit of 100 and shows that there are no further fields.
    EXPECT_EQ(body.dump(),
              R"({"events":[],"limit":100,"offset":0,"path":"/data/audit.log","redacted":true,)"
              R"("returned":0,"schema":"brovand-api persistent audit-log v1","total":0})");
}

TEST_F(SimApiAuditLogRoute, PagesNewestFirstSkippingCorruptLinesAndClampingTheLimit) {
    std::string file;
    for (std::uint64_t ts = 1; ts <= 5; ++ts) {
        file += line(ts, "m");
        // Puts an unreadable line and an empty one between the records 2 and 3; neither may show
        // up in a page or in the total.
        if (ts == 2) file += "{not a record\n\n";
    }
    tmp.write("/data/audit.log", file);
    struct Case {
        std::string query;
        std::vector<std::uint64_t> stamps;
        std::uint64_t limit;
    };
    // Newest first, the records are 5, 4, 3, 2, 1. An offset of 1 passes over 5 and a limit of 2
    // then takes 4 and 3. Limits out of range are moved to 1 or 1000, and an offset equal to the
    // total gives an empty page, not an error.
    const Case cases[] = {
        {"?limit=2&offset=1", {4, 3}, 2},
        {"?limit=0", {5}, 1},
        {"?limit=5000", {5, 4, 3, 2, 1}, 1000},
        {"?offset=5", {}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto body = read(c.query);
        EXPECT_EQ(stamps(body), c.stamps);
        EXPECT_EQ(body["total"], 5);
        EXPECT_EQ(body["returned"], c.stamps.size());
        EXPECT_EQ(body["limit"], c.limit);
    }
}

TEST_F(SimApiAuditLogRoute, BadQueriesAreRefusedBeforeTheHandlerReads) {
    // 4294967296 is 2^32, one more than 32 bits hold. It is refused, whereas 5000 in the test
    // above is a valid number and gets clamped. A repeated key is refused as well.
    for (const std::string q : {"?limit=-1", "?offset=x", "?limit=4294967296", "?limit=1&limit=2"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(get("/api/audit-log" + q).status, 400);
    }
}

TEST_F(SimApiAuditLogRoute, OnlyTheLastFourMebibytesAreReadAndEventsAreShownRedacted) {
    std::string file = line(1, "older");
    const std::string filler = line(2, std::string(1000, 'x'));
    while (file.size() < 5 * 1024 * 1024) file += filler;
    const std::string last = line(3, "saved password=hunter2 ok");
    file += last;
    tmp.write("/data/audit.log", file);

    const auto body = read("?limit=1000");
    const std::uint64_t window_lines = 1 + (brovand_api::routes::audit_log::AUDIT_LOG_TAIL_WINDOW_BYTES - last.size()) / filler.size();
    // The cut first line of the window is skipped; the oldest record is outside.
    EXPECT_EQ(body["total"].get<std::uint64_t>(), window_lines);
    EXPECT_EQ(body["events"][0]["event"]["message"], "saved password=<redacted> ok");
    EXPECT_EQ(body["events"][0].dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(stamps(body).back(), 2U);
}

}  // namespace

namespace {

// A flood of reads (each export notes itself) against the changes recorded
// before it: the file keeps every change and no read, the ring the changes
// and the latest export alone.
TEST_F(SimApiAuditLogRoute, ReadsNeverPushChangesOutOfTheLog) {
    // The export needs a configuration file to answer with 200.
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\n");
    const std::vector<AuditEvent> changes{
        Free{"safety_acknowledgement", "Safety acknowledged"},
        VoltageOverrideAttempted{6, 9.0F},
        ModeChange{"standard", "hacker"},
    };
    for (const AuditEvent& e : changes) {
        auto done = brovand_common::sim::run_until(
            io, *clock, brovand_api::routes::audit_log::record_audit_event(state, "rest_dashboard", e));
        // The first test is that the coroutine finished, the second that its result is a success.
        ASSERT_TRUE(done && *done);
    }
    for (int i = 0; i < 10'000; ++i) {
        const auto r = get("/api/config/export");
        ASSERT_EQ(r.status, 200) << r.body;
        // Moves the clock ten times in all, so the exports do not all carry the same time.
        if (i % 1000 == 0) clock->advance(std::chrono::minutes(1));
    }

    std::vector<AuditEvent> in_file;
    const std::string file = tmp.read("/data/audit.log");
    for (const AuditRecord& r : read_audit_lines(file)) in_file.push_back(r.event);
    EXPECT_EQ(in_file, changes);
    EXPECT_EQ(stamps(read()).size(), changes.size());

    const std::vector<AuditRecord> ring = audit_records();
    // The 10'000 exports take up a single place behind the three changes. The size is asserted
    // because the lines below index the ring and use its last element.
    ASSERT_EQ(ring.size(), changes.size() + 1);
    for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(ring[i].event, changes[i]);
    EXPECT_TRUE(brovand_api::routes::audit_log::is_read_record(ring.back().event));
}

}  // namespace

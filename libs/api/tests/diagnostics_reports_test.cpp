// Stored snapshot reports, the timed HashReport job's routes, the report
// listing and the log manifest, over a temporary root and a test clock.

#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api::http::Method;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using json = nlohmann::json;

// Fixture for calling the diagnostics handlers directly. The constructor publishes a three-chain
// miner state, post and get build a request and hand it to the given handler, and write_file
// plants files under the temporary root. What a start handler stores there is what later reads in
// the same test find.
class DiagnosticsReports : public brovand_api::test::SessionFixture {
protected:
    DiagnosticsReports() {
        // Pinning the wall clock makes report times predictable: the chip-health test expects
        // exactly 1700000000s_since_epoch.
        clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        MinerState m;
        // The ids are deliberately out of order, so rows that come back as 0, 1, 2 prove that the
        // handler sorted them.
        for (std::uint8_t id : {2, 0, 1}) {
            ChainState c;
            c.id = id;
            c.chips = 63;
            c.frequency_mhz = 650;
            // Chain 1 alone has a zero setpoint. The board-health test relies on it for voltage_ok
            // being false and for the "NOT configured" text in the page.
            c.voltage_mv = id == 1 ? 0 : 9'100;
            c.temp_c = 60.0F;
            c.status = "Mining";
            c.hashrate_ghs = 4'500.0;
            m.chains.push_back(c);
        }
        set_miner(std::move(m));
    }

    // Only the receiver is kept. The sender goes away with the temporary pair, so the published
    // state stays fixed until another call replaces the receiver.
    void set_miner(MinerState m) { state->runtime_rx = brovand_common::sync::watch::channel(std::move(m)).second; }

    brovand_api::http::Response post(const brovand_api::test::HandlerFn& h, std::string path, std::string body) {
        return call(h, route_request(Method::Post, std::move(path), std::move(body)));
    }
    brovand_api::http::Response get(const brovand_api::test::HandlerFn& h, std::string target) {
        // Splits the target at the first question mark: "/x?test_id=abc" becomes path "/x" and
        // query "test_id=abc". Without a question mark, find returns npos and substr keeps the
        // whole text as the path. The handler is passed in explicitly, which is why tests can use
        // short made-up paths.
        auto request = route_request(Method::Get, target.substr(0, target.find('?')));
        if (const auto q = target.find('?'); q != std::string::npos) request.query = target.substr(q + 1);
        return call(h, std::move(request));
    }

    void write_file(const std::string& logical, const std::string& text) {
        // An ofstream does not create missing directories, so they must exist first. The temporary
        // stream closes at the end of the next statement, so the text is on disk before a handler
        // reads it.
        std::filesystem::create_directories(tmp.path(logical).parent_path());
        std::ofstream(tmp.path(logical)) << text;
    }
};

// Follows one snapshot from the start response to the stored JSON and HTML files, then through the
// status, result and report routes, which must agree with those files.
TEST_F(DiagnosticsReports, BoardHealthStartStoresSortedRowsAndReadsThemBack) {
    const auto started = post(rest::board_health_start, "/api/diagnostics/board-health/start", "{}");
    ASSERT_EQ(started.status, 200) << started.body;
    const json body = body_of(started);
    const std::string id = body.at("test_id");
    EXPECT_EQ(body.at("status"), "complete");
    EXPECT_EQ(body.at("report_url"), "/api/diagnostics/board-health/report?test_id=" + id);
    ASSERT_EQ(body.at("report").size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(body.at("report")[i].at("chain_id"), i);
    EXPECT_EQ(body.at("report")[1].at("voltage_ok"), false);
    EXPECT_EQ(body.at("report")[0].at("dead_chip_addresses"), json::array());

    // The stored document is the same array; the page names the unset rail.
    const json stored = json::parse(std::ifstream(tmp.path("/data/reports/" + id + ".json")));
    EXPECT_EQ(stored, body.at("report"));
    std::ifstream page_file(tmp.path("/data/reports/" + id + ".html"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string page((std::istreambuf_iterator<char>(page_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(page.find("0.00 V commanded setpoint &middot; rail NOT measured in snapshot mode &middot; NOT configured "
                        "(0 V)"),
              std::string::npos);

    // Upper case, without hyphens, braced: all name the same report; the
    // echo keeps the caller's text, the URL is canonical.
    std::string upper = id;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    std::erase(bare, '-');
    for (const std::string& given : {upper, bare, "{" + id + "}"}) {
        SCOPED_TRACE(given);
        const json status = body_of(get(rest::board_health_status, "/x?test_id=" + given));
        EXPECT_EQ(status.at("test_id"), given);
        EXPECT_EQ(status.at("boards"), 3);
        EXPECT_EQ(status.at("report_available"), true);
        EXPECT_EQ(status.at("report_url"), "/api/diagnostics/board-health/report?test_id=" + id);
    }
    const json result = body_of(get(rest::board_health_result, "/x?test_id=" + id));
    EXPECT_EQ(result.at("boards"), stored);

    // format=JSON gives the document, anything else the page.
    const auto as_json = get(rest::board_health_report, "/x?test_id=" + id + "&format=JSON");
    EXPECT_EQ(as_json.content_type(), "application/json");
    EXPECT_EQ(json::parse(as_json.body), stored);
    // An unknown format is not an error; it falls back to the HTML page.
    const auto as_page = get(rest::board_health_report, "/x?test_id=" + id + "&format=xml");
    EXPECT_EQ(as_page.content_type(), "text/html; charset=utf-8");
    EXPECT_EQ(as_page.body, page);

    // A page deleted later: the status still answers, report_available false.
    std::filesystem::remove(tmp.path("/data/reports/" + id + ".html"));
    EXPECT_EQ(body_of(get(rest::board_health_status, "/x?test_id=" + id)).at("report_available"), false);
    // With no format given the route serves the page, so a missing page means 404 even though the
    // JSON document is still stored.
    EXPECT_EQ(get(rest::board_health_report, "/x?test_id=" + id).status, 404);
}

TEST_F(DiagnosticsReports, StartBodiesAndTestIdsAreChecked) {
    struct Case {
        std::string body;
        std::uint16_t status;
        // Expected number of report rows; compared only when the status is 200.
        std::size_t rows;
    };
    // A chain that matches no board, such as 9, still succeeds with an empty report, and a
    // duration does not filter the three rows. Well-formed JSON with an unacceptable value, such
    // as chain 300, gives 422, while text that does not parse gives 400.
    for (const Case& c : std::vector<Case>{{R"({"chain":1})", 200, 1},
                                           {R"({"chain":9})", 200, 0},
                                           {R"({"duration_minutes":30})", 200, 3},
                                           {R"({"chain":300})", 422, 0},
                                           {"{", 400, 0}}) {
        SCOPED_TRACE(c.body);
        const auto r = post(rest::board_health_start, "/api/diagnostics/board-health/start", c.body);
        // Stops the test on a mismatch, since an error body need not have the report field read
        // below.
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(body_of(r).at("report").size(), c.rows);
        }
    }
    const auto bad = get(rest::board_health_status, "/x?test_id=nope");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad), (json{{"message", "invalid test_id: nope"}, {"status", "error"}}));
    // A well-formed id with nothing stored under it, so the lookup itself fails instead of the id
    // check that rejects "nope".
    const std::string missing = "6f1c2b9e-0d47-4b1a-9c55-3e2f8a7d1b40";
    EXPECT_EQ(body_of(get(rest::chip_health_result, "/x?test_id=" + missing)).at("message"),
              "diagnostic artifact not found for test_id " + missing);
    EXPECT_EQ(get(rest::chip_health_result, "/x").status, 400);
}

TEST_F(DiagnosticsReports, ChipHealthSnapshotAndCrossKindLookups) {
    // The response must stay a named local, because report and cell below are references into it.
    const json chip = body_of(post(rest::chip_health_start, "/api/diagnostics/chip-health/start", R"({"chain":2})"));
    const std::string id = chip.at("test_id");
    EXPECT_EQ(chip.at("test_type"), "chip_health");
    const json& report = chip.at("report");
    EXPECT_EQ(report.at("report_type"), "chip_health_snapshot");
    EXPECT_EQ(report.at("generated_at"), "1700000000s_since_epoch");
    ASSERT_EQ(report.at("boards").size(), 1U);
    EXPECT_EQ(report.at("boards")[0].at("chain_id"), 2);
    const json& cell = report.at("boards")[0].at("chipmap").at("cells")[0];
    // The per-chip temperature key is left out altogether, not sent as null.
    EXPECT_FALSE(cell.contains("die_temp_c"));
    EXPECT_TRUE(cell.at("color").is_string());

    const json status = body_of(get(rest::chip_health_status, "/x?test_id=" + id));
    EXPECT_EQ(status.at("source"), report.at("source"));
    EXPECT_EQ(status.at("generated_at"), "1700000000s_since_epoch");
    EXPECT_EQ(status.at("chains"), 1);
    const json result = body_of(get(rest::chip_health_result, "/x?test_id=" + id));
    EXPECT_EQ(result.at("test_id"), id);
    EXPECT_EQ(result.at("report_url"), "/api/diagnostics/chip-health/report?test_id=" + id);

    // A board-health snapshot read through the chip-health routes, and back.
    const std::string board_id = body_of(post(rest::board_health_start, "/b", "{}")).at("test_id");
    // The stored board-health document is a bare array with no source or generated_at to read, so
    // the status reports a default source and an empty time.
    const json as_chip = body_of(get(rest::chip_health_status, "/x?test_id=" + board_id));
    EXPECT_EQ(as_chip.at("source"), "stored_snapshot");
    EXPECT_EQ(as_chip.at("generated_at"), "");
    // The array is returned as it is, whereas a chip-health object comes back with test_id and
    // report_url, as checked above.
    EXPECT_TRUE(body_of(get(rest::chip_health_result, "/x?test_id=" + board_id)).is_array());
    // In the other direction the stored document is an object, not an array of rows, so the board
    // count is 0 and the result route nests the whole object under "boards".
    EXPECT_EQ(body_of(get(rest::board_health_status, "/x?test_id=" + id)).at("boards"), 0);
    EXPECT_EQ(body_of(get(rest::board_health_result, "/x?test_id=" + id)).at("boards").at("report_id"), id);
}

TEST_F(DiagnosticsReports, RetentionKeepsTwentyReports) {
    std::string first;
    // Each report is back-dated after its start: the first to 100 hours ago, the twentieth to 81.
    // When the 21st start prunes, the first is therefore the oldest and the one to go.
    for (int i = 0; i < 21; ++i) {
        const json b = body_of(post(rest::board_health_start, "/b", "{}"));
        if (i == 0) first = b.at("test_id");
        // Distinct modification times order the pruning.
        std::filesystem::last_write_time(tmp.path("/data/reports/" + std::string(b.at("test_id")) + ".json"),
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::hours(100 - i));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path("/data/reports/" + first + ".json")));
    // Only the JSON file was back-dated, yet the page is removed along with it.
    EXPECT_FALSE(std::filesystem::exists(tmp.path("/data/reports/" + first + ".html")));
    EXPECT_EQ(get(rest::board_health_status, "/x?test_id=" + first).status, 404);
}

TEST_F(DiagnosticsReports, RecentReportsListNewestFirstWithinTheLimit) {
    // Nothing has been written yet, and the listing answers with an empty array, not an error.
    EXPECT_EQ(body_of(get(rest::diagnostics_reports_recent, "/r")), (json{{"reports", json::array()}, {"status", "ok"}}));
    const std::string a = "00000000-0000-4000-8000-00000000000a";
    const std::string b = "00000000-0000-4000-8000-00000000000b";
    const std::string c = "00000000-0000-4000-8000-00000000000c";
    std::string upper_c = c;
    for (char& ch : upper_c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Carries both grade fields to show that unit_grade wins: the listing must say "B", not "C".
    write_file("/data/reports/" + a + ".json", R"({"generated_at":"2024-05-01T10:00:00Z","unit_grade":"B","grade":"C"})");
    // The numeric grade must be listed as the text "7".
    write_file("/data/reports/" + b + ".json", R"({"generated_at":"2024-05-02T10:00:00Z","grade":7,"firmware_version":"0.9.0"})");
    write_file("/data/reports/" + b + ".html", "<p>12345</p>");
    // The uppercase file name must be listed under its lowercase id. The empty array has no
    // generated_at, so this report sorts last although it was written after the other two.
    write_file("/data/reports/" + upper_c + ".json", "[]");
    // Neither this name, which is not an id, nor the uppercase extension below may be listed. The
    // test needs a case-sensitive file system, or the .JSON file would overwrite the first report.
    write_file("/data/reports/notes.json", "{}");
    write_file("/data/reports/" + a + ".JSON", "{}");

    const json listed = body_of(get(rest::diagnostics_reports_recent, "/r"));
    // The order follows generated_at, not write time: 2 May, then 1 May, then the report without a
    // time.
    ASSERT_EQ(listed.at("reports").size(), 3U);
    const json& first = listed.at("reports")[0];
    EXPECT_EQ(first.at("report_id"), b);
    EXPECT_EQ(first.at("grade"), "7");
    // "<p>12345</p>" is 3 + 5 + 4 = 12 bytes.
    EXPECT_EQ(first.at("html_size_bytes"), 12);
    EXPECT_EQ(first.at("firmware_version"), "0.9.0");
    EXPECT_EQ(listed.at("reports")[1].at("grade"), "B");
    const json& last = listed.at("reports")[2];
    EXPECT_EQ(last.at("report_id"), c);
    EXPECT_EQ(last.at("test_type"), "board_health_snapshot");
    EXPECT_EQ(last.at("grade"), nullptr);
    EXPECT_EQ(last.at("generated_at"), "");

    // A limit of 0 is raised to 1, while negative or non-numeric limits are rejected with 400.
    EXPECT_EQ(body_of(get(rest::diagnostics_reports_recent, "/r?limit=0")).at("reports").size(), 1U);
    EXPECT_EQ(get(rest::diagnostics_reports_recent, "/r?limit=-1").status, 400);
    EXPECT_EQ(get(rest::diagnostics_reports_recent, "/r?limit=abc").status, 400);

    // A report pruned between the directory's read and its own is left out.
    std::filesystem::create_symlink(tmp.path("/data/reports/gone"),
                                    tmp.path("/data/reports/00000000-0000-4000-8000-00000000000d.json"));
    // The dangling link appears in the directory but cannot be opened, so the count stays at 3.
    EXPECT_EQ(body_of(get(rest::diagnostics_reports_recent, "/r")).at("reports").size(), 3U);

    // One bad report blocks the listing.
    write_file("/data/reports/" + a + ".json", "{not json");
    const auto broken = get(rest::diagnostics_reports_recent, "/r");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(std::string(body_of(broken).at("message")).starts_with("report generation error: JSON parse error: "));
}

TEST_F(DiagnosticsReports, LogManifestReportsMetadataOnly) {
    write_file("/tmp/brovand.log", "0123456789");
    const auto r = get(rest::diagnostics_logs_manifest, "/m");
    ASSERT_EQ(r.status, 200);
    // Compares the raw text because the order of fields matters here, and parsing into json would
    // sort the keys.
    EXPECT_TRUE(r.body.starts_with(R"({"status":"ok","read_only":true,"content_collected":false,"sources":[{"id":"brovand-runtime",)"))
        << r.body;
    const json body = body_of(r);
    const json& runtime = body.at("sources")[0];
    EXPECT_EQ(runtime.at("metadata_status"), "available");
    EXPECT_EQ(runtime.at("size_bytes"), 10);
    // Only the type is checked, since the file's modification time comes from the host and not
    // from the test clock.
    EXPECT_TRUE(runtime.at("modified_ms").is_number_unsigned());
    EXPECT_EQ(runtime.at("content_endpoint"), "/api/debug/log?lines=200");
    // Only the runtime log was created. The other sources are still listed, with null rather than
    // 0 for size and time.
    for (std::size_t i = 1; i < 4; ++i) {
        const json& s = body.at("sources")[i];
        EXPECT_EQ(s.at("metadata_status"), "missing");
        EXPECT_EQ(s.at("exists"), false);
        EXPECT_EQ(s.at("size_bytes"), nullptr);
        EXPECT_EQ(s.at("modified_ms"), nullptr);
    }
    EXPECT_EQ(body.at("limitations").size(), 3U);
}

// ---- HashReport ---------------------------------------------------------------

class DiagnosticsHashReport : public DiagnosticsReports {
protected:
    // Adds a diagnostics service to the base fixture's state. Its tasks run on the fixture's io
    // context and it is given the test clock, so a job moves on only while that context is driven,
    // as run_for does.
    DiagnosticsHashReport()
        : progress_tx(brovand_common::sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(32).first) {
        tasks = std::make_shared<brovand_common::runtime::TaskScope>(io.get_executor());
        state->diagnostics = brovand_diagnostics::DiagnosticsService::create(progress_tx, tasks, clock);
    }

    // Lets the job run `d` of virtual time.
    void run_for(std::chrono::seconds d) {
        // The lambda captures nothing and takes the clock and span as parameters, which are copied
        // into the coroutine frame and so outlive any suspension.
        auto sleeper = [](std::shared_ptr<brovand_common::sim::TestClock> c,
                          std::chrono::seconds span) -> brovand_common::runtime::Task<void> {
            co_await c->sleep(span);
        };
        // Driving the sleeper to its end also lets other work on the same io context run. A
        // failure here returns from run_for only; the calling test carries on.
        ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, sleeper(clock, d)));
    }

    brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress> progress_tx;
    std::shared_ptr<brovand_common::runtime::TaskScope> tasks;
};

// No value means 15 minutes; given values are held to the range 1 to 60, so 0 becomes 1 and 90
// becomes 60.
TEST(DiagnosticsHashReportMinutes, WindowRule) {
    EXPECT_EQ(rest::hashreport_minutes(std::nullopt), 15);
    EXPECT_EQ(rest::hashreport_minutes(0), 1);
    EXPECT_EQ(rest::hashreport_minutes(30), 30);
    EXPECT_EQ(rest::hashreport_minutes(90), 60);
}

// Takes one job through running, refused second start, cancel and repeated cancel, then shows that
// a new start is accepted.
TEST_F(DiagnosticsHashReport, StartStatusCancelAndSecondStart) {
    const json started = body_of(post(rest::hashreport_start, "/s", R"({"duration_minutes":0})"));
    EXPECT_EQ(started.at("status"), "started");
    EXPECT_EQ(started.at("requested_duration_minutes"), 1);
    const std::string id = started.at("test_id");

    const json status = body_of(get(rest::hashreport_status, "/x?test_id=" + id));
    EXPECT_EQ(status.at("status"), "running");
    EXPECT_EQ(status.at("completed_at_epoch_s"), nullptr);
    EXPECT_EQ(status.at("report_available"), false);
    EXPECT_EQ(status.at("duration_seconds"), status.at("elapsed_s"));
    // While the job runs, the result route answers 202 for "not ready yet", but the report route
    // answers 404 because no report is stored.
    EXPECT_EQ(get(rest::hashreport_result, "/x?test_id=" + id).status, 202);
    EXPECT_EQ(get(rest::hashreport_report, "/x?test_id=" + id).status, 404);

    const auto second = post(rest::hashreport_start, "/s", "{}");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(body_of(second).at("message"), "A HashReport diagnostic job is already running.");

    const std::string cancel_body = R"({"test_id":")" + id + R"("})";
    EXPECT_EQ(post(rest::hashreport_cancel, "/c", cancel_body).status, 200);
    // Gives the job time to act on the cancel. Ten seconds is well short of the one-minute window,
    // so the job cannot have completed normally instead.
    run_for(std::chrono::seconds(10));
    const auto again = post(rest::hashreport_cancel, "/c", cancel_body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again).at("message"), "HashReport job is already cancelled.");
    // The same route gave 202 while the job ran; a cancelled job will never have a result, so it
    // is now a conflict.
    EXPECT_EQ(get(rest::hashreport_result, "/x?test_id=" + id).status, 409);
    EXPECT_EQ(post(rest::hashreport_cancel, "/c", R"({"nope":1})").status, 422);
    // 256 is refused outright, unlike 90, which the window rule would lower to 60.
    EXPECT_EQ(post(rest::hashreport_start, "/s", R"({"duration_minutes":256})").status, 422);

    // A start after the run ended is accepted.
    EXPECT_EQ(post(rest::hashreport_start, "/s", "{}").status, 200);
}

TEST_F(DiagnosticsHashReport, CompletedRunServesItsStoredReport) {
    const std::string id = body_of(post(rest::hashreport_start, "/s", R"({"duration_minutes":1,"chain":0})")).at("test_id");
    // 120 virtual seconds comfortably cover the requested 60-second window, so the job has
    // finished and stored its report.
    run_for(std::chrono::seconds(120));
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json status = body_of(get(rest::hashreport_status, "/x?test_id=" + upper));
    EXPECT_EQ(status.at("status"), "completed");
    // test_id echoes the caller's uppercase text, while report_id gives the canonical form.
    EXPECT_EQ(status.at("test_id"), upper);
    EXPECT_EQ(status.at("report_id"), id);
    EXPECT_EQ(status.at("report_available"), true);
    const auto result = get(rest::hashreport_result, "/x?test_id=" + id);
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(body_of(result).at("report_version"), "timed-v1");
    // The result route and the report route with format=json must serve the same document.
    EXPECT_EQ(body_of(get(rest::hashreport_report, "/x?test_id=" + id + "&format=json")), body_of(result));
    EXPECT_EQ(get(rest::hashreport_status, "/x?test_id=6f1c2b9e-0d47-4b1a-9c55-3e2f8a7d1b40").status, 404);
}

}  // namespace

/*
 * Checks that a timed hashreport job turns a miner snapshot into a graded report, stores it as
 * JSON and HTML under a root directory and reads both back. The early tests call the builder
 * directly: ChainSpec values go through add_chain into a snapshot, job_for wraps that in a job,
 * and build runs it with a chosen number of observed seconds. The later tests hand the same kind
 * of job to the diagnostics service, driven by a simulated clock until the final progress phase.
 * Expected texts, file paths and figures are written out in full, so a change in report wording or
 * layout shows up here.
 */
#include <brovand_api/routes/diagnostics/diagnostic_jobs.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/broadcast.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace brovand_api::rest;
using brovand_common::Uuid;
using brovand_common::sim::TempRoot;
using brovand_diagnostics::chip_health::ChainSnapshot;
using brovand_diagnostics::chip_health::ProfileChainRecord;
using brovand_diagnostics::chip_health::RuntimeChipRecord;
using nlohmann::json;

// The same text is spelled out again in the expected report_id, file stems and the 404 message, so
// a new value here has to be carried over to those literals.
const Uuid TEST_ID = *Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
// Compared as a whole text. It is expected once when the snapshot holds no history samples, and
// must be gone as soon as history supplies the windows.
constexpr std::string_view NO_HISTORY =
    "Historical window data is not available yet; this hashreport is a live snapshot, not a timed drive.";
// Expected exactly once whatever the boards look like, which also shows that the builder does not
// add it once per chain.
constexpr std::string_view ENGINE_STEP =
    "This first engine step measures elapsed test time honestly but still builds the final HashReport from "
    "completion-time runtime data rather than per-window nonce capture.";

// Starts with no chains and no history, so tests add just what they examine. The 100 accepted and
// 3 rejected shares are what the lone fallback window later shows as 103 total nonces.
TimedReportSnapshot base_snapshot() {
    TimedReportSnapshot s;
    s.chips.generated_at = "2026-01-01T00:00:00Z";
    s.chips.chip_type = "BM1362";
    s.firmware_version = "1.2.3";
    s.control_board = "Zynq am2-s17";
    s.chip_id = 0x1362;
    s.serial = "SN-1";
    s.accepted = 100;
    s.rejected = 3;
    s.fan_rpm = 4200;
    s.fan_pwm = 55;
    return s;
}

// Describes one board for add_chain. Tests fill it with designated initialisers, which must follow
// the declaration order, so a new field belongs where existing initialisers still compile.
struct ChainSpec {
    std::uint8_t id = 0;
    float temp = 60.0F;
    std::uint32_t errors = 0;
    // healthy + dead is narrowed to eight bits when the chain is built, so the sum has to stay at
    // or below 255.
    int healthy = 4;
    int dead = 0;
    // Chips the saved profile says the board carries; 0: no profile.
    std::uint8_t expected = 0;
    // Health ratio given to the healthy chips. With no dead chips it is also the board's mean, so
    // 0.6 makes a mediocre board without killing a chip.
    double score = 1.0;
};

// A chain whose chips the autotuner reports on: `healthy` at `score`, then
// `dead` at 0.
void add_chain(TimedReportSnapshot& s, const ChainSpec& c) {
    // Appends to the snapshot rather than replacing anything, so calls build up boards in order,
    // and the ids must differ for the chip records to belong to one board.
    ChainSnapshot chain;
    chain.chain_id = c.id;
    // A round total that splits evenly: over 4 chips it gives 7,500 GH/s per chip, and the HTML
    // page prints it as 30.00 TH/s.
    chain.hashrate_ghs = 30'000.0;
    chain.status = "Active";
    chain.temperature_c = c.temp;
    chain.errors = c.errors;
    chain.frequency_mhz = 525;
    // Held in millivolts here, while the report gives volts, so the expected figure is 13.8.
    chain.voltage_mv = 13'800;
    // Dead chips are counted as responding: they answer but score 0. A board with 3 healthy and 1
    // dead therefore reports 4 responding and 1 dead, and shortages have to be made through
    // `expected` instead.
    chain.responding_chips = static_cast<std::uint8_t>(c.healthy + c.dead);
    s.chips.chains.push_back(chain);
    // Healthy chips take the low indexes and dead ones the high indexes, so with 3 healthy and 1
    // dead it is chip 3 that gets a ratio of 0.
    for (int i = 0; i < c.healthy + c.dead; ++i) {
        s.chips.chip_records.push_back(RuntimeChipRecord{
            .health_ratio = i < c.healthy ? c.score : 0.0,
            .error_figure = 0.0,
            .frequency_mhz = 525,
            .chain_id = c.id,
            .chip_index = static_cast<std::uint8_t>(i),
        });
    }
    // Leaving the record out is different from recording 0: without it the report has no saved
    // chip count to compare against and raises no shortage warning.
    if (c.expected != 0) s.chips.profile_chains.push_back(ProfileChainRecord{{}, c.id, c.expected});
}

// Leaves the clock null, which is enough for calling the builder directly. A job meant for the
// service gets its clock assigned afterwards, as the fixture below does.
TimedHashReportJob job_for(const TempRoot& root, TimedReportSnapshot snap,
                           std::optional<std::uint8_t> chain = std::nullopt) {
    // The lambda owns its snapshot and is not mutable, so calling it returns a copy and the job
    // can be asked again with the same result.
    return TimedHashReportJob{
        .snapshot = [snap = std::move(snap)] { return snap; },
        .chain = chain,
        .root = root.root(),
        .clock = nullptr,
    };
}

// The default of 900 observed seconds is the figure that appears in the expected grade
// explanation.
brovand_diagnostics::TimedJobArtifact build(const TimedHashReportJob& job, std::uint64_t observed = 900) {
    auto built = build_timed_hashreport(job, TEST_ID, observed);
    if (!built) {
        // The ASSERT macros need a function returning void, so the failure is recorded without
        // stopping and an empty artifact is returned for the caller to go on with.
        ADD_FAILURE() << built.error().to_string();
        return {};
    }
    // Dereferencing a named result gives an lvalue, so without the move the whole artifact would
    // be copied.
    return std::move(*built);
}

json report_of(const brovand_diagnostics::TimedJobArtifact& artifact) { return json::parse(artifact.report_json); }

// The order of the two checks matters: adjacent_find sees neighbours alone, and equal texts are
// sure to be neighbours only once the list is known to be sorted.
bool sorted_unique(const std::vector<std::string>& texts) {
    return std::is_sorted(texts.begin(), texts.end()) &&
           std::adjacent_find(texts.begin(), texts.end()) == texts.end();
}

// Matches whole texts, not substrings. The cast turns the signed difference from std::count into
// the unsigned type that the 1U and 0U comparisons expect.
std::size_t count(const std::vector<std::string>& texts, std::string_view text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(ApiDiagnosticJobs, BoardGradeThresholdsInSinglePrecision) {
    struct Case {
        double score;
        std::string_view grade;
    };
    // The lower bounds 0.9, 0.75 and 0.25 belong to the better grade: 0.9 is an A while 0.8999 is
    // a B. Negative scores fall to F, and so does NaN, which fails every ordered comparison and
    // must not slip through as a good grade.
    const Case cases[] = {{1.0, "A"},  {0.9, "A"},    {0.8999, "B"}, {0.75, "B"},
                          {0.5, "C"},  {0.25, "D"},   {0.2499, "F"}, {0.0, "F"},
                          {-1.0, "F"}, {std::numeric_limits<double>::quiet_NaN(), "F"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(board_grade_for_score(c.score), c.grade);
    }
}

TEST(ApiDiagnosticJobs, UnitGradeFromDeadChipsAndTheWorstBoard) {
    struct Case {
        std::vector<std::pair<std::string, std::uint8_t>> boards;  // grade, dead chips
        std::string_view grade;
    };
    // Dead chips step the grade down: 0 is A, 1 is B, 3 is C, 6 is D and 7 is F. They are not
    // summed over boards, since two boards with 4 each give D although 8 exceeds the 7 that fails
    // a single board. Without dead chips the worst board grade decides, and a unit without boards
    // gets F.
    const Case cases[] = {
        {{}, "F"},
        {{{"A", 0}}, "A"},
        {{{"A", 1}}, "B"},
        {{{"A", 3}}, "C"},
        {{{"A", 6}}, "D"},
        {{{"A", 7}}, "F"},
        {{{"A", 4}, {"A", 4}}, "D"},
        {{{"A", 0}, {"B", 0}}, "B"},
        {{{"A", 0}, {"C", 0}}, "C"},
        {{{"A", 0}, {"D", 0}}, "D"},
        {{{"A", 0}, {"F", 0}}, "F"},
    };
    for (const auto& c : cases) {
        std::vector<HashReportBoard> boards;
        std::string trace;
        for (const auto& [grade, dead] : c.boards) {
            HashReportBoard b;
            // Grade and dead count are the two inputs under test; the other board fields keep
            // their defaults, so the unit grade must not come to depend on them without this table
            // growing.
            b.grade = grade;
            b.chips_dead = dead;
            boards.push_back(b);
            // Names the failing row by its input, for example "A4 A4 ", since the rows have no
            // titles.
            trace += grade + std::to_string(dead) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(hashreport_unit_grade(boards), c.grade);
    }
}

TEST(ApiDiagnosticJobs, NoBoardsGivesAnFAndOneSnapshotWindowAndStoresBothFiles) {
    TempRoot root;
    const auto artifact = build(job_for(root, base_snapshot()));
    const json report = report_of(artifact);

    EXPECT_EQ(artifact.test_id, TEST_ID);
    EXPECT_EQ(artifact.grade, "F");
    EXPECT_EQ(report.at("report_id"), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    EXPECT_EQ(report.at("report_version"), "timed-v1");
    EXPECT_EQ(report.at("report_kind"), "timed_background_job");
    EXPECT_EQ(report.at("source"), "timed_runtime_snapshot_at_completion");
    EXPECT_EQ(report.at("generated_at"), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(report.at("boards").empty());
    EXPECT_EQ(report.at("system").at("board_count"), 0);
    EXPECT_EQ(report.at("system").at("total_chips"), 0);
    EXPECT_EQ(report.at("system").at("chip_id"), "0x1362");
    EXPECT_EQ(report.at("system").at("mac"), "unknown");
    EXPECT_EQ(report.at("system").at("fpga_version"), "runtime-unavailable");
    // With no history there is one window, made from the share counters: 100 accepted + 3 rejected
    // = 103. Both sides are compared as parsed values, so key order does not matter.
    EXPECT_EQ(report.at("windows"), json::parse(R"([{"chain_crc_errors":[],"chain_temps_c":[],"chip_nonces":[],)"
                                                R"("total_nonces":103,"window_index":0}])"));
    EXPECT_EQ(report.at("unit_grade_explanation"),
              "Timed HashReport background job observed live runtime for 900s and generated the final report from "
              "completion-time miner state.");
    EXPECT_TRUE(sorted_unique(artifact.warnings));
    EXPECT_EQ(count(artifact.warnings, NO_HISTORY), 1U);
    EXPECT_EQ(count(artifact.warnings, ENGINE_STEP), 1U);
    // The artifact's list and the one inside the report must agree, as callers may read either.
    EXPECT_EQ(report.at("warnings"), json(artifact.warnings));

    const std::string stem = "/data/reports/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    // Existence is asserted first so that a missing file ends the test here rather than in the
    // reads below.
    ASSERT_TRUE(root.exists(stem + ".json"));
    ASSERT_TRUE(root.exists(stem + ".html"));
    // What was stored has to equal the report held in memory, and the reader must return the same
    // value again.
    EXPECT_EQ(json::parse(root.read(stem + ".json")), report);
    // value_or turns a reader error into JSON null, which fails the comparison instead of
    // dereferencing a result that holds no value.
    EXPECT_EQ(read_stored_report_json(root.root(), TEST_ID).value_or(json()), report);
    EXPECT_EQ(read_stored_report_text(root.root(), TEST_ID).value_or(""), root.read(stem + ".html"));
}

TEST(ApiDiagnosticJobs, HistoryGivesTheTwelveNewestWindowsOfTheFilteredChain) {
    TempRoot root;
    TimedReportSnapshot snap = base_snapshot();
    add_chain(snap, {.id = 0, .temp = 61.5F, .errors = 4});
    add_chain(snap, {.id = 1, .temp = 70.0F, .errors = 9});
    add_chain(snap, {.id = 2, .temp = 58.0F});
    // 20 samples out of order; the newest runs hotter than chain 1, one has
    // no temperature.
    for (std::uint64_t i = 0; i < 20; ++i) {
        // 7 and 20 share no factor, so i * 7 % 20 takes each value from 0 to 19 once. The stamps
        // start 1000, 3100, 5200, 1300 and cover 1000 to 6700 in steps of 300, without duplicates
        // and out of order.
        const std::uint64_t ts = 1'000 + ((i * 7) % 20) * 300;
        const float temp = ts == 6'700 ? 75.0F : ts == 6'400 ? std::nanf("") : 50.0F;
        // The second and third values are the ones added up for a window's nonces; tying the
        // second to the timestamp lets the test tell which sample a window came from.
        snap.history.push_back({ts, 1'000 + ts, 5, temp});
    }
    // The filter picks chain 1, whose 70 degrees and 9 errors differ from the other two, so values
    // taken from the wrong chain would show.
    const json report = report_of(build(job_for(root, snap, 1)));

    EXPECT_EQ(report.at("source"), "timed_runtime_plus_history_at_completion");
    const json& windows = report.at("windows");
    // Twelve of the twenty samples survive. The size is asserted because the checks below index
    // into the list.
    ASSERT_EQ(windows.size(), 12U);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(windows[i].at("window_index"), i);
        // Window 0 is the newest sample: 1000 + 6700 + 5 = 7705. Window 11 is stamped 6700 - 3300
        // = 3400 and gives 4405, so the eight oldest samples are dropped.
        EXPECT_EQ(windows[i].at("total_nonces"), 1'000 + (6'700 - 300 * i) + 5);
        // The error count is the chain's current one, repeated in each window.
        EXPECT_EQ(windows[i].at("chain_crc_errors"), json::array({9}));
        EXPECT_TRUE(windows[i].at("chip_nonces").empty());
    }
    // A window shows the higher of the sample's and the chain's temperature: 75 beats 70 here, and
    // 70 beats 50 in window 2. Window 1 has a NaN sample, which must fall back to the chain's 70
    // rather than spread into the report.
    EXPECT_EQ(windows[0].at("chain_temps_c"), json::array({75.0}));
    EXPECT_EQ(windows[1].at("chain_temps_c"), json::array({70.0}));
    EXPECT_EQ(windows[2].at("chain_temps_c"), json::array({70.0}));

    // The baseline lists every chain; the boards only the filtered one.
    EXPECT_EQ(report.at("baseline"), json::parse(R"({"crc_baseline":[4,9,0],"fan_pwm":55,"fan_rpm":4200,)"
                                                 R"("temperatures_c":[61.5,70.0,58.0],"voltages_v":[13.8,13.8,13.8]})"));
    ASSERT_EQ(report.at("boards").size(), 1U);
    EXPECT_EQ(report.at("boards")[0].at("chain_id"), 1);
    EXPECT_EQ(count(report.at("warnings").get<std::vector<std::string>>(), NO_HISTORY), 0U);
}

TEST(ApiDiagnosticJobs, WarningsAndRecommendationsPerBoard) {
    struct Case {
        const char* name;
        std::vector<ChainSpec> chains;
        std::vector<std::string> warnings;         // present exactly once
        std::vector<std::string> absent_warnings;  // prefixes never present
        std::vector<std::string> recommendations;
        std::vector<std::string> absent_recommendations;
    };
    // Both texts name chain 1, so the rows that look for them put their board on id 1.
    const std::string airflow = "Reduce frequency or improve airflow on chain 1 before running a longer stress test.";
    const std::string degraded =
        "Run a full timed diagnostic on chain 1 once the dedicated engine is wired, because this snapshot already "
        "shows degraded health.";
    // The rows pair a trigger with its near miss: 70.0 degrees asks for better airflow and 69.9
    // does not, while a score of 0.6 asks for a full diagnostic and 1.0 does not. In the first row
    // 7 chips against a profile of 8 warn, and chain 0, which has no profile, stays quiet.
    const Case cases[] = {
        {"one board short of chips",
         {{.id = 0, .healthy = 8}, {.id = 1, .healthy = 7, .expected = 8}},
         {"Chain 1 has only 7/8 responding chips in the current runtime snapshot."},
         {"Chain 0 has only", "Chain 0 currently", "Chain 1 currently"},
         {},
         {}},
        {"CRC errors", {{.id = 0, .errors = 5}}, {"Chain 0 currently reports 5 CRC/communication errors."}, {}, {}, {}},
        {"hot board", {{.id = 1, .temp = 70.0F}}, {}, {}, {airflow}, {degraded}},
        {"just below hot", {{.id = 1, .temp = 69.9F}}, {}, {}, {}, {airflow}},
        {"degraded board", {{.id = 1, .score = 0.6}}, {}, {}, {degraded}, {airflow}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each row keeps reports of the same test id from earlier rows out of the
        // way.
        TempRoot root;
        TimedReportSnapshot snap = base_snapshot();
        for (const auto& chain : c.chains) add_chain(snap, chain);
        const auto artifact = build(job_for(root, snap));
        EXPECT_TRUE(sorted_unique(artifact.warnings));
        EXPECT_TRUE(sorted_unique(artifact.recommendations));
        EXPECT_EQ(count(artifact.warnings, ENGINE_STEP), 1U);
        for (const auto& w : c.warnings) EXPECT_EQ(count(artifact.warnings, w), 1U) << w;
        // Matched by prefix because the rest of these texts carries figures, and no variant of the
        // warning may appear.
        for (const auto& prefix : c.absent_warnings) {
            for (const auto& w : artifact.warnings) EXPECT_FALSE(w.starts_with(prefix)) << w;
        }
        for (const auto& r : c.recommendations) EXPECT_EQ(count(artifact.recommendations, r), 1U) << r;
        for (const auto& r : c.absent_recommendations) EXPECT_EQ(count(artifact.recommendations, r), 0U) << r;
    }
}

TEST(ApiDiagnosticJobs, BoardAndChipFigures) {
    TempRoot root;
    TimedReportSnapshot snap = base_snapshot();
    add_chain(snap, {.id = 0, .healthy = 3, .dead = 1});
    // A chip the autotuner saw at 0 MHz contributes no hashrate.
    snap.chips.chip_records[1].frequency_mhz = 0;
    // 5,000,000,000 seconds does not fit in 32 bits, which puts the report's duration field to the
    // test.
    const auto artifact = build(job_for(root, snap, std::nullopt), 5'000'000'000ULL);
    const json report = report_of(artifact);

    // The report's figure stops at the 32-bit maximum, where wrapping round would give
    // 705,032,704. The artifact itself keeps the full count.
    EXPECT_EQ(report.at("duration_seconds"), 4'294'967'295U);
    EXPECT_EQ(artifact.observed_seconds, 5'000'000'000ULL);
    const json& board = report.at("boards").at(0);
    // With no saved profile the expected count comes out equal to the 4 responding chips.
    EXPECT_EQ(board.at("chips_expected"), 4);
    EXPECT_EQ(board.at("chips_responding"), 4);
    EXPECT_EQ(board.at("chips_dead"), 1);
    EXPECT_EQ(board.at("grade"), "B");  // (1 + 1 + 1 + 0) / 4
    EXPECT_EQ(board.at("voltage_v"), 13.8);
    EXPECT_EQ(report.at("system").at("total_chips"), 4);
    // Both rules lead to B here: one dead chip costs a grade, and the worst board is a B.
    EXPECT_EQ(artifact.grade, "B");
    const json& chips = board.at("chips");
    ASSERT_EQ(chips.size(), 4U);
    // A chip's share is 30,000 / 4 = 7,500. The chip at 0 MHz gets nothing, and its share is not
    // spread over the others.
    EXPECT_EQ(chips[0].at("hashrate_ghs"), 7'500.0);
    EXPECT_EQ(chips[1].at("hashrate_ghs"), 0.0);
    EXPECT_EQ(chips[3].at("grade"), "F");
    // Addresses are spaced 4 apart, so chip 3 sits at 12.
    EXPECT_EQ(chips[3].at("address"), 12);
    EXPECT_EQ(chips[3].at("expected_nonces"), 0);
}

TEST(ApiDiagnosticJobs, HtmlPageShowsTheReportWithEscapedTextsAndAtMost24ChipRows) {
    TempRoot root;
    TimedReportSnapshot snap = base_snapshot();
    // Holds the angle brackets, ampersand and quotes that would break or alter the page if written
    // out raw.
    snap.control_board = "Zynq <am2> & \"s17\"";
    // 30 chips exceed the page's limit of 24 rows, while the heading must still say 30/30.
    add_chain(snap, {.id = 0, .temp = 61.5F, .healthy = 30});
    add_chain(snap, {.id = 1, .temp = 70.0F, .healthy = 2});
    build(job_for(root, snap));
    const std::string html = root.read("/data/reports/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.html");

    EXPECT_TRUE(html.starts_with(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zelvane HashReport Snapshot</title><style>"));
    EXPECT_TRUE(html.ends_with("</tbody></table></section></body></html>"));
    EXPECT_NE(html.find("background:#16a34a;color:#fff;font-weight:bold}"), std::string::npos);
    EXPECT_NE(html.find("<p><span class=\"badge\">Unit Grade A</span></p>"), std::string::npos);
    EXPECT_NE(html.find("Control board: Zynq &lt;am2&gt; &amp; &quot;s17&quot; | Chip type: BM1362 (0x1362) | "
                        "Boards: 2 | Total chips: 32</p><p>Fan PWM: 55 | Fan RPM: 4200 | Temps: [61.5, 70.0] | "
                        "Voltages: [13.8, 13.8]</p>"),
              std::string::npos);
    EXPECT_NE(html.find("<section class=\"card\"><h3>Chain 0</h3><p>Grade <strong style=\"color:#16a34a\">A</strong> | "
                        "30/30 chips responding | 30.00 TH/s | 61.5 C | 13.80 V | CRC 0</p><table><thead><tr>"
                        "<th>Chip</th><th>Addr</th><th>Score</th><th>MHz</th><th>Grade</th></tr></thead><tbody>"
                        "<tr><td>0</td><td>0x00</td><td>1.00</td><td>525</td><td>A</td></tr>"),
              std::string::npos);

    // The page is cut between the two chain headings so that chain 1's rows do not enter the
    // count.
    const auto chain0 = html.find("<h3>Chain 0</h3>");
    const auto chain1 = html.find("<h3>Chain 1</h3>");
    ASSERT_LT(chain0, chain1);
    const std::string board0 = html.substr(chain0, chain1 - chain0);
    std::size_t rows = 0;
    // Header cells use th, so this pattern matches body rows alone. Searching from at + 1 moves
    // past the row just found; without it the loop would not end.
    for (auto at = board0.find("<tr><td>"); at != std::string::npos; at = board0.find("<tr><td>", at + 1)) ++rows;
    EXPECT_EQ(rows, 24U);
    // Chip 23 is the last row shown, at address 23 * 4 = 92 = 0x5C.
    EXPECT_NE(board0.find("<tr><td>23</td><td>0x5C</td>"), std::string::npos);
    EXPECT_EQ(board0.find("<tr><td>24</td>"), std::string::npos);
}

TEST(ApiDiagnosticJobs, AReportThatCannotBeStoredFailsTheRun) {
    TempRoot root;
    // A plain file where the directory belongs makes storing fail on disk, without relying on
    // permissions that a root user would bypass.
    root.write("/data/reports", "not a directory");
    const auto built = build_timed_hashreport(job_for(root, base_snapshot()), TEST_ID, 60);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(),
              "report generation error: HTTP 500 Internal Server Error while persisting diagnostic artifact");

    TempRoot other;
    TimedReportSnapshot snap = base_snapshot();
    // These bytes cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
    // run must answer with an error value and leave no JSON file behind.
    snap.serial = std::string("\xff\xfe");
    const auto unreadable = build_timed_hashreport(job_for(other, snap), TEST_ID, 60);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), brovand_diagnostics::DiagnosticsError::Kind::ReportGeneration);
    EXPECT_FALSE(other.exists("/data/reports/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.json"));
}

TEST(ApiDiagnosticJobs, StoredReportReadersAnswerWithTheDiagnosticsErrorBodies) {
    const std::string stem = "/data/reports/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    struct Case {
        const char* name;
        std::string json_file;  // "<dir>": a directory in its place; empty: none
        std::uint16_t status;
        std::string message_prefix;
    };
    const Case cases[] = {
        {"missing", "", 404, "diagnostic artifact not found for test_id 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"},
        {"not JSON", "{\"grade\":", 500, "report generation error: JSON parse error: "},
        {"a directory", "<dir>", 500, "I/O error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The directory exists in these rows, so the first one is about a missing file, not a
        // missing directory.
        root.mkdir("/data/reports");
        if (c.json_file == "<dir>") {
            root.mkdir(stem + ".json");
        } else if (!c.json_file.empty()) {
            root.write(stem + ".json", c.json_file);
        }
        const auto answer = read_stored_report_json(root.root(), TEST_ID);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().status, c.status);
        EXPECT_EQ(answer.error().content_type(), "application/json");
        const json body = json::parse(answer.error().body);
        // Two keys exactly: a status and a message, with no extra detail leaking into the answer.
        EXPECT_EQ(body.size(), 2U);
        EXPECT_EQ(body.at("status"), "error");
        EXPECT_TRUE(body.at("message").get<std::string>().starts_with(c.message_prefix)) << body.dump();
        // Checked on the raw text, since parsing would lose the order in which the keys were
        // written.
        EXPECT_TRUE(answer.error().body.starts_with(R"({"message":)"));
    }

    // Here not even the reports directory exists, and that too must read as 404 rather than as an
    // I/O error.
    TempRoot root;
    const auto missing_page = read_stored_report_text(root.root(), TEST_ID);
    ASSERT_FALSE(missing_page.has_value());
    EXPECT_EQ(missing_page.error().status, 404);
    EXPECT_EQ(artifact_error_response("failed to serialize diagnostic artifact: x").body,
              R"({"message":"failed to serialize diagnostic artifact: x","status":"error"})");
    // A text that matches no known kind of error is answered as a server error.
    EXPECT_EQ(artifact_error_response("x").status, 500);
}

// A HashReport job run by the diagnostics runner in virtual time.
class SimApiDiagnosticJobs : public ::testing::Test {
protected:
    // Members are initialised in declaration order, not in the order of this list: io must come
    // before the clock and the task scope, and those and the progress channel before the service.
    // Reordering the fields would pass unbuilt objects along.
    SimApiDiagnosticJobs()
        : clock(std::make_shared<brovand_common::sim::TestClock>(io)),
          progress(brovand_common::sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(64)),
          tasks(std::make_shared<brovand_common::runtime::TaskScope>(io.get_executor())),
          service(brovand_diagnostics::DiagnosticsService::create(progress.first, tasks, clock)) {
        TimedReportSnapshot snap = base_snapshot();
        add_chain(snap, {.id = 0, .healthy = 4});
        job = std::make_shared<TimedHashReportJob>(job_for(root, snap));
        // job_for leaves the clock null, so it is set here to make the job share the service's
        // virtual time.
        job->clock = clock;
    }

    // Takes the receiver by value so that the coroutine owns it across suspensions. A failed
    // receive also ends the wait, which is why the tests check the run's status afterwards.
    static brovand_common::runtime::Task<void> until_final(
        brovand_common::sync::broadcast::Receiver<brovand_diagnostics::DiagnosticProgress> rx) {
        for (;;) {
            auto next = co_await rx.recv();
            if (!next || next->phase == brovand_diagnostics::DiagnosticProgress::FINAL_PHASE) co_return;
        }
    }

    std::size_t stored_reports() const {
        // directory_iterator throws on a missing directory, and a run that stored nothing may not
        // have created it.
        if (!root.exists("/data/reports")) return 0;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path("/data/reports"))) ++n;
        return n;
    }

    TempRoot root;
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock;
    std::pair<brovand_common::sync::broadcast::Sender<brovand_diagnostics::DiagnosticProgress>,
              brovand_common::sync::broadcast::Receiver<brovand_diagnostics::DiagnosticProgress>>
        progress;
    std::shared_ptr<brovand_common::runtime::TaskScope> tasks;
    std::shared_ptr<brovand_diagnostics::DiagnosticsService> service;
    std::shared_ptr<TimedHashReportJob> job;
};

TEST_F(SimApiDiagnosticJobs, CompletedRunStoresTheReportOfItsTestId) {
    // Subscribed before the start, so the final phase cannot be sent before this receiver exists.
    auto rx = progress.first.subscribe();
    const auto id = service->start_hashreport(std::chrono::minutes(1), std::chrono::seconds(5),
                                              timed_hashreport_builder(job));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, until_final(std::move(rx))));

    const auto run = service->get(*id);
    ASSERT_TRUE(run);
    // The status is asserted before the report is read, and the run's own error text is printed if
    // it failed.
    ASSERT_EQ(run->status, brovand_diagnostics::RunStatus::Completed) << run->error.value_or("");
    ASSERT_TRUE(run->report);
    EXPECT_EQ(run->report->grade, "A");
    EXPECT_EQ(run->report->test_id, *id);
    const json stored = read_stored_report_json(root.root(), *id).value_or(json());
    EXPECT_EQ(stored.at("report_id"), id->hyphenated());
    // Phases of 1 s each around the 60 s window.
    EXPECT_EQ(stored.at("duration_seconds"), run->report->observed_seconds);
    // The observed time covers at least the one-minute window; the phases around it may add to it,
    // so no exact figure is demanded.
    EXPECT_GE(run->report->observed_seconds, 60U);
    // One JSON and one HTML file for the run.
    EXPECT_EQ(stored_reports(), 2U);
}

TEST_F(SimApiDiagnosticJobs, RunCancelledBeforeReportGenerationWritesNoFiles) {
    auto rx = progress.first.subscribe();
    const auto id = service->start_hashreport(std::chrono::minutes(1), std::chrono::seconds(5),
                                              timed_hashreport_builder(job));
    ASSERT_TRUE(id.has_value());
    // Ten virtual seconds are well short of the one-minute window, so the cancel arrives before
    // there is a report to build.
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(service->cancel(*id));
    // A cancelled run still announces the final phase, and waiting for it lets the run wind down
    // before the directory is checked.
    ASSERT_TRUE(brovand_common::sim::run_until(io, *clock, until_final(std::move(rx))));

    EXPECT_EQ(service->get(*id)->status, brovand_diagnostics::RunStatus::Cancelled);
    EXPECT_EQ(stored_reports(), 0U);
    const auto page = read_stored_report_text(root.root(), *id);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().status, 404);
}

}  // namespace

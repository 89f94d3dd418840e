#include <brovand_diagnostics/report.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_diagnostics/builders.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

namespace {

using namespace brovand_diagnostics::report;
using brovand_common::Uuid;
using brovand_common::sim::TempRoot;
using nlohmann::json;
namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Uuid uuid_n(unsigned n) {
    Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    b[6] = 0x40;
    return Uuid(b);
}

TEST(Report, EscapeAndList) {
    EXPECT_EQ(html_escape("'<\"&>"), "&#39;&lt;&quot;&amp;&gt;");
    EXPECT_EQ(html_escape("&amp; plain"), "&amp;amp; plain");
    EXPECT_EQ(render_list({}), "<p>None.</p>");
    const std::vector<std::string> items{"a<b", "c"};
    EXPECT_EQ(render_list(items), "<ul><li>a&lt;b</li><li>c</li></ul>");
}

TEST(Report, TypeAndGradeOfDocuments) {
    struct Case {
        const char* doc;
        const char* type;
        std::optional<std::string> grade;
    };
    const Case cases[] = {
        {R"({"report_version": 1})", "hashreport", std::nullopt},
        {R"({"report_type": 7, "report_version": 1})", "hashreport", std::nullopt},
        {R"({"report_type": "chip_health_snapshot", "grade": "C"})", "chip_health_snapshot", "C"},
        {"[]", "board_health_snapshot", std::nullopt},
        {R"("text")", "diagnostic_snapshot", std::nullopt},
        {R"({"unit_grade": "B", "grade": "C"})", "diagnostic_snapshot", "B"},
        {R"({"grade": 3})", "diagnostic_snapshot", "3"},
        {R"({"grade": 2.5})", "diagnostic_snapshot", "2.5"},
        {R"({"unit_grade": null, "grade": "C"})", "diagnostic_snapshot", std::nullopt},
        {R"({"grade": ["A"]})", "diagnostic_snapshot", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const json doc = json::parse(c.doc);
        EXPECT_EQ(report_type_of(doc), c.type);
        EXPECT_EQ(report_grade_of(doc), c.grade);
    }
}

TEST(Report, StoredDocumentReadBack) {
    const auto doc = parse_report_document(R"({"grade": "A"})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(report_grade_of(*doc), std::optional<std::string>("A"));
    const auto bad = parse_report_document("{\"grade\": ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), brovand_diagnostics::DiagnosticsError::Kind::ReportGeneration);
    EXPECT_EQ(bad.error().to_string().rfind("report generation error: JSON parse error: ", 0), 0U)
        << bad.error().to_string();
}

TEST(Report, HashReportPage) {
    HashReportView v;
    v.mode = "runtime snapshot";
    v.unit_grade = "D";
    v.chip_type = "BM1362";
    v.chip_id = "S19j <Pro>";
    v.warnings = {"fan & PSU"};
    v.temperatures_c = {61.25F, 70.0F};
    v.fan_pwm = 55;
    HashReportBoardView b;
    b.chain_id = 1;
    b.grade = "A";
    b.chips_responding = 126;
    b.chips_expected = 126;
    b.hashrate_ghs = 33'512.0F;
    b.chips = {HashReportChipView{3, 12, 0.9712F, 525, "A"}};
    v.boards = {b};
    const std::string page = render_hashreport_html(v);
    EXPECT_NE(page.find("border-radius:999px;background:#ea580c;color:#fff"), std::string::npos);
    EXPECT_NE(page.find("<p>This report is a <strong>runtime snapshot</strong> built from current miner runtime "
                        "data. It is not a timed diagnostic drive.</p>"),
              std::string::npos);
    EXPECT_NE(page.find("Chip type: BM1362 (S19j &lt;Pro&gt;)"), std::string::npos);
    EXPECT_NE(page.find("<h2>Warnings</h2><ul><li>fan &amp; PSU</li></ul>"), std::string::npos);
    EXPECT_NE(page.find("<h2>Recommendations</h2><p>None.</p>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"badge\">Unit Grade D</span></p>"), std::string::npos);
    EXPECT_NE(page.find("Fan PWM: 55 | Fan RPM: 0 | Temps: [61.25, 70.0] | Voltages: []"), std::string::npos);
    EXPECT_NE(page.find("Grade <strong style=\"color:#16a34a\">A</strong> | 126/126 chips responding | 33.51 TH/s"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td>3</td><td>0x0C</td><td>0.97</td><td>525</td><td>A</td></tr>"), std::string::npos);
}

TEST(Report, WriteCreatesDirectoryAndReportsWhatItStored) {
    TempRoot tmp;
    const auto store = default_report_dir();
    EXPECT_EQ(store.dir, "/data/reports");
    EXPECT_EQ(store.max_reports, 20U);

    const json doc = {{"report_version", "1"}, {"unit_grade", "B"}, {"generated_at", "2026-12-17T10:00:00Z"},
                      {"firmware_version", 5}, {"boards", json::array()}};
    const auto id = uuid_n(1);
    const auto stored = write_report(tmp.root(), store, id, "<html></html>", doc);
    ASSERT_TRUE(stored) << stored.error().to_string();

    const std::string name = id.hyphenated();
    const std::string json_text = slurp(tmp.path("/data/reports/" + name + ".json"));
    EXPECT_EQ(json_text,
              "{\n  \"boards\": [],\n  \"firmware_version\": 5,\n  \"generated_at\": \"2026-12-17T10:00:00Z\",\n"
              "  \"report_version\": \"1\",\n  \"unit_grade\": \"B\"\n}");
    EXPECT_EQ(slurp(tmp.path("/data/reports/" + name + ".html")), "<html></html>");
    EXPECT_EQ(stored->report_id, id);
    EXPECT_EQ(stored->json_size_bytes, json_text.size());
    EXPECT_EQ(stored->html_size_bytes, 13U);
    EXPECT_EQ(stored->report_type, "hashreport");
    EXPECT_EQ(stored->grade, std::optional<std::string>("B"));
    EXPECT_EQ(stored->generated_at, "2026-12-17T10:00:00Z");
    EXPECT_EQ(stored->firmware_version, "");  // not text

    // Writing the same id again replaces the pair.
    ASSERT_TRUE(write_report(tmp.root(), store, id, "<p>2</p>", json::array()));
    EXPECT_EQ(slurp(tmp.path("/data/reports/" + name + ".html")), "<p>2</p>");
}

TEST(Report, DirectoryThatIsAFileIsAnIoError) {
    TempRoot tmp;
    tmp.write("/data/reports", "not a directory");
    const auto stored = write_report(tmp.root(), default_report_dir(), uuid_n(1), "", json::object());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), brovand_diagnostics::DiagnosticsError::Kind::Io);
    EXPECT_EQ(stored.error().to_string().rfind("I/O error: ", 0), 0U) << stored.error().to_string();
}

// Report pairs with modification times one minute apart from `base` (a day
// ago unless given), oldest first.
void seed(const TempRoot& tmp, const std::vector<std::string>& stems,
          std::optional<stdfs::file_time_type> from = std::nullopt) {
    const auto base = from.value_or(stdfs::file_time_type::clock::now() - std::chrono::hours(24));
    for (std::size_t i = 0; i < stems.size(); ++i) {
        for (const char* ext : {".json", ".html"}) {
            const std::string logical = "/data/reports/" + stems[i] + ext;
            tmp.write(logical, "{}");
            stdfs::last_write_time(tmp.path(logical), base + std::chrono::minutes(i));
        }
    }
}

TEST(Report, PruneDeletesOldestPairsAndSparesForeignStems) {
    TempRoot tmp;
    std::vector<std::string> stems;
    // Oldest five: one that is no UUID, then the other UUID text forms.
    stems.push_back("notes-from-operator");
    stems.push_back(uuid_n(100).simple());
    stems.push_back("{" + uuid_n(101).hyphenated() + "}");
    stems.push_back("urn:uuid:" + uuid_n(102).hyphenated());
    stems.push_back(uuid_n(103).hyphenated());
    for (unsigned i = 0; i < 19; ++i) stems.push_back(uuid_n(110 + i).hyphenated());
    seed(tmp, stems);
    tmp.write("/data/reports/readme.txt", "not a report");

    // 24 stored + 1 new = 25: the five oldest are due, the foreign one stays.
    const auto fresh = uuid_n(200);
    ASSERT_TRUE(write_report(tmp.root(), default_report_dir(), fresh, "<p/>", json::object()));
    for (std::size_t i = 0; i < stems.size(); ++i) {
        SCOPED_TRACE(stems[i]);
        const bool kept = i == 0 || i >= 5;
        EXPECT_EQ(stdfs::exists(tmp.path("/data/reports/" + stems[i] + ".json")), kept);
        EXPECT_EQ(stdfs::exists(tmp.path("/data/reports/" + stems[i] + ".html")), kept);
    }
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + fresh.hyphenated() + ".json")));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/readme.txt")));

    // The foreign file still counts: 22 json files make two due, the foreign
    // one and the oldest remaining pair.
    ASSERT_TRUE(write_report(tmp.root(), default_report_dir(), uuid_n(201), "<p/>", json::object()));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/notes-from-operator.json")));
    EXPECT_FALSE(stdfs::exists(tmp.path("/data/reports/" + stems[5] + ".json")));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + stems[6] + ".json")));
}

TEST(Report, PruneAtTheLimitDeletesTheOldestOnly) {
    TempRoot tmp;
    std::vector<std::string> stems;
    for (unsigned i = 0; i < 20; ++i) stems.push_back(uuid_n(i).hyphenated());
    seed(tmp, stems);
    ASSERT_TRUE(write_report(tmp.root(), default_report_dir(), uuid_n(50), "<p/>", json::object()));
    EXPECT_FALSE(stdfs::exists(tmp.path("/data/reports/" + stems[0] + ".json")));
    EXPECT_FALSE(stdfs::exists(tmp.path("/data/reports/" + stems[0] + ".html")));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + stems[1] + ".json")));
}

// A board that booted with its clock behind stamps the new report older than
// every report it kept; the new one still stays and the oldest kept one goes.
TEST(Report, PruneKeepsTheReportJustWrittenWhenTheClockIsBehind) {
    TempRoot tmp;
    std::vector<std::string> stems;
    for (unsigned i = 0; i < 20; ++i) stems.push_back(uuid_n(i).hyphenated());
    seed(tmp, stems, stdfs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
    const auto fresh = uuid_n(50);
    ASSERT_TRUE(write_report(tmp.root(), default_report_dir(), fresh, "<p/>", json::object()));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + fresh.hyphenated() + ".json")));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + fresh.hyphenated() + ".html")));
    EXPECT_FALSE(stdfs::exists(tmp.path("/data/reports/" + stems[0] + ".json")));
    EXPECT_TRUE(stdfs::exists(tmp.path("/data/reports/" + stems[1] + ".json")));
}

TEST(Report, BoardHealthPageShowsSetpointOnly) {
    using namespace brovand_diagnostics::builders;
    ChipHealthContext ctx;
    ctx.chip_type = "BM1362";
    ChainSnapshot live{};
    live.chain_id = 0;
    live.responding_chips = 4;
    live.frequency_mhz = 500;
    live.voltage_mv = 13'200;
    live.temperature_c = 80.0F;
    live.errors = 3;
    live.status = "<Mining>";
    ChainSnapshot dark = live;
    dark.chain_id = 1;
    dark.voltage_mv = 0;
    dark.temperature_c = 50.0F;
    dark.errors = 0;
    ctx.chains = {live, dark};
    const auto report = chip_health_rows(ctx, std::nullopt, std::chrono::system_clock::time_point{});
    const auto rows = runtime_chain_summary(ctx.chains, std::nullopt, report, ctx);
    const std::string page = render_board_health_html(rows);

    EXPECT_NE(page.find("<title>Zelvane Board Health Snapshot</title>"), std::string::npos);
    EXPECT_NE(page.find("<th>Voltage</th><td>13.20 V commanded setpoint &middot; rail NOT measured in snapshot "
                        "mode &middot; configured (non-zero)</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<th>Voltage</th><td>0.00 V commanded setpoint &middot; rail NOT measured in snapshot "
                        "mode &middot; NOT configured (0 V)</td>"),
              std::string::npos);
    EXPECT_EQ(page.find("V readback"), std::string::npos);
    EXPECT_EQ(page.find("deviation,"), std::string::npos);
    EXPECT_NE(page.find("<th>CRC</th><td>0 commands, 3 errors, 0.00% rate, CHECK</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>0 commands, 0 errors, 0.00% rate, OK</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>80.0 C, CHECK</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>50.0 C, OK</td>"), std::string::npos);
    EXPECT_NE(page.find("&lt;Mining&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<Mining>"), std::string::npos);
    // Summary row: readback to two decimals, no dead chips listed as "None",
    // an unknown EEPROM as "unknown".
    EXPECT_NE(page.find("<tbody><tr><td>Chain 0</td><td><strong style=\"color:#ca8a04\">C</strong></td>"
                        "<td>runtime_chain_summary</td><td>4/4</td><td>13.20 V</td><td>80.0 C</td>"
                        "<td>&lt;Mining&gt;</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><th>Dead Chip Addresses</th><td>None</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("present=false valid=false model=unknown serial=unknown"), std::string::npos);
    EXPECT_NE(page.find("| 4 chips responding/4 expected, 0 dead, 2 issues | Source: "), std::string::npos);
}

TEST(Report, ChipHealthPageDrawsTheGrid) {
    using namespace brovand_diagnostics::builders;
    using brovand_diagnostics::chip_health::RuntimeChipRecord;
    ChipHealthContext ctx;
    ctx.chip_type = "BM1362";
    ChainSnapshot c{};
    c.chain_id = 2;
    c.responding_chips = 2;
    c.frequency_mhz = 500;
    c.status = "Mining";
    ctx.chains = {c};
    ctx.chip_records = {RuntimeChipRecord{0.8, 1.0, 525, 2, 1}};
    const std::string page = render_chip_health_html(chip_health_rows(ctx, std::nullopt, {}));
    EXPECT_NE(page.find("grid-template-columns:repeat(9,minmax(22px,1fr))"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"chip-cell\" style=\"background:#eab308\" title=\"Chip 1 | Addr 0x04 | "
                        "Grade B | Score 0.80 | 525 MHz | 0 nonces | 1 CRC\"><span>1</span></div>"),
              std::string::npos);
    EXPECT_NE(page.find("Warnings</h3><p>None.</p>"), std::string::npos);
    EXPECT_NE(page.find("<thead><tr><th>Chain</th><th>Source</th><th>Responding</th><th>Score</th>"), std::string::npos);
    EXPECT_NE(page.find("| Score: <strong>"), std::string::npos);
}

}  // namespace

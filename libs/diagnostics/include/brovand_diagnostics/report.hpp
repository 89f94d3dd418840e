#pragma once
// Stored diagnostic reports: a JSON document and an HTML page per test id in
// one directory that keeps a bounded number of reports, plus the HTML
// building blocks and layouts of the three report pages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <brovand_common/fs.hpp>
#include <brovand_common/uuid.hpp>
#include <brovand_diagnostics/chip_health.hpp>

namespace brovand_diagnostics {
class DiagnosticsError;
}

namespace brovand_diagnostics::report {

struct ReportStore {
    std::string dir;  // logical path, resolved through the root
    std::size_t max_reports = 0;
};

// "/data/reports", 20 reports.
[[nodiscard]] ReportStore default_report_dir();

struct StoredReport {
    brovand_common::Uuid report_id;
    std::uint64_t html_size_bytes = 0;
    std::uint64_t json_size_bytes = 0;
    std::optional<std::string> grade;
    std::string report_type;
    std::string generated_at;      // empty when the document has none
    std::string firmware_version;  // empty when the document has none
};

// Writes <dir>/<test id>.json (two-space indented) and <dir>/<test id>.html,
// then deletes the oldest reports beyond max_reports. Files whose stem is not
// a UUID are never deleted. On a pruning failure the new files stay written.
[[nodiscard]] std::expected<StoredReport, DiagnosticsError> write_report(const brovand_common::fs::Root& root,
                                                                         const ReportStore& store,
                                                                         brovand_common::Uuid test_id,
                                                                         std::string_view html,
                                                                         const nlohmann::json& document);

// "board_health_snapshot", the document's "report_type", "hashreport" or
// "diagnostic_snapshot".
[[nodiscard]] std::string report_type_of(const nlohmann::json& document);
// "unit_grade", else "grade": a text as is, a number in its JSON form.
[[nodiscard]] std::optional<std::string> report_grade_of(const nlohmann::json& document);
// A stored document read back for a listing; text that does not parse is a
// ReportGeneration error, "JSON parse error: ...".
[[nodiscard]] std::expected<nlohmann::json, DiagnosticsError> parse_report_document(std::string_view text);

[[nodiscard]] std::string html_escape(std::string_view text);
// "<p>None.</p>" for no items, else an escaped <ul>.
[[nodiscard]] std::string render_list(std::span<const std::string> items);

// "#16a34a" for A .. "#dc2626" for F and anything unknown.
[[nodiscard]] std::string_view grade_colour(std::string_view grade);
// Cell colour of a chip colour class (0 healthy .. 4 dead).
[[nodiscard]] std::string_view chip_colour(std::uint8_t colour_class);

// Values of the HashReport page, taken from the HashReport document.
struct HashReportChipView {
    std::uint16_t index = 0;
    std::uint8_t address = 0;
    float health_score = 0.0F;
    std::uint16_t frequency_mhz = 0;
    std::string grade;
};

struct HashReportBoardView {
    std::uint8_t chain_id = 0;
    std::string grade;
    std::uint32_t chips_responding = 0;
    std::uint32_t chips_expected = 0;
    float hashrate_ghs = 0.0F;
    std::optional<float> temp_c{};
    float voltage_v = 0.0F;
    std::uint64_t crc_errors = 0;
    std::vector<HashReportChipView> chips;
};

struct HashReportView {
    std::string mode;  // how the report was built, such as "runtime snapshot"
    std::string unit_grade;
    std::string unit_grade_explanation;
    std::string generated_at;
    std::string firmware_version;
    std::string source;
    std::uint64_t duration_seconds = 0;
    std::string serial;
    std::string mac;
    std::string model;
    std::string control_board;
    std::string chip_type;
    std::string chip_id;
    std::uint32_t board_count = 0;
    std::uint32_t total_chips = 0;
    unsigned fan_pwm = 0;
    std::uint32_t fan_rpm = 0;
    // One per board; NaN where a board's temperature was not read.
    std::vector<float> temperatures_c;
    std::vector<float> voltages_v;
    std::vector<std::string> warnings;
    std::vector<std::string> recommendations;
    std::vector<HashReportBoardView> boards;
};

// A board's table on the HashReport page shows this many chips at most.
inline constexpr std::size_t MAX_HTML_CHIP_ROWS = 24;

[[nodiscard]] std::string render_hashreport_html(const HashReportView& view);
[[nodiscard]] std::string render_chip_health_html(const chip_health::ChipHealthReport& report);
[[nodiscard]] std::string render_board_health_html(std::span<const chip_health::BoardHealthRow> rows);

}  // namespace brovand_diagnostics::report

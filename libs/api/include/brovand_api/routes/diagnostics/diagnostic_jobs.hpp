#pragma once
// The last step of a timed HashReport job and the pieces the diagnostics
// routes share: the job turns the miner state at the end of its observation
// window into a graded report of every board and chip, stores it as JSON and
// as an HTML page under "/data/reports", and hands the result back to the
// diagnostics runner. The report says honestly that it is built from
// completion-time state and retained history, not per-window nonce capture.

#include <brovand_api/http/types.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/uuid.hpp>
#include <brovand_diagnostics/chip_health.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// One retained history sample, as far as the report reads it.
struct HashReportHistoryPoint {
    std::uint64_t timestamp_s = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    float temp_c = 0.0F;
};

// What the job reads of the chip and board report snapshot of the
// application state.
struct TimedReportSnapshot {
    // Identity, runtime chains, per-chip health and saved baselines, in the
    // form the chip-health builder reads. The runtime chain entries are its
    // `chains`. Its report id is replaced by the run's test id.
    brovand_diagnostics::chip_health::ChipHealthContext chips;
    std::string firmware_version;
    std::optional<std::string> serial;
    std::optional<std::string> mac;
    std::optional<std::string> model;
    std::optional<std::uint16_t> chip_id;
    std::string control_board;
    std::vector<HashReportHistoryPoint> history;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint32_t fan_rpm = 0;
    std::uint8_t fan_pwm = 0;
};

// The state a started job captured.
struct TimedHashReportJob {
    // Takes the chip and board report snapshot of the application state.
    std::function<TimedReportSnapshot()> snapshot;
    // Only this chain in the board rows and history windows; all when empty.
    std::optional<std::uint8_t> chain;
    // Where "/data/reports" lives.
    brovand_common::fs::Root root;
    // Stamps the chip cells; the system clock when null.
    std::shared_ptr<brovand_common::clock::Clock> clock;
};

inline constexpr std::string_view TIMED_REPORT_VERSION = "timed-v1";
inline constexpr std::string_view TIMED_REPORT_KIND = "timed_background_job";
inline constexpr std::size_t MAX_HISTORY_WINDOWS = 12;

// ---- the report record --------------------------------------------------

struct HashReportSystem {
    std::string serial;
    std::string mac;
    std::string model;
    std::string chip_type;
    std::string chip_id;
    std::string fpga_version;
    std::uint8_t board_count = 0;
    std::uint16_t total_chips = 0;
    std::string control_board;
};

// The per-board lists hold NaN (written as null) where a board's
// temperature was not read.
struct HashReportBaseline {
    std::vector<float> temperatures_c;
    std::uint32_t fan_rpm = 0;
    std::uint8_t fan_pwm = 0;
    std::vector<float> voltages_v;
    std::vector<std::uint32_t> crc_baseline;
};

struct HashReportWindow {
    std::uint8_t window_index = 0;
    std::vector<std::uint32_t> chip_nonces;
    std::vector<std::uint32_t> chain_crc_errors;
    std::vector<float> chain_temps_c;
    std::uint64_t total_nonces = 0;
};

struct HashReportChip {
    std::uint16_t index = 0;
    std::uint8_t address = 0;
    std::string grade;
    float health_score = 0.0F;
    std::uint64_t nonce_count = 0;
    std::uint64_t expected_nonces = 0;
    std::uint32_t crc_errors = 0;
    std::uint16_t frequency_mhz = 0;
    float hashrate_ghs = 0.0F;
};

struct HashReportBoard {
    std::uint8_t chain_id = 0;
    std::uint8_t chips_expected = 0;
    std::uint8_t chips_responding = 0;
    std::uint8_t chips_dead = 0;
    float hashrate_ghs = 0.0F;
    float voltage_v = 0.0F;
    // None while the board's temperature was not read.
    std::optional<float> temp_c{};
    std::uint32_t crc_errors = 0;
    std::string grade;
    std::vector<HashReportChip> chips;
};

struct HashReportDocument {
    brovand_common::Uuid report_id;
    std::string report_version;
    std::string generated_at;
    std::uint32_t duration_seconds = 0;
    std::string report_kind;
    std::string source;
    std::string firmware_version;
    HashReportSystem system;
    HashReportBaseline baseline;
    std::vector<HashReportWindow> windows;
    std::vector<HashReportBoard> boards;
    std::string unit_grade;
    std::string unit_grade_explanation;
    std::vector<std::string> warnings;
    std::vector<std::string> recommendations;
};

// "A" (>= 0.9) .. "D" (>= 0.25), else "F"; the score is taken in single
// precision first, and a score that is not a number is "F".
[[nodiscard]] std::string_view board_grade_for_score(double score);

// The unit's grade from its boards: "F" without boards, with more than six
// dead chips per board or an F board; then "D" (over five dead, or a D
// board), "C" (over two dead, or a C board), "B" (any dead chip, or a B
// board), else "A".
[[nodiscard]] std::string hashreport_unit_grade(const std::vector<HashReportBoard>& boards);

// The report as a JSON value (floats in their single-precision form,
// non-finite ones null).
[[nodiscard]] nlohmann::json hashreport_json(const HashReportDocument& report);
// The stand-alone HTML page of the report (the diagnostics' HashReport page).
[[nodiscard]] std::string render_timed_hashreport_html(const HashReportDocument& report);

// Writes "report_id" with the id's hyphenated lower-case text.
void serialize_report_id(nlohmann::json& object, const brovand_common::Uuid& id);

// ---- the job --------------------------------------------------------------

// Builds, renders and stores the report of the run `test_id` that observed
// the miner for `observed_seconds`, and returns the run's result. A failure
// to persist is the report-generation error "HTTP 500 Internal Server Error
// while persisting diagnostic artifact". Blocks on file I/O.
[[nodiscard]] std::expected<brovand_diagnostics::TimedJobArtifact, brovand_diagnostics::DiagnosticsError>
build_timed_hashreport(const TimedHashReportJob& job, const brovand_common::Uuid& test_id,
                       std::uint64_t observed_seconds);

// The job as the shared callable the diagnostics runner calls.
[[nodiscard]] brovand_diagnostics::ReportBuilder timed_hashreport_builder(
    std::shared_ptr<const TimedHashReportJob> job);

// ---- stored reports and the diagnostics routes' error answers ---------------

// 404 {"message":"diagnostic artifact not found for test_id <id>","status":"error"}.
[[nodiscard]] http::Response artifact_not_found_response(std::string_view test_id);
// 500 with the error's display text as the message.
[[nodiscard]] http::Response diagnostics_error_response(const brovand_diagnostics::DiagnosticsError& error);
// 500 with `message`.
[[nodiscard]] http::Response artifact_error_response(std::string_view message);

// The stored JSON report of `test_id`, parsed; a missing file is the 404
// answer, another read failure or text that does not parse the 500 answer.
[[nodiscard]] std::expected<nlohmann::json, http::Response> read_stored_report_json(
    const brovand_common::fs::Root& root, const brovand_common::Uuid& test_id);
// The stored HTML page of `test_id`, unparsed; failures as above.
[[nodiscard]] std::expected<std::string, http::Response> read_stored_report_text(const brovand_common::fs::Root& root,
                                                                                  const brovand_common::Uuid& test_id);

}  // namespace brovand_api::rest

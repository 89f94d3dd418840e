#include <brovand_api/routes/diagnostics/diagnostic_jobs.hpp>

#include "off_reactor.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_diagnostics/builders.hpp>
#include <brovand_diagnostics/report.hpp>
#include <brovand_hal/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_common::Uuid;
using brovand_diagnostics::DiagnosticsError;
using brovand_diagnostics::TimedJobArtifact;
using brovand_diagnostics::chip_health::ChainSnapshot;
using nlohmann::json;
namespace report = brovand_diagnostics::report;
using diag::f32_number;
using diag::text_list;

constexpr std::string_view NO_HISTORY_WARNING =
    "Historical window data is not available yet; this hashreport is a live snapshot, not a timed drive.";
constexpr std::string_view ENGINE_STEP_WARNING =
    "This first engine step measures elapsed test time honestly but still builds the final HashReport from "
    "completion-time runtime data rather than per-window nonce capture.";
constexpr std::string_view SOURCE_WITH_HISTORY = "timed_runtime_plus_history_at_completion";
constexpr std::string_view SOURCE_SNAPSHOT = "timed_runtime_snapshot_at_completion";

// An unsigned count narrowed to T, the largest T when it does not fit.
template <std::unsigned_integral T, std::unsigned_integral F>
T saturate(F v) {
    return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
}

void sort_dedup(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

using brovand_common::num::saturating_add;

// The worse of two grades; F is worst.
int grade_rank(std::string_view grade) {
    if (grade == "A") return 0;
    if (grade == "B") return 1;
    if (grade == "C") return 2;
    if (grade == "D") return 3;
    return 4;
}

// The larger temperature; one that is not a number yields the other.
float hotter(float a, float b) { return std::fmax(a, b); }

// A board temperature in a per-board list: NaN, written as null, when it
// was not read.
float listed_temp(const std::optional<float>& t) { return t.value_or(std::numeric_limits<float>::quiet_NaN()); }

HashReportBoard board_from_row(const brovand_diagnostics::chip_health::ChipHealthRow& row) {
    HashReportBoard b;
    b.chain_id = row.chain_id;
    b.chips_expected = saturate<std::uint8_t>(row.chip_count);
    b.chips_responding = row.responding_chips;
    b.hashrate_ghs = static_cast<float>(row.board_hashrate_ghs);
    b.voltage_v = static_cast<float>(row.voltage_mv) / 1000.0F;
    b.temp_c = row.board_temp_c;
    b.crc_errors = row.errors;
    b.grade = std::string(board_grade_for_score(row.board_health_score));

    const auto& cells = row.grid.cells;
    std::uint32_t dead = 0;
    for (const auto& cell : cells) {
        if (cell.health_score <= 0.01F) ++dead;
        HashReportChip chip;
        chip.index = cell.index;
        chip.address = cell.address;
        chip.grade = std::string(1, cell.grade);
        chip.health_score = cell.health_score;
        chip.nonce_count = cell.nonce_count;
        chip.crc_errors = cell.crc_errors;
        chip.frequency_mhz = cell.frequency_mhz;
        chip.hashrate_ghs = cell.frequency_mhz != 0 ? b.hashrate_ghs / static_cast<float>(cells.size()) : 0.0F;
        b.chips.push_back(std::move(chip));
    }
    b.chips_dead = saturate<std::uint8_t>(dead);
    return b;
}

std::vector<HashReportWindow> history_windows(const TimedReportSnapshot& snap, std::optional<std::uint8_t> chain) {
    const auto& chains = snap.chips.chains;
    std::vector<HashReportWindow> windows;
    if (snap.history.empty()) {
        HashReportWindow w;
        w.total_nonces = saturating_add(snap.accepted, snap.rejected);
        for (const auto& c : chains) {
            w.chain_crc_errors.push_back(c.errors);
            w.chain_temps_c.push_back(listed_temp(c.temperature_c));
        }
        windows.push_back(std::move(w));
        return windows;
    }

    std::vector<HashReportHistoryPoint> samples = snap.history;
    std::stable_sort(samples.begin(), samples.end(),
                     [](const auto& a, const auto& b) { return a.timestamp_s < b.timestamp_s; });
    const std::size_t take = std::min(samples.size(), MAX_HISTORY_WINDOWS);
    for (std::size_t i = 0; i < take; ++i) {
        const HashReportHistoryPoint& s = samples[samples.size() - 1 - i];
        HashReportWindow w;
        w.window_index = static_cast<std::uint8_t>(i);
        w.total_nonces = saturating_add(s.accepted, s.rejected);
        for (const ChainSnapshot& c : chains) {
            if (chain && c.chain_id != *chain) continue;
            w.chain_crc_errors.push_back(c.errors);
            w.chain_temps_c.push_back(hotter(listed_temp(c.temperature_c), s.temp_c));
        }
        windows.push_back(std::move(w));
    }
    return windows;
}

json f32_list(const std::vector<float>& values) {
    json out = json::array();
    for (const float v : values) out.push_back(f32_number(v));
    return out;
}

template <class T>
json number_list(const std::vector<T>& values) {
    json out = json::array();
    for (const T v : values) out.push_back(v);
    return out;
}

// "[61.5, 70.0]": each number in its shortest form with a fraction part.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "";
    }
}

// The run's outcome carries only the status of the answer a route would
// have sent.
DiagnosticsError persist_failure(const http::Response& answer) {
    return DiagnosticsError::report_generation(fmt::format("HTTP {} {} while persisting diagnostic artifact",
                                                           answer.status, reason_phrase(answer.status)));
}

http::Response error_answer(std::uint16_t status, std::string_view message) {
    json body = json::object();
    body["message"] = message;
    body["status"] = "error";
    return http::Response::json(status, brovand_common::json::to_string(body));
}

std::string report_path(const Uuid& test_id, std::string_view suffix) {
    return report::default_report_dir().dir + "/" + test_id.hyphenated() + std::string(suffix);
}

std::expected<std::string, http::Response> read_stored(const brovand_common::fs::Root& root, const Uuid& test_id,
                                                       std::string_view suffix) {
    auto text = diag::read_utf8_file(root.resolve(report_path(test_id, suffix)).string());
    if (text) return std::move(*text);
    if (text.error().code == ENOENT) return std::unexpected(artifact_not_found_response(test_id.hyphenated()));
    return std::unexpected(diagnostics_error_response(DiagnosticsError::io(std::move(text.error()))));
}

}  // namespace

std::string_view board_grade_for_score(double score) {
    const auto s = static_cast<float>(score);
    if (s >= 0.9F) return "A";
    if (s >= 0.75F) return "B";
    if (s >= 0.5F) return "C";
    if (s >= 0.25F) return "D";
    return "F";
}

std::string hashreport_unit_grade(const std::vector<HashReportBoard>& boards) {
    if (boards.empty()) return "F";
    std::uint64_t dead = 0;
    int worst = 0;
    for (const auto& b : boards) {
        dead += b.chips_dead;
        worst = std::max(worst, grade_rank(b.grade));
    }
    const std::uint64_t n = boards.size();
    if (dead > 6 * n || worst == 4) return "F";
    if (dead > 5 || worst == 3) return "D";
    if (dead > 2 || worst == 2) return "C";
    if (dead > 0) return "B";
    return worst == 1 ? "B" : "A";
}

void serialize_report_id(json& object, const Uuid& id) { object["report_id"] = id.hyphenated(); }

json hashreport_json(const HashReportDocument& r) {
    json system = json::object();
    system["serial"] = r.system.serial;
    system["mac"] = r.system.mac;
    system["model"] = r.system.model;
    system["chip_type"] = r.system.chip_type;
    system["chip_id"] = r.system.chip_id;
    system["fpga_version"] = r.system.fpga_version;
    system["board_count"] = r.system.board_count;
    system["total_chips"] = r.system.total_chips;
    system["control_board"] = r.system.control_board;

    json baseline = json::object();
    baseline["temperatures_c"] = f32_list(r.baseline.temperatures_c);
    baseline["fan_rpm"] = r.baseline.fan_rpm;
    baseline["fan_pwm"] = r.baseline.fan_pwm;
    baseline["voltages_v"] = f32_list(r.baseline.voltages_v);
    baseline["crc_baseline"] = number_list(r.baseline.crc_baseline);

    json windows = json::array();
    for (const auto& w : r.windows) {
        json o = json::object();
        o["window_index"] = w.window_index;
        o["chip_nonces"] = number_list(w.chip_nonces);
        o["chain_crc_errors"] = number_list(w.chain_crc_errors);
        o["chain_temps_c"] = f32_list(w.chain_temps_c);
        o["total_nonces"] = w.total_nonces;
        windows.push_back(std::move(o));
    }

    json boards = json::array();
    for (const auto& b : r.boards) {
        json chips = json::array();
        for (const auto& c : b.chips) {
            json o = json::object();
            o["index"] = c.index;
            o["address"] = c.address;
            o["grade"] = c.grade;
            o["health_score"] = f32_number(c.health_score);
            o["nonce_count"] = c.nonce_count;
            o["expected_nonces"] = c.expected_nonces;
            o["crc_errors"] = c.crc_errors;
            o["frequency_mhz"] = c.frequency_mhz;
            o["hashrate_ghs"] = f32_number(c.hashrate_ghs);
            chips.push_back(std::move(o));
        }
        json o = json::object();
        o["chain_id"] = b.chain_id;
        o["chips_expected"] = b.chips_expected;
        o["chips_responding"] = b.chips_responding;
        o["chips_dead"] = b.chips_dead;
        o["hashrate_ghs"] = f32_number(b.hashrate_ghs);
        o["voltage_v"] = f32_number(b.voltage_v);
        o["temp_c"] = f32_number(b.temp_c);
        o["crc_errors"] = b.crc_errors;
        o["grade"] = b.grade;
        o["chips"] = std::move(chips);
        boards.push_back(std::move(o));
    }

    json doc = json::object();
    serialize_report_id(doc, r.report_id);
    doc["report_version"] = r.report_version;
    doc["generated_at"] = r.generated_at;
    doc["duration_seconds"] = r.duration_seconds;
    doc["report_kind"] = r.report_kind;
    doc["source"] = r.source;
    doc["firmware_version"] = r.firmware_version;
    doc["system"] = std::move(system);
    doc["baseline"] = std::move(baseline);
    doc["windows"] = std::move(windows);
    doc["boards"] = std::move(boards);
    doc["unit_grade"] = r.unit_grade;
    doc["unit_grade_explanation"] = r.unit_grade_explanation;
    doc["warnings"] = text_list(r.warnings);
    doc["recommendations"] = text_list(r.recommendations);
    return doc;
}

std::string render_timed_hashreport_html(const HashReportDocument& r) {
    report::HashReportView v;
    v.mode = r.report_kind;
    v.unit_grade = r.unit_grade;
    v.unit_grade_explanation = r.unit_grade_explanation;
    v.generated_at = r.generated_at;
    v.firmware_version = r.firmware_version;
    v.source = r.source;
    v.duration_seconds = r.duration_seconds;
    v.serial = r.system.serial;
    v.mac = r.system.mac;
    v.model = r.system.model;
    v.control_board = r.system.control_board;
    v.chip_type = r.system.chip_type;
    v.chip_id = r.system.chip_id;
    v.board_count = r.system.board_count;
    v.total_chips = r.system.total_chips;
    v.fan_pwm = r.baseline.fan_pwm;
    v.fan_rpm = r.baseline.fan_rpm;
    v.temperatures_c = r.baseline.temperatures_c;
    v.voltages_v = r.baseline.voltages_v;
    v.warnings = r.warnings;
    v.recommendations = r.recommendations;
    for (const auto& b : r.boards) {
        report::HashReportBoardView board{.chain_id = b.chain_id,
                                          .grade = b.grade,
                                          .chips_responding = b.chips_responding,
                                          .chips_expected = b.chips_expected,
                                          .hashrate_ghs = b.hashrate_ghs,
                                          .temp_c = b.temp_c,
                                          .voltage_v = b.voltage_v,
                                          .crc_errors = b.crc_errors,
                                          .chips = {}};
        for (const auto& c : b.chips) {
            board.chips.push_back({c.index, c.address, c.health_score, c.frequency_mhz, c.grade});
        }
        v.boards.push_back(std::move(board));
    }
    return report::render_hashreport_html(v);
}

std::expected<TimedJobArtifact, DiagnosticsError> build_timed_hashreport(const TimedHashReportJob& job,
                                                                         const Uuid& test_id,
                                                                         std::uint64_t observed_seconds) {
    TimedReportSnapshot snap = job.snapshot();
    snap.chips.report_id = test_id;
    const auto now = brovand_common::clock::wall_now_or_system(job.clock);
    const auto rows = brovand_diagnostics::builders::chip_health_rows(snap.chips, job.chain, now);

    HashReportDocument r;
    r.report_id = test_id;
    r.report_version = std::string(TIMED_REPORT_VERSION);
    r.generated_at = snap.chips.generated_at;
    r.duration_seconds = saturate<std::uint32_t>(observed_seconds);
    r.report_kind = std::string(TIMED_REPORT_KIND);
    r.source = std::string(snap.history.empty() ? SOURCE_SNAPSHOT : SOURCE_WITH_HISTORY);
    r.firmware_version = snap.firmware_version;
    for (const auto& row : rows.rows) r.boards.push_back(board_from_row(row));

    r.warnings = rows.notes;
    if (snap.history.empty()) r.warnings.emplace_back(NO_HISTORY_WARNING);
    for (const auto& b : r.boards) {
        if (b.crc_errors != 0) {
            r.warnings.push_back(fmt::format("Chain {} currently reports {} CRC/communication errors.", b.chain_id,
                                             b.crc_errors));
        }
        if (b.chips_responding < b.chips_expected) {
            r.warnings.push_back(fmt::format("Chain {} has only {}/{} responding chips in the current runtime snapshot.",
                                             b.chain_id, b.chips_responding, b.chips_expected));
        }
    }

    r.recommendations = rows.recommendations;
    for (const auto& b : r.boards) {
        if (b.temp_c && *b.temp_c >= 70.0F) {
            r.recommendations.push_back(fmt::format(
                "Reduce frequency or improve airflow on chain {} before running a longer stress test.", b.chain_id));
        }
        if (b.grade == "C" || b.grade == "D" || b.grade == "F") {
            r.recommendations.push_back(
                fmt::format("Run a full timed diagnostic on chain {} once the dedicated engine is wired, because this "
                            "snapshot already shows degraded health.",
                            b.chain_id));
        }
    }
    sort_dedup(r.recommendations);

    r.windows = history_windows(snap, job.chain);

    for (const ChainSnapshot& c : snap.chips.chains) {
        r.baseline.temperatures_c.push_back(listed_temp(c.temperature_c));
        r.baseline.voltages_v.push_back(static_cast<float>(c.voltage_mv) / 1000.0F);
        r.baseline.crc_baseline.push_back(c.errors);
    }
    r.baseline.fan_rpm = snap.fan_rpm;
    r.baseline.fan_pwm = snap.fan_pwm;

    std::uint32_t total_chips = 0;
    for (const auto& b : r.boards) total_chips += b.chips_expected;
    r.system.serial = snap.serial.value_or("unknown");
    r.system.mac = snap.mac.value_or("unknown");
    r.system.model = snap.model.value_or("unknown");
    r.system.chip_type = snap.chips.chip_type;
    r.system.chip_id = snap.chip_id ? fmt::format("0x{:04X}", *snap.chip_id) : std::string("unknown");
    r.system.fpga_version = "runtime-unavailable";
    r.system.board_count = saturate<std::uint8_t>(r.boards.size());
    r.system.total_chips = saturate<std::uint16_t>(total_chips);
    r.system.control_board = snap.control_board;

    r.unit_grade = hashreport_unit_grade(r.boards);
    r.unit_grade_explanation = fmt::format(
        "Timed HashReport background job observed live runtime for {}s and generated the final report from "
        "completion-time miner state.",
        r.duration_seconds);
    r.warnings.emplace_back(ENGINE_STEP_WARNING);
    sort_dedup(r.warnings);

    const std::string html = render_timed_hashreport_html(r);
    json document = hashreport_json(r);
    std::string compact = brovand_common::json::to_string(document);
    // Text that is not UTF-8 (a serial or board name read from hardware)
    // cannot be stored as JSON that reads back.
    if (!brovand_common::text::is_valid_utf8(compact)) {
        return std::unexpected(persist_failure(
            artifact_error_response("failed to serialize diagnostic artifact: report text is not valid UTF-8")));
    }
    if (auto stored = report::write_report(job.root, report::default_report_dir(), test_id, html, document);
        !stored) {
        return std::unexpected(persist_failure(diagnostics_error_response(stored.error())));
    }

    return TimedJobArtifact{
        .test_id = test_id,
        .observed_seconds = observed_seconds,
        .report_json = std::move(compact),
        .grade = r.unit_grade,
        .warnings = r.warnings,
        .recommendations = r.recommendations,
    };
}

brovand_diagnostics::ReportBuilder timed_hashreport_builder(std::shared_ptr<const TimedHashReportJob> job) {
    return [job = std::move(job)](const Uuid& test_id, std::uint64_t observed_seconds) {
        return build_timed_hashreport(*job, test_id, observed_seconds);
    };
}

http::Response artifact_not_found_response(std::string_view test_id) {
    return error_answer(404, fmt::format("diagnostic artifact not found for test_id {}", test_id));
}

http::Response diagnostics_error_response(const DiagnosticsError& error) {
    return error_answer(500, error.to_string());
}

http::Response artifact_error_response(std::string_view message) { return error_answer(500, message); }

std::expected<json, http::Response> read_stored_report_json(const brovand_common::fs::Root& root,
                                                            const Uuid& test_id) {
    auto text = read_stored(root, test_id, ".json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = report::parse_report_document(*text);
    if (!parsed) return std::unexpected(diagnostics_error_response(parsed.error()));
    return std::move(*parsed);
}

std::expected<std::string, http::Response> read_stored_report_text(const brovand_common::fs::Root& root,
                                                                   const Uuid& test_id) {
    return read_stored(root, test_id, ".html");
}

}  // namespace brovand_api::rest

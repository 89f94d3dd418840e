#pragma once
// The diagnostics family: board-health and chip-health snapshots stored as
// reports, the timed HashReport job, the report listing and log manifest,
// the Prometheus scrape, the read-only troubleshooting probes (I2C, chips,
// FPGA, PSU, network), the chain verdict and failure-mode catalogue, the
// local share rejects and two catalogue-only hardware views.
//
// Every handler here answers in every operating mode; none changes a
// setting. The probes that touch hardware only run the board's own tools
// through the command runner or read through the HAL, and report each
// failure inside their answer.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/diagnostics/diagnostic_jobs.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api_types/prometheus.hpp>
#include <brovand_common/decode_tree.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_diagnostics/chip_health.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

using DiagnosticsHandler = brovand_common::runtime::Task<http::Response>(http::Request request, std::shared_ptr<AppState> state);

// ---- snapshot reports ------------------------------------------------------

// "<seconds>s_since_epoch" (0 before the epoch).
[[nodiscard]] std::string generated_at_text(std::chrono::system_clock::time_point now);

// The chip and board snapshot in the form the report builders read; its
// `chips.generated_at` is stamped from `now`.
[[nodiscard]] TimedReportSnapshot timed_report_snapshot(const ChipBoardSnapshot& snapshot,
                                                        std::chrono::system_clock::time_point now);

// The stored documents as generic JSON values (keys sorted when written).
[[nodiscard]] nlohmann::json board_health_rows_json(std::span<const brovand_diagnostics::chip_health::BoardHealthRow> rows);
[[nodiscard]] nlohmann::json chip_health_report_json(const brovand_diagnostics::chip_health::ChipHealthReport& report);

DiagnosticsHandler board_health_start;
DiagnosticsHandler board_health_status;
DiagnosticsHandler board_health_result;
DiagnosticsHandler board_health_report;
DiagnosticsHandler chip_health_start;
DiagnosticsHandler chip_health_status;
DiagnosticsHandler chip_health_result;
DiagnosticsHandler chip_health_report;

// ---- HashReport ------------------------------------------------------------

// absent -> 15, 0 -> 1, above 60 -> 60.
[[nodiscard]] std::uint8_t hashreport_minutes(std::optional<std::uint8_t> requested);

DiagnosticsHandler hashreport_start;
DiagnosticsHandler hashreport_status;
DiagnosticsHandler hashreport_result;
DiagnosticsHandler hashreport_report;
DiagnosticsHandler hashreport_cancel;

// ---- listing and log manifest -------------------------------------------------

// Writes "modified_ms" as the integer or null.
void serialize_modified_ms(nlohmann::json& object, std::optional<std::uint64_t> modified_ms);

DiagnosticsHandler diagnostics_reports_recent;
DiagnosticsHandler diagnostics_logs_manifest;

// ---- metrics ------------------------------------------------------------------

struct IntegrationFlags {
    std::optional<bool> mqtt;
    std::optional<bool> webhook;
    friend bool operator==(const IntegrationFlags&, const IntegrationFlags&) = default;
};

// [mqtt] enabled = true with a non-blank broker, [webhook] enabled = true
// with a non-blank url; absent when the section is missing or no table.
[[nodiscard]] IntegrationFlags mqtt_enabled_in_config(const brovand_common::decode::Node& table);

// The scrape's values, copied from the state one lock at a time.
[[nodiscard]] brovand_api_types::prometheus::PrometheusSnapshot metrics_snapshot(const AppState& state);

DiagnosticsHandler prometheus_metrics;

// ---- troubleshooting probes -------------------------------------------------------

struct FanSnapshot {
    std::string variant;  // "Am1S9" or "Am2Uio16"
    std::uint8_t uio = 0;
    std::uint8_t commanded_pwm = 0;
    std::uint8_t commanded_pwm0 = 0;
    std::uint8_t commanded_pwm1 = 0;
    std::uint32_t max_rpm = 0;
};

// One reading of the fan-control block; "open fan-control UIO failed: ..."
// when it does not open.
[[nodiscard]] std::expected<FanSnapshot, std::string> fan_snapshot(const brovand_common::fs::Root& root);

// A devmem read's standard output as a 32-bit value: trimmed, "0x" then
// "0X" prefixes dropped, hexadecimal with an optional "+".
[[nodiscard]] std::optional<std::uint32_t> parse_devmem_value(std::string_view output);

DiagnosticsHandler troubleshoot_i2c_scan;
DiagnosticsHandler troubleshoot_asic_comm;
DiagnosticsHandler troubleshoot_fpga;
DiagnosticsHandler troubleshoot_psu;
DiagnosticsHandler troubleshoot_network;

// ---- chains and failure modes --------------------------------------------------------

struct FailureModeRow {
    std::string_view mode;
    std::string_view severity;
    std::string_view recovery;
};

[[nodiscard]] std::span<const FailureModeRow> failure_mode_catalog();

// The chips a chain has when the unit's chip profile is unknown, from the
// model name: 114 for an S19 text, 108 for S21, else 63.
[[nodiscard]] std::uint8_t expected_chips_for_model(std::string_view model_family);

DiagnosticsHandler diagnostics_chain;
DiagnosticsHandler diagnostics_failure_modes;
// Writes "reason" of one reject entry with its reason's name (an unknown
// code reads as "hash_above_target", the only reason recorded so far).
void write_local_reject_reason(nlohmann::json& entry, std::uint8_t reason);

DiagnosticsHandler diagnostics_local_rejects;

// ---- hardware views ---------------------------------------------------------------------

DiagnosticsHandler bm1368_chip_temps;
DiagnosticsHandler pic_info;

// The 26 routes above (every method and path of this family but the
// firmware upload).
[[nodiscard]] http::RouteList diagnostics_report_routes();

}  // namespace brovand_api::rest

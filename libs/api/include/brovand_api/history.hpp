#pragma once
// The sample history as the API holds it: one sample record (one every five
// minutes, written by the run's history recorder), its file and JSON forms,
// and the shared buffer of JSON rows the history routes, reports, metrics
// and system information read.

#include <brovand_common/decode.hpp>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brovand_api::history {

struct HistorySample {
    // Wall-clock seconds since the Unix epoch.
    std::uint64_t timestamp = 0;
    double hashrate_ghs = 0.0;
    double power_watts = 0.0;
    std::string power_source = "legacy_unprovenanced";
    std::string power_source_detail = "legacy_history_without_provenance";
    bool live_power_available = false;
    bool power_modeled = true;
    bool power_calibrated = false;
    std::optional<double> power_calibration_multiplier;
    std::string power_note;
    float temp_c = 0.0F;
    std::uint8_t fan_pwm = 0;
    std::uint32_t fan_rpm = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::string pool_status;

    // A sample with the legacy defaults (the note included).
    HistorySample();
    friend bool operator==(const HistorySample&, const HistorySample&) = default;
};

// The reports' name for the same record.
using SnapshotHistorySample = HistorySample;

// The note a sample written before power provenance existed loads with.
[[nodiscard]] std::string_view legacy_power_note();

// The file text of the samples: a compact JSON array, keys in field order,
// the multiplier left out when absent.
[[nodiscard]] std::string samples_to_file_text(const std::vector<HistorySample>& samples);

// The mean hashrate of the samples stamped within the last `window_s`
// seconds up to `now_s` (finite, non-negative rates only); none without one.
// A sample stamped after now does not count: a board without a real-time
// clock can come back from a power cut with its clock behind the history
// it saved, and those samples say nothing about the last minutes.
[[nodiscard]] std::optional<double> window_average(const std::vector<HistorySample>& samples, std::uint64_t now_s,
                                                   std::uint64_t window_s);

// One generic JSON object per sample (keys sorted), in input order.
[[nodiscard]] std::vector<nlohmann::json> samples_to_json(const std::vector<HistorySample>& samples);

// The converted rows the API serves, shared with the recorder.
struct HistoryRows {
    std::mutex mutex;
    std::vector<nlohmann::json> rows;
};

// Decodes "timestamp" (or "timestamp_s" in its place); the power
// provenance keys fall back to the legacy texts.
const brovand_common::decode::RecordSpec<HistorySample>& decode_spec(std::type_identity<HistorySample>);

}  // namespace brovand_api::history

namespace brovand_api::rest {

// The rows in stored order; an object row with "timestamp_s" and no
// "timestamp" gets "timestamp" as a copy of it. Copied under the lock.
[[nodiscard]] std::vector<nlohmann::json> load_history_samples(history::HistoryRows& rows);

// The rows of load_history_samples parsed as samples, same order; rows that
// do not parse are left out silently.
[[nodiscard]] std::vector<history::SnapshotHistorySample> collect_history_samples(history::HistoryRows& rows);

}  // namespace brovand_api::rest

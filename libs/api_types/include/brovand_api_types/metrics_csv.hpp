#pragma once
// CSV text of the periodic metric samples the exporter keeps.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace brovand_api_types::metrics_csv {

enum class MetricsPowerSource : std::uint8_t {
    Unavailable = 0,
    Pmbus = 1,
    Adc = 2,
    WallCalibratedEstimate = 3,
    Estimated = 4,
    Unknown = 5,
};

// "unavailable", "pmbus", "adc", "wall_calibrated_estimate", "estimated",
// "unknown".
[[nodiscard]] std::string_view power_source_name(MetricsPowerSource source);

// One row; members in column order.
struct MetricsCsvSample {
    std::uint64_t timestamp_ms = 0;
    float hashrate_ths = 0.0f;
    std::uint32_t wall_watts = 0;
    float max_chip_temp_c = 0.0f;
    float max_pcb_temp_c = 0.0f;
    std::uint8_t max_fan_pwm = 0;
    float error_rate = 0.0f;
    std::uint32_t accepted_shares_delta = 0;
    std::uint32_t rejected_shares_delta = 0;
    MetricsPowerSource power_source = MetricsPowerSource::Unavailable;
    bool power_modeled = false;
    bool power_calibrated = false;
};

inline constexpr std::string_view HEADER =
    "timestamp_ms,hashrate_ths,wall_watts,max_chip_temp_c,max_pcb_temp_c,max_fan_pwm,error_rate,"
    "accepted_shares_delta,rejected_shares_delta,power_source,power_modeled,power_calibrated";

// One row's twelve columns, without a line end, appended to `out`.
void append_row(std::string& out, const MetricsCsvSample& sample);

// The header line, then one line per sample from the oldest (front) to the
// newest; every line ends with a line feed.
[[nodiscard]] std::string render(const std::deque<MetricsCsvSample>& samples);

}  // namespace brovand_api_types::metrics_csv

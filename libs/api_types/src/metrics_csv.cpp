/*
 * Turns metric samples into CSV text: a header line, then one line per sample, all appended to a
 * single string. The field order in append_row has to follow the column order of HEADER, because
 * nothing here ties the two together.
 */
#include "brovand_api_types/metrics_csv.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "brovand_common/text.hpp"

namespace brovand_api_types::metrics_csv {

namespace {

constexpr std::array<std::string_view, 6> POWER_SOURCE_NAMES = {
    "unavailable", "pmbus", "adc", "wall_calibrated_estimate", "estimated", "unknown",
};

std::string_view bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string_view power_source_name(MetricsPowerSource source) {
    const auto i = static_cast<std::size_t>(source);
    // A value outside the table becomes "unknown" instead of an out-of-bounds read.
    return i < POWER_SOURCE_NAMES.size() ? POWER_SOURCE_NAMES[i] : std::string_view("unknown");
}

void append_row(std::string& out, const MetricsCsvSample& s) {
    namespace text = brovand_common::text;
    // The iterator refers to the string, not to a position in it, so its writes can alternate with
    // direct appends.
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{},", s.timestamp_ms);
    // Fixed decimals round the exact 32-bit value and spell non-finite
    // values NaN, inf and -inf.
    text::append_fixed_f32(out, s.hashrate_ths, 2);
    fmt::format_to(it, ",{},", s.wall_watts);
    text::append_fixed_f32(out, s.max_chip_temp_c, 1);
    out.push_back(',');
    text::append_fixed_f32(out, s.max_pcb_temp_c, 1);
    fmt::format_to(it, ",{},", s.max_fan_pwm);
    text::append_fixed_f32(out, s.error_rate, 4);
    // No comma or line feed follows the last field; render ends the line.
    fmt::format_to(it, ",{},{},{},{},{}", s.accepted_shares_delta, s.rejected_shares_delta,
                   power_source_name(s.power_source), bool_text(s.power_modeled), bool_text(s.power_calibrated));
}

std::string render(const std::deque<MetricsCsvSample>& samples) {
    std::string out;
    out.reserve(HEADER.size() + 1);
    out.append(HEADER);
    out.push_back('\n');
    for (const MetricsCsvSample& s : samples) {
        append_row(out, s);
        out.push_back('\n');
    }
    return out;
}

}  // namespace brovand_api_types::metrics_csv

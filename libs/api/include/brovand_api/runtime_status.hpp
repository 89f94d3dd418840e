#pragma once
// The small vocabularies around the runtime state: provenance labels, the
// labelled live power view, power-input modes and the boot milestones.

#include <brovand_api/live_power.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api {

// A value no live source has reported yet / a value from the configuration.
[[nodiscard]] std::string label_honest_default();
[[nodiscard]] std::string label_config();

// How a positive live power reading is labelled: its class by source label
// ("pmbus_measured", "adc_measured", "wall_calibrated_estimate" or
// "live_runtime_model" for every other label), whether that is a model, and
// the sentence that explains it.
struct LivePowerProvenance {
    std::string_view kind;
    bool modeled = true;
    std::string_view note;
};
[[nodiscard]] LivePowerProvenance classify_live_power_label(std::string_view label, bool calibrated);

// Positive, finite wall and board watts.
[[nodiscard]] bool live_power_available(const LivePowerState& power);

// The labelled view of one live power reading.
struct LivePowerSummary {
    // The reading's calibration multiplier, carried while power is live.
    std::optional<double> calibration_multiplier;
    std::string power_source;
    std::string power_note;
    std::string power_source_detail;
    bool live_power_available = false;
    bool power_modeled = false;
    bool power_calibrated = false;

    friend bool operator==(const LivePowerSummary&, const LivePowerSummary&) = default;
};
[[nodiscard]] LivePowerSummary summarize_live_power(const LivePowerState& power);

// False only for exactly "manual" once trimmed.
[[nodiscard]] bool source_is_not_manual(std::string_view source);

// "manual_runtime" for a trimmed "manual" source; else "telemetry_live" when
// only the first flag is set; else "telemetry_degraded".
[[nodiscard]] std::string_view power_input_mode(std::string_view source, bool live, bool degraded, bool stale);

// Boot milestones: (Unix ms, code), at most one per code, first kept.
struct BootMilestones {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> entries;
};
void record_boot_milestone(BootMilestones& milestones, std::uint8_t code, std::uint64_t now_unix_ms);

}  // namespace brovand_api

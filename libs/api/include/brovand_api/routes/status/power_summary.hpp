#pragma once
// The power shapes the status routes share: the live power block of
// GET "/api/status" and the summaries it is built from, plus the preview of
// a wall-meter calibration. All of them reshape figures measured elsewhere;
// generic objects, so keys come out sorted, non-finite reals as null.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/power_target.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brovand_api::rest {

using FrequencyCeilingEntry = brovand_api::FrequencyCeilingEntry;

[[nodiscard]] nlohmann::json f64_slice_to_json_array(std::span<const double> values);
[[nodiscard]] nlohmann::json serialize_frequency_ceiling(std::span<const FrequencyCeilingEntry> entries);
[[nodiscard]] nlohmann::json serialize_power_cap_summary(const PowerCapState& cap);
[[nodiscard]] nlohmann::json serialize_power_target_summary(const PowerTargetSummary& summary);

// The "power" block: the reading's figures and provenance, the snapshot's
// per-chain watts, frequency ceilings and watt cap (null without one), and
// the target summary under "targeting".
[[nodiscard]] nlohmann::json live_power_summary(const cgminer_luxos::PowerReading& reading,
                                                std::span<const double> per_chain_watts,
                                                std::span<const FrequencyCeilingEntry> ceilings,
                                                const std::optional<PowerCapState>& watt_cap,
                                                PowerTargetSummary targeting);

// What a wall-meter multiplier would make of the current reading.
struct CalibratedPowerProjection {
    double projected_wall_watts = 0.0;
    double projected_unit_watts = 0.0;
    double reported_wall_watts = 0.0;
    double reported_unit_watts = 0.0;
    std::optional<double> calibration_multiplier;
    std::string source;
    std::string source_detail;
    std::string note;
    bool live_power_available = false;
    bool modeled = false;
    bool calibrated = false;

    friend bool operator==(const CalibratedPowerProjection&, const CalibratedPowerProjection&) = default;
};
// Live readings scale by `multiplier` (calibrated); otherwise every watt
// figure is 0 and the reading's own multiplier and flag stay.
[[nodiscard]] CalibratedPowerProjection project_calibrated_power(const cgminer_luxos::PowerReading& reading,
                                                                 double multiplier);

}  // namespace brovand_api::rest

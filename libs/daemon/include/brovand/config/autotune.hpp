#pragma once
// [autotune]: the run-time tuning controllers — the power-target controller
// (power_target), the DPS governor (dps), the bad-chip supervisor (bad_chip) —
// and the autotune mode they pursue (mode). Distinct from [autotuner], the
// autotuner's own settings.

#include <brovand_autotuner/config/autotune_mode.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <type_traits>

namespace brovand_common::decode {
struct Context;
struct ReadError;
template <class R>
class RecordSpec;
}  // namespace brovand_common::decode

namespace brovand::config {

struct PowerTargetConfig {
    bool enabled = false;
    std::uint32_t target_watts = 0;
    // Run under the home-mode limits (the home fan cap).
    bool home_mode = false;
    std::uint16_t frequency_band_min_mhz = 400;
    std::uint16_t frequency_band_max_mhz = 800;
    double kp = 2.0;
    double ki = 0.05;
    // Largest frequency change per tick.
    std::uint16_t slew_rate_mhz = 5;
    std::uint64_t tick_seconds = 30;

    friend bool operator==(const PowerTargetConfig&, const PowerTargetConfig&) = default;
};

// What the DPS governor optimises; written as "max_hashrate", "min_jth" or
// "target_power" (or a one-key table naming one).
enum class DpsObjective : std::uint8_t { max_hashrate, min_jth, target_power };

struct DpsConfig {
    bool enabled = false;
    DpsObjective objective = DpsObjective::min_jth;
    // For the objective target_power.
    std::uint32_t target_power_w = 0;
    bool home_mode = false;
    std::uint16_t frequency_band_min_mhz = 400;
    std::uint16_t frequency_band_max_mhz = 800;
    std::uint64_t tick_s = 60;
    std::uint16_t step_mhz = 3;
    std::uint8_t convergence_ticks = 5;
    // None: no ceiling on the chip error rate.
    std::optional<double> error_rate_ceiling;

    friend bool operator==(const DpsConfig&, const DpsConfig&) = default;
};

// Skips keys it does not know, like the supervisor's other tunables.
struct BadChipConfig {
    bool enabled = false;
    float degraded_threshold_pct = 85.0F;
    float bad_threshold_pct = 20.0F;
    std::uint32_t min_samples = 120;
    float bad_sigma_threshold = 4.0F;
    // Bad windows in a row before the supervisor acts on a chip.
    std::uint32_t repeated_bad_windows = 2;
    // Windows without readings before a chip counts as missing.
    std::uint32_t missing_grace_windows = 3;
    std::uint16_t per_chip_downclock_mhz = 25;
    std::uint32_t board_reset_budget = 3;
    std::uint8_t min_operational_chips_per_chain = 1;
    float board_profile_step_fraction = 0.5F;

    friend bool operator==(const BadChipConfig&, const BadChipConfig&) = default;
};

struct AutotuneConfig {
    PowerTargetConfig power_target;
    DpsConfig dps;
    BadChipConfig bad_chip;
    // Without a written mode: a manual mode at 0 MHz and 0 mV, which the
    // controllers treat as "no mode set".
    brovand_autotuner::config::AutotuneMode mode = brovand_autotuner::config::AutotuneMode::Manual{};

    friend bool operator==(const AutotuneConfig&, const AutotuneConfig&) = default;
};

const brovand_common::decode::RecordSpec<AutotuneConfig>& decode_spec(std::type_identity<AutotuneConfig>);
const brovand_common::decode::RecordSpec<PowerTargetConfig>& decode_spec(std::type_identity<PowerTargetConfig>);
const brovand_common::decode::RecordSpec<DpsConfig>& decode_spec(std::type_identity<DpsConfig>);
const brovand_common::decode::RecordSpec<BadChipConfig>& decode_spec(std::type_identity<BadChipConfig>);
std::expected<DpsObjective, brovand_common::decode::ReadError> decode_value(
    std::type_identity<DpsObjective>, const brovand_common::decode::Context& ctx,
    const brovand_common::decode::Node& node);

// Debug forms ("PowerTargetConfig { enabled: false, ... }").
std::ostream& operator<<(std::ostream& os, DpsObjective o);
std::ostream& operator<<(std::ostream& os, const PowerTargetConfig& c);
std::ostream& operator<<(std::ostream& os, const DpsConfig& c);
std::ostream& operator<<(std::ostream& os, const BadChipConfig& c);
std::ostream& operator<<(std::ostream& os, const AutotuneConfig& c);

}  // namespace brovand::config

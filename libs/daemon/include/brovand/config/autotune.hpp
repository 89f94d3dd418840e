#pragma once
// [autotune]: the run-time tuning controllers — the power-target controller
// (power_target), the DPS governor (dps), the bad-chip supervisor (bad_chip) —
// and the autotune mode they pursue (mode). Distinct from [autotuner], the
// autotuner's own settings.

#include <brovand_common/decode_fwd.hpp>
#include <brovand_autotuner/bad_chip_settings.hpp>
#include <brovand_autotuner/config/autotune_mode.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <type_traits>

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

// [autotune.bad_chip]: the supervisor's own settings record. Skips keys it
// does not know, like the supervisor's other tunables.
using BadChipConfig = brovand_autotuner::bad_chip::BadChipSettings;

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
std::expected<DpsObjective, brovand_common::decode::ReadError> decode_value(
    std::type_identity<DpsObjective>, const brovand_common::decode::Context& ctx,
    const brovand_common::decode::Node& node);

// Debug forms ("PowerTargetConfig { enabled: false, ... }").
std::ostream& operator<<(std::ostream& os, DpsObjective o);
std::ostream& operator<<(std::ostream& os, const PowerTargetConfig& c);
std::ostream& operator<<(std::ostream& os, const DpsConfig& c);
std::ostream& operator<<(std::ostream& os, const AutotuneConfig& c);

}  // namespace brovand::config

// The bad-chip record's reader and debug form sit in its type's namespace, so
// that argument-dependent lookup finds them; they are defined with the other
// [autotune] readers.
namespace brovand_autotuner::bad_chip {
const brovand_common::decode::RecordSpec<BadChipSettings>& decode_spec(std::type_identity<BadChipSettings>);
std::ostream& operator<<(std::ostream& os, const BadChipSettings& c);
}  // namespace brovand_autotuner::bad_chip

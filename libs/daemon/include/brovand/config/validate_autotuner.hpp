#pragma once
// Checks on the [autotuner] section that keep the autotuner inside safe and
// meaningful bounds: frequency band, cadences, error and safety margins,
// power and hashrate steps, voltages, thermal refinement, DVFS and the
// absolute power ceiling. One step of the configuration validation, which calls
// it after the power rules and before the off-grid rules.

#include <brovand_common/error.hpp>

#include <cstdint>

namespace brovand_autotuner::config {
struct AutoTunerConfig;
}  // namespace brovand_autotuner::config

namespace brovand::config {

// Highest wattage any autotuner power setting may name.
inline constexpr std::uint32_t AUTOTUNER_ABSOLUTE_MAX_WATTS = 1800;

// Runs the checks in their fixed order; the first that fails ends the run.
// The error is one bare line, the failing check's message, with no context.
[[nodiscard]] brovand_common::Status validate_autotuner_settings(
    const brovand_autotuner::config::AutoTunerConfig& autotuner);

}  // namespace brovand::config

#pragma once
// Storing the operator's wall-meter calibration as [power.calibration] of
// the configuration file, or removing it, under the configuration-file lock.

#include <brovand_api/config/config_table.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/fs.hpp>

#include <expected>
#include <optional>
#include <string>

namespace brovand_api::rest {

// The record as a TOML table (absent optional values left out); the error is
// the reason it cannot be, "u64 value was too large" for an `updated_at_ms`
// past the largest signed 64-bit integer.
[[nodiscard]] std::expected<TomlValue, std::string> power_calibration_table(
    const brovand_autotuner::power_budget::PowerCalibration& calibration);

// With a record, replaces power.calibration whole; without one, removes it.
// Other keys of [power] stay. Always written to "/data/brovand.toml".
[[nodiscard]] std::expected<void, std::string> apply_power_calibration(
    const brovand_common::fs::Root& root, std::optional<brovand_autotuner::power_budget::PowerCalibration> calibration);

}  // namespace brovand_api::rest

#pragma once
// Which power target the miner is meant to follow right now (the home
// section in home mode, the time-of-use schedule of [autotuner.schedule], or
// the autotuner's own target) and how the measured wall power compares.

#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand_api::rest {

// What a route knows about the power target in force.
struct PowerTargetSummary {
    bool active = false;
    std::optional<std::string> source;  // "home", "schedule", "autotuner"
    std::optional<std::string> mode;
    std::optional<std::string> preset;
    std::optional<std::string> schedule_label;
    std::optional<std::uint32_t> target_watts;
    std::uint32_t current_wall_watts = 0;
    bool current_wall_watts_measured = false;
    std::optional<std::string> current_wall_watts_source_detail;
    std::optional<std::int32_t> delta_watts;
    std::optional<std::string> comparison;  // "over", "under", "near"

    friend bool operator==(const PowerTargetSummary&, const PowerTargetSummary&) = default;
};

// What the summary needs of the classified power reading.
struct WallPowerReading {
    std::uint32_t wall_watts = 0;
    bool live_power_available = false;
    // "adc_measured" and "pmbus_measured" are measurements; anything else a model.
    std::string source_detail;
};

// The summary for a configuration document (null: the file could not be
// read or parsed) at `unix_seconds` of wall time.
[[nodiscard]] PowerTargetSummary evaluate_power_target(const TomlValue* document,
                                                       brovand_api_types::OperatingMode mode,
                                                       std::int64_t unix_seconds, const WallPowerReading& reading);

// Reads "/data/brovand.toml" (else "/etc/brovand.toml") through the cache on
// every call, so a schedule edit applies at once and a file the loader
// refuses changes nothing, and evaluates it at the clock's wall time. Never
// fails.
[[nodiscard]] PowerTargetSummary active_schedule_target(const brovand_common::fs::Root& root,
                                                        DaemonConfigCache& cache,
                                                        const brovand_common::clock::Clock& clock,
                                                        brovand_api_types::OperatingMode mode,
                                                        const WallPowerReading& reading);

}  // namespace brovand_api::rest

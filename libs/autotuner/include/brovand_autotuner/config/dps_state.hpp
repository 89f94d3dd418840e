#pragma once
// The DPS governor's state file: where the governor stood (state, scaled
// power target, time in shutdown), written as a small TOML document so an
// operator or a later start can see it. Written only when a path is set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_autotuner::config {

enum class DpsState : std::uint8_t { Normal = 0, ScalingDown = 1, Shutdown = 2, ScalingUp = 3 };

// "normal", "scaling_down", "shutdown", "scaling_up".
[[nodiscard]] std::string_view dps_state_text(DpsState state) noexcept;

// What the governor task holds that its state file records.
struct DpsGovernor {
    // None: the governor writes no file.
    std::optional<std::string> state_path;
    DpsState state = DpsState::Normal;
    std::uint32_t scaled_power_target_watts = 0;
    std::uint32_t shutdown_elapsed_secs = 0;
};

// The document: version, saved_at_unix_s, state, scaled_power_target_watts,
// shutdown_elapsed_secs, one `key = value` line each.
[[nodiscard]] std::string dps_state_to_toml(const DpsGovernor& governor, std::uint64_t saved_at_unix_s);

// Replaces the state file through "<stem>.toml.tmp", flushed and renamed.
// Silent: a failure leaves the previous file and never disturbs the governor.
// `clock` gives the wall time (the system clock when null).
void save_dps_state(const brovand_common::fs::Root& root, const brovand_common::clock::Clock* clock,
                    const DpsGovernor& governor);

}  // namespace brovand_autotuner::config

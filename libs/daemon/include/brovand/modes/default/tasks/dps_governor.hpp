#pragma once
// The DPS (dynamic power scaling) governor as an observe-only shadow: every
// 30 s it decides whether the power target would be stepped down for hot
// boards, restored after a cool spell, cut or restarted, and logs that
// decision. It sends no frequency, power, fan or power-supply command.

#include <brovand/modes/default/thermal/power_sequences.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_autotuner/config/actions.hpp>
#include <brovand_autotuner/config/dps_state.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

// The thermal family the DPS governor tunes for.
enum class ThermalProfile : std::uint8_t { S9, S17Family, S19Family, S21Family };
// "S9", "S17Family", "S19Family", "S21Family".
[[nodiscard]] std::string_view debug_name(ThermalProfile profile);

struct DpsThresholds {
    float hot_c = 85.0F;
    float dangerous_c = 95.0F;
};
[[nodiscard]] DpsThresholds dps_thresholds(ThermalProfile profile);

// "Normal", "ScalingDown", "Shutdown", "ScalingUp".
[[nodiscard]] std::string_view debug_name(brovand_autotuner::config::DpsState state);

// One tick's readings.
struct DpsReading {
    brovand_common::clock::Instant now{};
    float board_c = 0.0F;
    float chip_c = 0.0F;
    std::uint8_t fan_pct = 0;
    // The autotuner's phase is "Tuned".
    bool tuner_tuned = false;
};

// The governor with its built-in settings (enabled, shutdown not allowed).
class DpsShadowGovernor {
public:
    DpsShadowGovernor(ThermalProfile profile, std::uint32_t configured_power_target_watts,
                      brovand_common::clock::Instant started);

    brovand_autotuner::config::DpsGovernorAction tick(const DpsReading& reading);

    [[nodiscard]] brovand_autotuner::config::DpsState state() const { return m_state; }
    // What the governor's state file records of it (`state_path` is left unset).
    [[nodiscard]] brovand_autotuner::config::DpsGovernor record() const {
        return {std::nullopt, m_state, m_scaled_power_target_w, m_shutdown_elapsed_s};
    }
    [[nodiscard]] std::uint64_t sustained_below_hot_minutes() const { return m_below_hot_s / 60; }
    [[nodiscard]] std::uint64_t tuner_stable_minutes() const { return m_tuner_stable_minutes; }

private:
    brovand_autotuner::config::DpsGovernorAction step_down();

    DpsThresholds m_thresholds;
    std::uint32_t m_power_target_w;
    brovand_autotuner::config::DpsState m_state = brovand_autotuner::config::DpsState::Normal;
    std::uint32_t m_scaled_power_target_w = 0;
    std::uint32_t m_shutdown_elapsed_s = 0;
    std::uint64_t m_below_hot_s = 0;
    std::optional<brovand_common::clock::Instant> m_tuner_stable_since;
    std::uint64_t m_tuner_stable_minutes = 0;
    brovand_common::clock::Instant m_last_tick;
};

struct DpsGovernorInputs {
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime;
    std::optional<brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::AutotunerStatus>> autotuner;
    std::uint16_t chip_id = 0;
    ThermalProfile thermal_profile = ThermalProfile::S19Family;
    std::uint32_t configured_power_target_watts = 0;
    // Per chain the board temperature (f32 bits) and its stamp (whole
    // seconds since `daemon_start`); the chip (die) temperature (f32 bits).
    std::vector<SharedCell32> board_temperature_cells;
    std::vector<SharedCell32> board_temperature_times;
    SharedCell32 chip_temperature;
    brovand_common::clock::Instant daemon_start{};
    // Outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
    // Where the governor's state is written while it is away from Normal;
    // none (the daemon's own setting): no file is written or removed.
    brovand_common::fs::Root root{};
    std::optional<std::string> state_path{};
};

// Logs every tick; ends on the token with a log line.
[[nodiscard]] brovand_common::runtime::Task<void> dps_governor_task(brovand_common::sync::CancellationToken shutdown,
                                                                    DpsGovernorInputs inputs);

}  // namespace brovand::daemon

#pragma once
// What the thermal task does with a protective decision (throttle, emergency
// shutdown, fan failure, restart), and the fan and frequency outputs it
// shares with a normal tick.

#include <brovand/modes/default/thermal/power_sequences.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_thermal/controller.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace brovand::daemon {

using DispatcherCommandQueue = brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>;

// The throttle takes 10 % off the nominal frequency, rounded down.
inline constexpr std::uint32_t THROTTLE_REDUCTION_PCT = 10;
[[nodiscard]] std::uint16_t throttled_frequency_mhz(std::uint16_t nominal_mhz);

// SetFrequencyLimit for `chain_id` without acknowledgement, never waiting;
// false when the queue is full, closed or absent (`error` then names why).
bool send_frequency_limit(const std::optional<DispatcherCommandQueue>& commands, std::uint8_t chain_id,
                          std::optional<std::uint16_t> max_freq_mhz,
                          brovand_api_types::dispatcher::FrequencyLimitSource source, std::string* error = nullptr);
// The same limit for every chain id, failures dropped.
void send_frequency_limit_all(const std::optional<DispatcherCommandQueue>& commands,
                              const std::vector<std::uint8_t>& chain_ids, std::optional<std::uint16_t> max_freq_mhz,
                              brovand_api_types::dispatcher::FrequencyLimitSource source);

// Unless `immersion`, the fans to `fan_command`; then the per-fan list read
// back and FanState (duty, `fan_rpm`, list) published.
void apply_fan_command(const ThermalActuators& a, std::uint8_t fan_command, std::uint32_t fan_rpm, bool immersion);

// The tick's values a protective action starts from.
struct TickFacts {
    brovand_thermal::ThermalDecision decision;
    float die_temp_c = 45.0F;
    float control_temp_c = 45.0F;
    std::uint32_t fan_rpm = 0;
    bool immersion = false;
    std::uint16_t nominal_mhz = 0;
    // Why an EmergencyShutdown stops the boards; empty: a dangerous
    // temperature.
    std::string stop_reason{};
    // What an emergency's alert tells (emergency_reading).
    alert::EmergencyShutdown emergency{};
};

// The reading an emergency stands on: the hottest temperature the controller
// was given (`input`), and the chain with the hottest reading (`board` by
// chain index; a chain without one reads `counted_die`, the die's reading
// when `input` holds it), by its id.
[[nodiscard]] alert::EmergencyShutdown emergency_reading(const std::vector<float>& input,
                                                         const std::vector<std::optional<float>>& board,
                                                         std::optional<float> counted_die,
                                                         const std::vector<std::uint8_t>& chain_ids);

enum class ActionOutcome : std::uint8_t { Continue, EndTask };

// Throttle, EmergencyShutdown, FanFailure or Restart (a Normal decision is
// the tick's own business and does nothing here).
[[nodiscard]] brovand_common::runtime::Task<ActionOutcome> act_on_decision(
    SharedActuators a, TickFacts facts, std::optional<DispatcherCommandQueue> commands);

// Curtailment for a tick whose sleep state is not Active. True when a wake
// completed on this tick (the caller re-arms its controller).
[[nodiscard]] brovand_common::runtime::Task<bool> run_curtailment_tick(SharedActuators a,
                                                                      brovand_thermal::SleepState state,
                                                                      std::uint8_t sleep_fan_duty);

}  // namespace brovand::daemon

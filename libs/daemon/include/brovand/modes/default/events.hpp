#pragma once
// Structured log events shared by the thermal supervisor, the runtime-health
// task, the default run and the graceful shutdown. Each event has one routine
// here so every path that emits it writes the same words, level and fields;
// the caller passes the values. Target: "brovand::daemon".
//
// Every routine checks the event's level against the installed subscriber
// before it formats anything: a filtered event costs no formatting.
//
// Field conventions: controller addresses (`addr`, `pic_addr`) as "0x" and two
// upper-case hex digits ("0x0A"); `chain_id` the chain index; temperatures in
// °C, voltages in mV, rates in GH/s. The temperatures of the "one decimal"
// events are written with exactly one decimal (45 as "45.0").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon::events {

inline constexpr std::string_view TARGET = "brovand::daemon";

// ---- thermal supervisor ------------------------------------------------------

// The SoC die-temperature read failed; `consecutive` failed reads in a row.
void xadc_temp_read_failed(std::string_view error, std::uint32_t consecutive);
// Curtailment sleep on a board without voltage controllers could not switch
// the supply off.
void curtailment_sleep_nopic_psu_disable_failed(std::string_view error);
// The voltage-disable request of curtailment sleep got a reply of the wrong
// kind (`reply`: its debug form).
void curtailment_sleep_unexpected_voltage_reply(std::uint8_t pic_addr, std::string_view reply);
void curtailment_sleep_voltage_channel_unavailable();
void curtailment_wake_nopic_psu_enable_failed(std::string_view error);
void curtailment_wake_unexpected_voltage_reply(std::uint8_t pic_addr, std::string_view reply);
void curtailment_wake_voltage_channel_unavailable();
// A control tick that uses the board sensors: the hottest board temperature
// and the die temperature (one decimal each).
void thermal_control_board_temp(double die_temp, double max_board_temp);
// The die temperature joined the board sensors in the thermal input.
void xadc_die_temp_appended(double die_temp_c);
// skip_board_temp: the die temperature alone drives thermal control (one
// decimal).
void skip_board_temp_using_die_temp(double die_temp_c);
// No board sensor answered; the die temperature stands in (one decimal).
void board_temp_fallback_to_die_temp(double die_temp_c);
void xadc_blind_escalating(std::uint32_t consecutive);
void board_temp_blind_escalating(std::uint32_t consecutive);
// No board sensor answered on a unit that has them: the fans go to `pwm`
// (the highest allowed) while blind; the die temperature does not stand in.
void board_temp_blind_fans_max(std::uint8_t pwm);
// The board sensors stayed silent for `consecutive` ticks: emergency stop.
void board_temp_silent_escalating(std::uint32_t consecutive);
// The supervisor stepped the active profile: `direction` "down" or "up";
// `ceiling_mhz` the new frequency ceiling, none when it was cleared.
void atm_profile_step(std::string_view direction, std::optional<std::uint16_t> ceiling_mhz,
                      std::uint16_t nominal_mhz, std::uint16_t step_mhz);
void night_mode_fan_cap(std::uint8_t pwm_before, std::uint8_t night_max);
void night_mode_frequency_cap(std::uint16_t night_max_freq);
void thermal_throttle(float temp_c, std::uint8_t fan_pwm, std::uint32_t freq_reduction_pct, std::uint32_t fan_rpm);
void emergency_thermal_shutdown(float temp_c);
void thermal_emergency_nopic_psu_disabled();
void thermal_emergency_nopic_psu_disable_failed(std::string_view error);
void thermal_emergency_unexpected_disable_reply(std::uint8_t addr, std::string_view reply);
void fan_failure_detected();
void fans_stopped_at_zero_duty();
void fan_failure_nopic_psu_disabled();
void fan_failure_nopic_psu_disable_failed(std::string_view error);
void fan_failure_unexpected_disable_reply(std::uint8_t addr, std::string_view reply);
void thermal_restart(std::uint16_t restart_voltage_mv);
void thermal_restart_nopic_needs_daemon_restart();
void thermal_restart_controller_reenabled(std::uint8_t addr, std::uint16_t actual_mv);
void thermal_restart_unexpected_apply_reply(std::uint8_t addr, std::string_view reply);

// ---- runtime health ------------------------------------------------------------

void recovery_restart_scheduled(std::uint32_t attempt, std::string_view reason, double observed_ghs,
                                double floor_ghs);
void recovery_budget_not_persisted();

// ---- daemon run --------------------------------------------------------------------

void history_persist_failed(std::string_view error, std::string_view path);

// ---- graceful shutdown -------------------------------------------------------------

void shutdown_chain_voltage_disabled(std::uint8_t chain_id);
void shutdown_voltage_disable_failed(std::uint8_t chain_id, std::uint8_t pic_addr, std::string_view error);
void shutdown_voltage_reply_dropped(std::uint8_t chain_id, std::uint8_t pic_addr);
void shutdown_voltage_disable_timed_out(std::uint8_t chain_id, std::uint8_t pic_addr);
void shutdown_fans_idle(std::uint8_t idle_pwm);
void shutdown_fans_kept(std::uint8_t duty);
void shutdown_watchdog_disarmed();
void shutdown_chains_unconfirmed();
void shutdown_all_powered_down();

}  // namespace brovand::daemon::events

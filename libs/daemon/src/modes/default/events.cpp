#include <brovand/modes/default/events.hpp>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

namespace brovand::daemon::events {

namespace {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using brovand_common::hex2;

blog::Field addr_field(std::string_view name, std::uint8_t addr) { return blog::display(name, hex2(addr)); }

std::string one_decimal(double value) { return text::fixed_f64(value, 1); }

}  // namespace

// ---- thermal supervisor ------------------------------------------------------

void xadc_temp_read_failed(std::string_view error, std::uint32_t consecutive) {
    BROVAND_ERROR(TARGET,
                  "XADC temp read FAILED — keeping fan command within the home safety cap while board-temp "
                  "supervision continues",
                  blog::display("error", error), blog::field("consecutive", consecutive));
}

void curtailment_sleep_nopic_psu_disable_failed(std::string_view error) {
    BROVAND_ERROR(TARGET, "Curtailment sleep: failed to disable NoPic PSU", blog::display("error", error));
}

void curtailment_sleep_unexpected_voltage_reply(std::uint8_t pic_addr, std::string_view reply) {
    BROVAND_WARN(TARGET, "Curtailment sleep: unexpected voltage reply", addr_field("pic_addr", pic_addr),
                 blog::display("reply", reply));
}

void curtailment_sleep_voltage_channel_unavailable() {
    BROVAND_WARN(TARGET, "Curtailment sleep: runtime voltage channel unavailable");
}

void curtailment_wake_nopic_psu_enable_failed(std::string_view error) {
    BROVAND_ERROR(TARGET, "Curtailment wake: failed to enable NoPic PSU", blog::display("error", error));
}

void curtailment_wake_unexpected_voltage_reply(std::uint8_t pic_addr, std::string_view reply) {
    BROVAND_WARN(TARGET, "Curtailment wake: unexpected voltage reply", addr_field("pic_addr", pic_addr),
                 blog::display("reply", reply));
}

void curtailment_wake_voltage_channel_unavailable() {
    BROVAND_WARN(TARGET, "Curtailment wake: runtime voltage channel unavailable");
}

void thermal_control_board_temp(double die_temp, double max_board_temp) {
    BROVAND_DEBUG(TARGET, "Thermal control using board temp {}C (die temp {}C)", one_decimal(max_board_temp),
                  one_decimal(die_temp), blog::display("die_temp", one_decimal(die_temp)),
                  blog::display("max_board_temp", one_decimal(max_board_temp)));
}

void xadc_die_temp_appended(double die_temp_c) {
    BROVAND_DEBUG(TARGET, "SAF-2: appended XADC die temp to thermal input for board-sensor cross-check",
                  blog::field("die_temp_c", die_temp_c));
}

void skip_board_temp_using_die_temp(double die_temp_c) {
    BROVAND_DEBUG(TARGET, "skip_board_temp: using XADC die temp {}C for thermal control", one_decimal(die_temp_c),
                  blog::display("die_temp_c", one_decimal(die_temp_c)));
}

void board_temp_fallback_to_die_temp(double die_temp_c) {
    BROVAND_DEBUG(TARGET, "Board temp sensors returned no data — using XADC die temp {}C as fallback",
                  one_decimal(die_temp_c), blog::display("die_temp_c", one_decimal(die_temp_c)));
}

void xadc_blind_escalating(std::uint32_t consecutive) {
    BROVAND_ERROR(TARGET,
                  "THERMAL-7: XADC blind for {} consecutive ticks with no board-temp fallback — no thermal proof; "
                  "escalating to fail-closed EmergencyShutdown",
                  consecutive, blog::field("consecutive", consecutive));
}

void board_temp_blind_escalating(std::uint32_t consecutive) {
    BROVAND_ERROR(TARGET,
                  "THERMAL-8: non-XADC board-temp pipeline blind for {} consecutive ticks with no die-temp readback "
                  "(45.0C is a fallback, not a measurement) — no thermal proof; escalating to fail-closed "
                  "EmergencyShutdown",
                  consecutive, blog::field("consecutive", consecutive));
}

void board_temp_blind_fans_max(std::uint8_t pwm) {
    BROVAND_WARN(TARGET, "No hash-board temperature — fans to the highest allowed duty while blind",
                 blog::field("fan_pwm", pwm));
}

void board_temp_silent_escalating(std::uint32_t consecutive) {
    BROVAND_ERROR(TARGET,
                  "No hash-board temperature for {} consecutive ticks — the control board's die temperature is no "
                  "hash-board reading; no thermal proof, emergency shutdown with no automatic restart",
                  consecutive, blog::field("consecutive", consecutive));
}

void atm_profile_step(std::string_view direction, std::optional<std::uint16_t> ceiling_mhz,
                      std::uint16_t nominal_mhz, std::uint16_t step_mhz) {
    if (!blog::enabled(blog::Level::Info, TARGET)) return;
    const std::string ceiling =
        ceiling_mhz ? fmt::format("{} MHz", *ceiling_mhz) : std::string("cleared (at nominal max)");
    BROVAND_INFO(TARGET, "ATM profile-step: thermal supervisor stepped the active profile {} (AtmStep freq ceiling = {})",
                 direction, ceiling, blog::display("direction", direction), blog::debug("ceiling_mhz", ceiling_mhz),
                 blog::field("nominal_mhz", nominal_mhz), blog::field("step_mhz", step_mhz));
}

void night_mode_fan_cap(std::uint8_t pwm_before, std::uint8_t night_max) {
    BROVAND_DEBUG(TARGET, "Night mode: capping fan PWM {} -> {}", pwm_before, night_max,
                  blog::field("pwm_before", pwm_before), blog::field("night_max", night_max));
}

void night_mode_frequency_cap(std::uint16_t night_max_freq) {
    BROVAND_DEBUG(TARGET, "Night mode: frequency capped to {} MHz", night_max_freq,
                  blog::field("night_max_freq", night_max_freq));
}

void thermal_throttle(float temp_c, std::uint8_t fan_pwm, std::uint32_t freq_reduction_pct, std::uint32_t fan_rpm) {
    BROVAND_WARN(TARGET,
                 "THERMAL THROTTLE — chips are running hot! Fans maxed out, reducing frequency by {}% to cool down. "
                 "This is normal under heavy load or high ambient temps.",
                 freq_reduction_pct, blog::field("temp_c", temp_c), blog::field("fan_pwm", fan_pwm),
                 blog::field("freq_reduction_pct", freq_reduction_pct), blog::field("fan_rpm", fan_rpm));
}

void emergency_thermal_shutdown(float temp_c) {
    BROVAND_ERROR(TARGET,
                  "EMERGENCY THERMAL SHUTDOWN — disabling all hash boards. The miner will cool down and attempt to "
                  "restart.",
                  blog::field("temp_c", temp_c));
}

void thermal_emergency_nopic_psu_disabled() { BROVAND_WARN(TARGET, "Thermal emergency: NoPic PSU disabled"); }

void thermal_emergency_nopic_psu_disable_failed(std::string_view error) {
    BROVAND_ERROR(TARGET, "Thermal emergency: failed to disable NoPic PSU", blog::display("error", error));
}

void thermal_emergency_unexpected_disable_reply(std::uint8_t addr, std::string_view reply) {
    BROVAND_ERROR(TARGET, "Thermal emergency: unexpected voltage-disable reply", addr_field("addr", addr),
                  blog::display("reply", reply));
}

void fan_failure_detected() {
    BROVAND_ERROR(TARGET,
                  "FAN FAILURE DETECTED — fan RPM reads zero but PWM is set! Shutting down hash boards. Check: fan "
                  "connector, fan power, fan blades obstructed.");
}

void fans_stopped_at_zero_duty() {
    BROVAND_ERROR(TARGET,
                  "FANS STOPPED — the fan controller holds a 0 % duty the thermal loop did not set and the fans read "
                  "zero RPM! Shutting down hash boards. Check: remote fan commands (MQTT fan_pwm/set, gRPC SetFanMode, "
                  "the fan routes) that hold the fans at 0 %.");
}

void fan_failure_nopic_psu_disabled() { BROVAND_WARN(TARGET, "Fan failure: NoPic PSU disabled"); }

void fan_failure_nopic_psu_disable_failed(std::string_view error) {
    BROVAND_ERROR(TARGET, "Fan failure: failed to disable NoPic PSU", blog::display("error", error));
}

void fan_failure_unexpected_disable_reply(std::uint8_t addr, std::string_view reply) {
    BROVAND_ERROR(TARGET, "Fan failure: unexpected voltage-disable reply", addr_field("addr", addr),
                  blog::display("reply", reply));
}

void thermal_restart(std::uint16_t restart_voltage_mv) {
    BROVAND_INFO(TARGET,
                 "Thermal: Temperature cooled to safe levels — restarting mining. Re-enabling voltage to the "
                 "platform-safe restart target.",
                 blog::field("restart_voltage_mv", restart_voltage_mv));
}

void thermal_restart_nopic_needs_daemon_restart() {
    BROVAND_WARN(TARGET, "Thermal restart: NoPic platforms require a full daemon restart to replay cold boot init");
}

void thermal_restart_controller_reenabled(std::uint8_t addr, std::uint16_t actual_mv) {
    BROVAND_INFO(TARGET, "Thermal restart: controller re-enabled at safe restart voltage", addr_field("addr", addr),
                 blog::field("actual_mv", actual_mv));
}

void thermal_restart_unexpected_apply_reply(std::uint8_t addr, std::string_view reply) {
    BROVAND_ERROR(TARGET, "Thermal restart: unexpected voltage-apply reply", addr_field("addr", addr),
                  blog::display("reply", reply));
}

// ---- runtime health ------------------------------------------------------------

void recovery_restart_scheduled(std::uint32_t attempt, std::string_view reason, double observed_ghs,
                                double floor_ghs) {
    BROVAND_WARN(TARGET, "PH-3 auto-recovery: scheduling graceful daemon restart", blog::field("attempt", attempt),
                 blog::text("reason", reason), blog::field("observed_ghs", observed_ghs),
                 blog::field("floor_ghs", floor_ghs));
}

void recovery_budget_not_persisted() {
    BROVAND_ERROR(TARGET, "PH-3 auto-recovery: could not persist ladder budget — NOT restarting (fail-closed)");
}

// ---- daemon run --------------------------------------------------------------------

void history_persist_failed(std::string_view error, std::string_view path) {
    BROVAND_WARN(TARGET, "Failed to persist history to disk", blog::display("error", error),
                 blog::display("path", path));
}

// ---- graceful shutdown -------------------------------------------------------------

void shutdown_chain_voltage_disabled(std::uint8_t chain_id) {
    BROVAND_INFO(TARGET, "Chain {} voltage DISABLED — ASIC chips powered down", chain_id,
                 blog::field("chain_id", chain_id));
}

void shutdown_voltage_disable_failed(std::uint8_t chain_id, std::uint8_t pic_addr, std::string_view error) {
    BROVAND_WARN(TARGET, "Shutdown voltage disable failed on runtime I2C thread — watchdog remains the safety net",
                 blog::field("chain_id", chain_id), addr_field("pic_addr", pic_addr), blog::display("error", error));
}

void shutdown_voltage_reply_dropped(std::uint8_t chain_id, std::uint8_t pic_addr) {
    BROVAND_WARN(TARGET, "Shutdown voltage disable reply channel dropped — watchdog remains the safety net",
                 blog::field("chain_id", chain_id), addr_field("pic_addr", pic_addr));
}

void shutdown_voltage_disable_timed_out(std::uint8_t chain_id, std::uint8_t pic_addr) {
    BROVAND_WARN(TARGET, "Timed out waiting for shutdown voltage disable — watchdog remains the safety net",
                 blog::field("chain_id", chain_id), addr_field("pic_addr", pic_addr));
}

void shutdown_fans_idle(std::uint8_t idle_pwm) {
    BROVAND_INFO(TARGET, "Step 9: Fans commanded back to home idle PWM {}; cool-down complete", idle_pwm);
}

void shutdown_fans_kept(std::uint8_t duty) {
    BROVAND_WARN(TARGET,
                 "Step 9: Fans kept at the cool-down PWM {} — not every chain was confirmed de-energized; cool-down "
                 "complete",
                 duty);
}

void shutdown_watchdog_disarmed() {
    BROVAND_INFO(TARGET, "Step 10: Watchdog disarmed (magic close) — SoC will NOT auto-reboot");
}

void shutdown_chains_unconfirmed() {
    BROVAND_WARN(TARGET,
                 "Shutdown finished but one or more chains were NOT confirmed de-energized by software — the "
                 "PIC/dsPIC hardware watchdog (~5-64 s) is now the only thing cutting voltage. Do NOT warm-restart "
                 "until power is confirmed off (wait out the watchdog or AC-cycle).");
}

void shutdown_all_powered_down() {
    BROVAND_INFO(TARGET,
                 "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart.");
}

}  // namespace brovand::daemon::events

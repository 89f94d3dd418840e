/*
 * Reports what the BeagleBone mode does, step by step, from the entry gate through bring-up and
 * mining to the teardown. The event routines return nothing, so reporting a failure neither
 * handles it nor changes the caller's path. Byte views, strings, probe lists and errors are
 * borrowed from the caller and have to stay alive until the call returns. Events with many values
 * take a struct that the caller fills first, while the rest take plain arguments whose order
 * matters because neighbours often share a type. Inside this namespace Bytes is a view and hides
 * the owning vector of the same name that the dsPIC header puts in the enclosing namespace.
 */
#pragma once
// Every log event of the BeagleBone mode, one routine per event, grouped by
// the step that emits it. Each routine checks its level first: nothing is
// formatted (hex previews, lists, probe texts) for an event that no output
// takes, so callers pass raw values and may call these from tight loops.

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/topology.hpp>

#include <brovand_common/error.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_asic::bm1362 {
// An incomplete type is enough here because mining_loop_alive takes the transport by const
// reference. Code that reads its members needs the full definition.
class Bm1362UartTransport;
}
namespace brovand_hal::platform::beaglebone {
// Named as a struct without its definition, since board_topology_loaded only binds a reference to
// it.
struct BoardTargets;
}

namespace brovand::am3_bb_mining::events {

// A literal that repeats the enclosing namespace's name without being derived from it. Renaming
// the namespace leaves this text as it is, and editing it changes what a filter matching on the
// text would find.
inline constexpr std::string_view TARGET = "brovand::am3_bb_mining";

// An error of either kind the mode meets, rendered only when its event is
// written.
class ErrorRef {
public:
    // Keeps the address and copies nothing. A temporary error passed straight into an event call
    // lives until that full expression ends, but an ErrorRef variable built from a temporary
    // dangles on the next statement.
    ErrorRef(const brovand_common::Error& e) : m_error(&e) {}       // NOLINT: implicit by design
    // Sets the other pointer and leaves m_error null. With two implicit constructors, one event
    // signature accepts either kind of error without a cast or an overload.
    ErrorRef(const brovand_hal::HalError& e) : m_hal(&e) {}         // NOLINT: implicit by design
    // Builds a new string from whichever error was bound, so the error must still be alive at this
    // point, not merely when the ErrorRef was made.
    [[nodiscard]] std::string text() const;

private:
    // One of the two pointers is set after construction and the other stays null, because there is
    // no default constructor. Copying an ErrorRef copies the pointers, so a copy extends no
    // lifetime.
    const brovand_common::Error* m_error = nullptr;
    const brovand_hal::HalError* m_hal = nullptr;
};

using Bytes = std::span<const std::uint8_t>;
using Probes = std::span<const brovand_silicon_profiles::energize_gate::EnergizeProbe>;

// ============================================================================
// Bring-up and transport
// ============================================================================

// ---- mode entry, in the daemon's mode dispatch ------------------------------
void entering_mode();
// Both conditions are passed, so the log can tell mining switched off from a missing pool, or show
// that both held it back.
void mining_gate_closed(bool mining_enabled, bool pool_configured);

// ---- board topology, chip settings and quiet fan guard ----------------------
void board_topology_loaded(std::string_view board_target, const brovand_hal::platform::beaglebone::BoardTargets& t,
                           const std::vector<ChainUartSpec>& chains, std::string_view voltage_controller);
void chip_count_configured(std::uint32_t expected_chips_per_chain, std::uint16_t configured_freq_mhz,
                           std::uint16_t target_freq_mhz);
// The configured value comes first and the clamped one second. Both are 16-bit integers, so
// swapped arguments would compile and the log would show the clamp backwards.
void frequency_clamped(std::uint16_t configured_freq_mhz, std::uint16_t clamped_freq_mhz);
// An rpm of 0 is ambiguous by itself: tach_available separates a fan that was measured as standing
// still from one that has no measurement.
void quiet_fan_guard_armed(std::uint8_t safe_pwm, std::uint32_t rpm, bool tach_available, std::uint8_t fan_count);
void fan_guard_pwm_unavailable(ErrorRef error, std::uint8_t safe_pwm);

// ---- cold boot and power supply -------------------------------------------
void shutdown_before_cold_boot();
void cold_boot_skips_temporary_uarts(std::size_t chains);
void temporary_devmem_uart_override();
void temporary_cold_boot_uart_opened(std::string_view device, std::uint32_t baud);
void apw_tunnel_constructed(std::uint8_t psu_bus, std::uint8_t psu_addr);
// The rail is in volts here, while the dsPIC and APW events take whole millivolts: 14.0 in this
// call corresponds to 14000 there. An absent efficiency is different from an efficiency of 0.
void psu_override_informational(std::string_view model, double rail_v, std::optional<double> efficiency);
void cold_boot_starting();
void cold_boot_returned_ok();
void cold_boot_complete();
void shutdown_after_cold_boot();

// ---- hash-board energize gate ---------------------------------------------
void energize_gate_probes(bool strict, bool accept_degraded, Probes probes);
// The chain count is a separate argument, and nothing in the signature ties it to bindings.size(),
// so the caller has to keep the two consistent.
void energize_gate_accepted(std::size_t chains, Probes bindings);
// The three refusal events take the same single text, so the choice of routine is what records the
// outcome. The reasons arrive already joined, which means the caller pays for building that text
// before any level check can skip it.
void energize_refused_telemetry_only(std::string_view reasons);
void energize_refused_proceeding(std::string_view reasons);
void energize_refused(std::string_view reasons);

// ---- dsPIC service, controller bring-up and thermal preflight ----------------
void voltage_outside_dac_range(std::uint16_t config_mv, std::uint16_t fallback_mv, std::uint16_t min_mv,
                               std::uint16_t max_mv);
void skip_dspic_init_override();
void dspic_service_started(std::uint8_t bus, Bytes denylist);
void dspic_early_enable_override(std::uint16_t target_voltage_mv);
void luxos_dspic_sequence_active(std::uint16_t open_core_mv, std::uint16_t steady_mv);
// Positions in this list are not chain numbers. The bring-up leaves failed controllers out, so if
// 0x20 fails and the next two succeed the list is 21 22, and its first entry is chain 1 (0x21 -
// 0x20).
void dspic_controllers_initialized(Bytes active_dspic_addrs);
void skip_dspic_heartbeat_override();
void dspic_heartbeat_started(std::uint64_t interval_ms);
void skip_thermal_preflight_override();
void shutdown_after_dspic_init();

// ---- link settings ----------------------------------------------------------
void mining_baud_override(std::uint32_t default_baud, std::uint32_t override_baud);
void fast_uart_value_override(std::uint32_t default_fast_uart, std::uint32_t override_fast_uart);
// Takes the setting's raw text because a value that failed to parse has no number to show, and the
// name because several settings can share this event.
void invalid_integer_override(std::string_view env, std::string_view value);
void fast_uart_enable_override();
void defaulting_to_115200_mining();
void skipping_fast_uart_write();

// ---- chain UARTs and chip initialisation totals -------------------------------
void devmem_chain_uart_override(std::string_view device);
void mining_chain_uart_opened(std::size_t chain, std::string_view device, std::uint32_t baud, std::string_view backend);
// The two byte counts belong to the address query before the baud switch and the one after it.
// rx_proven is a verdict passed in by the caller, not something this signature derives from the
// counts.
void chip_init_complete(std::size_t chain, std::uint32_t chips, std::uint64_t initial_get_address_rx_bytes,
                        std::uint64_t fast_get_address_rx_bytes, bool rx_proven);
// Takes spans of byte counts where chip_init_complete takes one pair for one chain. The two spans
// have the same type, initial first and fast second, and no_rx_mining_override expects them in the
// same order.
void enumeration_complete(std::size_t chains, std::uint32_t total_chips, std::size_t rx_proven_chains,
                          std::span<const std::uint64_t> initial_rx_bytes, std::span<const std::uint64_t> fast_rx_bytes);
void no_rx_mining_override(std::span<const std::uint64_t> initial_rx_bytes, std::span<const std::uint64_t> fast_rx_bytes);

// ---- rail stages, transport hand-off and run ----------------------------------
void open_core_stage_starting(Bytes active_dspic_addrs, std::uint16_t open_core_mv, std::uint64_t open_core_hold_ms,
                              std::uint16_t steady_mv);
void rail_sequence_complete(std::uint16_t steady_mv);
// The interval is in microseconds, unlike the settle, hold and heartbeat times in this header,
// which are in milliseconds: 5000 here is 5 ms.
void mining_transport_ready(std::size_t chains, std::uint64_t dispatch_interval_us);
void apw_steady_drop_failed(std::uint16_t target_mv, ErrorRef error);
// Separate from apw_steady_drop_failed so that a failed readback is not mistaken for a failed
// drop. steady_mv is the voltage asked for, and no measured value is available to report with it.
void apw_steady_drop_readback_failed(std::uint16_t steady_mv, ErrorRef error);
void stub_loop_selected();
void mining_mode_stopped_cleanly();

// ---- chain UART transport -------------------------------------------------------
void kernel_uart_read_failed(ErrorRef error);
void kernel_uart_flush_failed(ErrorRef error);
void tx_drain_failed_before_rx_cleanup(std::size_t chain, std::string_view stage, ErrorRef error);
// `received`: the first received bytes (only 96 are shown).
void residual_rx_drained(std::size_t chain, std::string_view stage, std::uint64_t drained_rx_bytes, Bytes received);
// The counterpart of residual_rx_drained for a drain that found nothing. Passing the same stage
// text to both, and to the TX drain failure, lets the lines of one cleanup be matched.
void no_residual_rx(std::size_t chain, std::string_view stage);

// ============================================================================
// Chain initialisation, dsPIC controllers, heartbeat and safety guard
// ============================================================================

// ---- chain initialisation, per chain ---------------------------------------------
void legacy_amlogic_values_override();
// Four neighbouring 32-bit register values follow the flag: broadcast before per-chip, then
// pre-baud before post-fast. The compiler cannot catch a swap, and the log would then blame the
// wrong register.
void init_values_selected(std::size_t chain, std::string_view init_plan, bool legacy_init_order,
                          std::uint32_t init_control_bcast, std::uint32_t init_control_per_chip,
                          std::uint32_t misc_pre_baud, std::uint32_t misc_post_fast);
// `received`: the whole read window; the counts come from its length.
void get_address_response(std::size_t chain, std::string_view backend, Bytes received, std::uint32_t assigned_chips,
                          std::uint32_t addr_interval);
void legacy_init_order_active(std::size_t chain);
void per_chip_init_starting(std::size_t chain, std::uint32_t chips, std::uint32_t addr_interval, std::string_view stage);
void per_chip_uart_relay_applied(std::size_t chain, std::uint8_t chip_addr, std::string_view stage,
                                 std::uint32_t reg_0x2c, std::uint32_t reg_0x34);
void per_chip_init_complete(std::size_t chain, std::uint32_t chips, std::string_view stage);
void pll0_divider_override(std::size_t chain);
// pll_step and pll_steps are the position and the total, in that order. actual_mhz is passed apart
// from the ramp's target because an intermediate step has a frequency of its own.
void legacy_pll_step_applied(std::size_t chain, std::size_t pll_step, std::size_t pll_steps, std::uint16_t actual_mhz,
                             std::uint32_t pll_param);
// Target and final frequency are both reported, so a ramp that settled beside its target shows up
// as a difference instead of being hidden behind one number.
void legacy_pll_ramp_applied(std::size_t chain, std::uint16_t target_freq_mhz, std::uint16_t final_freq_mhz,
                             std::size_t pll_steps);
void skip_uart_relay_override(std::size_t chain, std::string_view stage);
// Has no chip address, unlike per_chip_uart_relay_applied, because a broadcast has no single
// addressee. The two register values keep the same order in both events.
void uart_relay_broadcasts_applied(std::size_t chain, std::string_view stage, std::uint32_t reg_0x2c,
                                   std::uint32_t reg_0x34);
void skipping_fast_uart_switch(std::size_t chain);
void misc_ctrl_triple_write_done(std::size_t chain, std::uint32_t misc_post_fast);
void misc_ctrl_triple_write_skipped(std::size_t chain);
// Three 32-bit values of different kinds stand side by side here: a baud rate, a time in
// milliseconds and a register value.
void host_uart_at_mining_baud(std::size_t chain, std::uint32_t mining_baud, std::uint32_t fast_uart_settle_ms,
                              std::uint32_t fast_uart);
void skip_fast_relay_override(std::size_t chain);
void fast_relay_tx_drain_failed(std::size_t chain, ErrorRef error);
// `received`: the whole read window (at least one byte).
void fast_get_address_response(std::size_t chain, std::string_view backend, std::uint32_t mining_baud,
                               std::uint32_t fast_uart, std::uint32_t fast_getaddr_delay_ms,
                               std::uint32_t fast_getaddr_read_ms, Bytes received);
// Used when the read window stayed empty, since fast_get_address_response requires at least one
// byte. The other arguments are the same, so the timing and baud that produced the silence can be
// compared with those that gave an answer.
void fast_get_address_silent(std::size_t chain, std::string_view backend, std::uint32_t mining_baud,
                             std::uint32_t fast_uart, std::uint32_t fast_getaddr_delay_ms,
                             std::uint32_t fast_getaddr_read_ms);
// Same arguments as legacy_pll_step_applied. The routine called is what tells the two
// initialisation orders apart in the log.
void canonical_pll_step_applied(std::size_t chain, std::size_t pll_step, std::size_t pll_steps,
                                std::uint16_t actual_mhz, std::uint32_t pll_param);
void canonical_pll_ramp_applied(std::size_t chain, std::uint16_t target_freq_mhz, std::uint16_t final_freq_mhz,
                                std::size_t pll_steps);
void chip_side_init_done(std::size_t chain, std::uint32_t n_assign, bool legacy_init_order);

// ---- dsPIC exchanges, LM75 reads and the thermal supervisor -----------------------
void dspic_short_reply(std::size_t chain, std::uint8_t addr, std::string_view command,
                       std::uint32_t expected_read_bytes, std::size_t actual_read_bytes, Bytes reply);
// The exchange itself failed, so there is an error and no reply to show. read_lm75_bridge counts
// this, like an invalid reply, as a missing sample and goes on to the next sensor.
void lm75_bridge_read_failed(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                             ErrorRef error);
// A reply arrived but gave no temperature. By the parser's rules that covers fewer than 7 bytes, a
// wrong header or checksum, or a value such as 126 C outside -20..125 C, so the raw bytes are
// needed to see which.
void lm75_bridge_reply_invalid(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                               Bytes reply);
// Shares its name with the reply parser in the enclosing namespace but returns nothing.
// Unqualified use inside events finds this routine, so the parser has to be named through its own
// namespace there.
void lm75_bridge_temperature(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                             float temp_c, Bytes reply);
// Reports a poll without a sample that the last good one stands in for. There are two separate
// limits, on misses in a row and on the age of the last good sample, and both come at the end,
// away from the values they bound.
void runtime_lm75_poll_bridged(std::uint32_t consecutive_misses, std::uint64_t last_good_age_ms,
                               std::uint32_t last_good_samples, float last_good_max_temp_c,
                               std::uint32_t max_consecutive_misses, std::uint64_t max_stale_ms);
void hashboard_temperature_hot(std::uint32_t samples, float max_temp_c, float hot_temp_c, float dangerous_temp_c,
                               std::string_view stage);
// An Lm75Reading without samples carries a max_temp_c of -inf, which compares below any finite
// limit. Check that samples is above 0 before treating a reading as normal, or missing sensors
// would be reported as a cool board.
void thermal_sample_ok(std::uint32_t samples, float max_temp_c, float hot_temp_c, float dangerous_temp_c,
                       std::string_view stage);
// The frame is the one that was held back. dspic_set_voltage returns empty bytes in this case, so
// the event preserves what would have been sent: 14000 mV gives (14000 - 11940) * 11 / 3200 =
// 7.08, step 7, and the frame 55 AA 04 10 07 1B.
void skip_set_voltage_override(std::size_t chain, std::uint8_t addr, std::uint16_t voltage_mv, std::string_view stage,
                               Bytes frame);
// One controller's pass through stage_dspic_rails, collected so that it becomes a single event.
// The byte fields are views, so the replies they point at must be kept in variables that outlive
// the logging call; a view of a temporary result would dangle.
struct RailStage {
    std::size_t chain = 0;
    std::uint8_t addr = 0;
    std::string_view stage;
    std::uint16_t voltage_mv = 0;
    bool enable = false;
    // Empty when the set command was suppressed, so voltage_mv alone does not prove that the
    // voltage was sent.
    Bytes set_frame;
    // Left empty when enable is false. When the command was sent, an accepted acknowledgement is
    // 15 00 or 15 01; other replies are errors that end the stage.
    Bytes enable_ack;
    // The three readings are raw reply bytes, not millivolts. They bracket the set and the enable,
    // so comparing neighbouring ones shows which of the two steps moved the rail.
    Bytes voltage_before;
    Bytes voltage_after_set;
    // Read last: 70 ms after the enable, or directly after the second reading when the stage does
    // not enable.
    Bytes voltage_after;
};
void dspic_rail_stage_complete(const RailStage& s);
void dspic_init_starting(std::size_t chain, std::uint8_t addr);
void dspic_reset_echo_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply);
void dspic_jump_echo_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply);
// Kept apart from dspic_firmware_not_traced because a reply this short yields no firmware byte.
// That event receives the extracted number as well as the bytes it came from.
void dspic_version_reply_too_short(std::size_t chain, std::uint8_t addr, Bytes reply);
void dspic_firmware_not_traced(std::size_t chain, std::uint8_t addr, std::uint8_t firmware, Bytes reply);
void dspic_disable_ack_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply);
void dspic_probe_reply(std::size_t chain, std::uint8_t addr, Bytes reply);
void dspic_initial_heartbeat_reply(std::size_t chain, std::uint8_t addr, Bytes reply);
void dspic_lm75_bridge_reply(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, Bytes reply);
// target_voltage_mv is a setting here, not a sign that the rail carries it, since the converter is
// reported as still disabled.
void dspic_initialized_dcdc_disabled(std::size_t chain, std::uint8_t addr, std::uint16_t target_voltage_mv);
// Gathers the replies of one controller's bring-up for a single closing event. An exchange that
// was not made leaves its default empty view, which looks the same as an empty reply. The buffers
// behind the views have to outlive the call to dspic_init_complete.
struct DspicInitTrace {
    std::size_t chain = 0;
    std::uint8_t addr = 0;
    std::uint8_t firmware = 0;
    Bytes reset_ack;
    Bytes jump_ack;
    Bytes version;
    Bytes disable_ack;
    Bytes enable_ack;
    std::uint16_t target_voltage_mv = 0;
    Bytes set_voltage_frame;
    Bytes voltage_before;
    Bytes voltage_after_set;
    Bytes voltage_after;
    Bytes heartbeat_after;
};
void dspic_init_complete(const DspicInitTrace& t);
// Concerns one controller: the bring-up leaves it out and continues with the next, so this event
// does not mean that the whole step failed.
void dspic_init_failed(std::size_t chain, std::uint8_t addr, ErrorRef error);

// ---- dsPIC heartbeat thread ---------------------------------------------------------
void heartbeat_supervisor_disabled_override();
void heartbeat_failed(std::size_t chain, std::uint8_t addr, std::uint32_t consecutive_failures, ErrorRef error);
// Carries the limit beside the count, so the log shows why the supervisor acted. Its stop goes
// through the run's token, which the daemon's shutdown shares, and this event helps tell the two
// causes apart.
void heartbeat_supervisor_cancelling(std::size_t chain, std::uint8_t addr, std::uint32_t consecutive_failures,
                                     std::uint32_t max_failures);
// ERROR SUPPLY_LOST_MESSAGE (heartbeat.hpp) with the controllers.
void supply_output_lost(const std::vector<std::uint8_t>& addrs, std::uint8_t silent_passes);
void heartbeat_ok(std::size_t chain, std::uint8_t addr, Bytes reply);
void heartbeat_thread_panicked();

// ---- GPIO lines and safety teardown --------------------------------------------------
void safety_guard_attached(Bytes active_dspic_addrs);
// The two times are different phases: how long the resets are held asserted, then how long the
// chips get to settle after release.
void asic_resets_repulsed(std::span<const std::uint32_t> reset_gpios, std::uint32_t assert_ms,
                          std::uint32_t release_settle_ms);
void active_low_write_failed(std::uint32_t gpio, bool active_low, ErrorRef error);
void guard_disabled_dspic_voltage(std::size_t chain, std::uint8_t addr, Bytes reply);
void guard_dspic_disable_failed(std::size_t chain, std::uint8_t addr, ErrorRef error);
void guard_reset_assert_failed(std::uint32_t gpio, ErrorRef error);
// The off level comes as text from the caller, because whether off means high or low depends on
// the board. The log can then state the level that was wanted without working out the polarity
// again.
void guard_board_enable_off_failed(std::uint32_t gpio, std::string_view off_level, ErrorRef error);
// The board enable and the dsPIC disable are two separate ways to cut power, so their results are
// kept apart and the log shows which of them lacks confirmation while the fans are held.
void guard_fans_held_over_unconfirmed_cut(std::uint8_t held_pwm, bool board_enable_off, bool dspic_disable_ok);
void guard_teardown_complete(std::span<const std::uint32_t> reset_gpios, std::uint32_t board_enable_gpio,
                             std::string_view board_enable_off_level, std::uint8_t safe_pwm);
// Begins with the same four arguments as guard_teardown_complete and adds the two results that
// explain the doubt. The caller must pick between the routines, because the complete form has no
// means of expressing a partial failure.
void guard_teardown_unconfirmed(std::span<const std::uint32_t> reset_gpios, std::uint32_t board_enable_gpio,
                                std::string_view board_enable_off_level, std::uint8_t safe_pwm, bool dspic_disable_ok,
                                bool resets_asserted_ok);

// ============================================================================
// Mining loop, pool events and stub loop
// ============================================================================

// ---- work codec choice ---------------------------------------------------------
void asic86_codec_override();
void unknown_codec_override(std::string_view value);

// ---- thermal guard and fan PID set-up ----------------------------------------------
void runtime_thermal_supervisor_disabled_override();
void fan_pid_not_started();
void fan_pid_parked_override();
// A temperature followed by a PWM value, both 8-bit, so a swap compiles and still prints plausible
// numbers.
void fan_pid_armed(std::uint8_t target_temp_c, std::uint8_t start_pwm);
void fan_pid_pwm_unavailable();
// No fan tachometer is armed, so no fan stall can be seen.
void fan_stall_unwatched();
// Named fields keep apart three PWM limits and three temperatures that are all 8-bit. The
// temperatures are whole degrees here, while the sample events take the hot and dangerous limits
// as floats.
struct ThermalGuard {
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 0;
    std::uint8_t fan_hard_cap_pwm = 0;
    std::uint8_t target_temp_c = 0;
    std::uint8_t hot_temp_c = 0;
    std::uint8_t dangerous_temp_c = 0;
    std::uint64_t thermal_poll_ms = 0;
    // Independent of fan_pid_enabled: temperature supervision and fan regulation are switched
    // separately, so one may be off while the other runs.
    bool supervisor_enabled = false;
    bool fan_pid_enabled = false;
};
void quiet_thermal_guard_active(const ThermalGuard& g);

// ---- loop start --------------------------------------------------------------------
void assume_job_response_override();
// `pool_url` as configured; the event shows its redacted form.
void mining_active(std::size_t chains, std::uint32_t total_chips, std::uint64_t dispatch_interval_us,
                   std::string_view work_codec, std::string_view pool_url);

// ---- jobs and work dispatch -----------------------------------------------------------
void new_block(std::string_view job_id);
void pool_switch_flush(std::string_view job_id);
void job_channel_closed();
void dispatch_chain_out_of_range(std::size_t chain);
void dispatch_write_failed(std::size_t chain);
void dispatch_frame_too_long();
void first_work_frame_dispatched(std::size_t chain, std::string_view work_codec);

// ---- responses of the serial88 encoding -----------------------------------------------
void non_job_frame_ignored(std::size_t chain, const Bm1362Response& r);
void serial88_unknown_job_slot(std::size_t chain, const Bm1362Response& r);
void alternate_decode_hit(std::size_t chain, const Bm1362Response& r, const AlternateHit& hit);
// An absent difficulty means that no decode produced one, which is not the same as a difficulty of
// 0. The two best values differ in scope: one is for the current pool decode, the other spans any
// decode tried.
void serial88_nonce_not_validated(std::size_t chain, const Bm1362Response& r, std::size_t history_len,
                                  std::optional<double> best_current_pool_diff, std::optional<double> best_any_decode,
                                  std::uint64_t version_rejects, bool assumed_job_response);
void serial88_share_channel_closed();
void serial88_valid_share(std::size_t chain, std::string_view job_id, std::uint8_t small_core, std::uint32_t nonce,
                          std::uint32_t version, std::optional<double> achieved_difficulty);

// ---- responses of the asic86 encoding ---------------------------------------------------
void asic86_unknown_job_slot(std::size_t chain, const Asic86Response& r);
void asic86_nonce_not_validated(std::size_t chain, const Asic86Response& r, std::size_t history_len);
void asic86_share_channel_closed();
// chain is the index the caller works with, and response_chain is the 8-bit value from the
// response. Both are logged so that a disagreement between them can be seen.
void asic86_valid_share(std::size_t chain, std::uint8_t response_chain, std::string_view job_id, std::uint32_t nonce,
                        std::uint32_t version, std::optional<double> achieved_difficulty);

// ---- summaries -------------------------------------------------------------------------
// The loop's totals since it started.
struct LoopCounters {
    // Running totals, so a rate needs two summaries: 1200 followed by 1500 means 300 in between.
    // The separate nonce counters keep duplicates, bad nonces, target misses and unknown jobs
    // distinguishable.
    std::uint64_t total_work = 0;
    std::uint64_t total_rx_frames = 0;
    std::uint64_t total_nonces = 0;
    std::uint64_t non_job_frames = 0;
    std::uint64_t assumed_job_response_frames = 0;
    std::uint64_t shares_submitted = 0;
    std::uint64_t dup_nonces = 0;
    std::uint64_t bad_nonces = 0;
    std::uint64_t target_miss_nonces = 0;
    std::uint64_t unknown_job_nonces = 0;
    std::uint64_t alternate_decode_pool_hits = 0;
    std::uint64_t version_metadata_rejects = 0;
    // Empty until a target miss with a known difficulty has been recorded, so no made-up 0 appears
    // as the best result.
    std::optional<double> best_target_miss_difficulty;
};
struct FanPidReading {
    std::uint8_t pwm = 0;
    std::uint32_t rpm = 0;
};
// fan_pid is empty when there is no PID reading to show, which keeps that case apart from a real
// reading of 0 rpm.
void mining_loop_alive(std::uint64_t uptime_s, std::string_view work_codec, const LoopCounters& c, std::size_t chains,
                       const brovand_asic::bm1362::Bm1362UartTransport& reader, std::optional<FanPidReading> fan_pid);
void mining_loop_shutdown(std::uint64_t uptime_s, std::string_view work_codec, const LoopCounters& c);

// ---- pool-event task ----------------------------------------------------------------------
void pool_state(std::string_view state);
void pool_difficulty(double difficulty);
void share_accepted(std::string_view job_id);
void share_rejected(std::string_view job_id, std::string_view error);

// ---- enumeration-only stub loop --------------------------------------------------------------
void stub_loop_started(std::size_t chains, std::uint32_t total_chips);
// Three neighbouring 8-bit values come first, in the order job, small core, flags; a mix-up would
// compile unnoticed.
void stub_nonce_frame(std::size_t chain, std::uint8_t job_id, std::uint8_t small_core, std::uint8_t flags,
                      std::uint16_t vbits, std::uint32_t nonce);
void stub_loop_alive(std::uint64_t uptime_s, std::uint64_t total_nonces, std::uint64_t job_response_nonces,
                     std::uint64_t non_job_frames, std::size_t chains);
// Takes the totals in the same order as stub_loop_alive but without the chain count, so the
// closing line can be compared directly with the periodic ones.
void stub_loop_shutdown(std::uint64_t uptime_s, std::uint64_t total_nonces, std::uint64_t job_response_nonces,
                        std::uint64_t non_job_frames);

}  // namespace brovand::am3_bb_mining::events

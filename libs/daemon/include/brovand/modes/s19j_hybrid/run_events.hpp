#pragma once
// The hybrid run from chain enumeration to shutdown: the gate teardown's
// tail, early RX evidence, the FPGA pre-programming, chain initialisation and
// its failure paths, the open-core ramp-down, FPGA set-up, pool connection,
// thermal supervision, dual-chain routing, the mining loop's events, the
// no-nonce stall, the status line and the graceful shutdown.
//
// Each function emits one event of the catalogue (target
// brovand::s19j_hybrid_mining, fixed level, message and fields). `t_ms` is the
// milliseconds since the run entry started; it fills the "[T+...]" prefix
// and the field of that name. Addresses and firmware bytes are passed as
// numbers and written "0x" and two upper-case digits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <brovand/modes/s19j_hybrid/event_table.hpp>

namespace brovand::s19j_hybrid_mining::run_events {

// The catalogue, in emission order (for tests and tools).
[[nodiscard]] std::span<const events::EventRow> table() noexcept;

// INFO "PIC heartbeat thread joined after chain UART RX gate failure"
void pic_heartbeat_thread_joined_after_chain_uart_rx_gate();

// WARN "PSU watchdog disable failed after chain UART RX gate failure"
void psu_watchdog_disable_failed_after_chain_uart_rx_gate(std::string_view error);

// WARN "PSU set_voltage_min failed after chain UART RX gate failure"
void psu_set_voltage_min_failed_after_chain_uart_rx(std::string_view error);

// INFO "PSU heartbeat thread joined after chain UART RX gate failure"
void psu_heartbeat_thread_joined_after_chain_uart_rx_gate();

// INFO "[T+{}] chain UART RX poll {} bytes accumulated_total={} (early UART evidence; GetAddress remains
//   authoritative)"
void chain_uart_rx_poll_bytes_accumulated_total_early_uart(std::uint64_t t_ms, std::uint32_t rx_bytes_pre_init, std::string_view chain_uart_device);

// WARN "[T+{}] chain UART RX poll observed 0 bytes; rail remains unproven until GetAddress enumeration"
void chain_uart_rx_poll_observed_0_bytes_rail_remains(std::uint64_t t_ms, std::uint32_t rx_bytes_pre_init, std::string_view chain_uart_device);

// INFO "[T+{}] Fix-C: FPGA chain-common CTRL+BAUD pre-programmed before cold enum (confound clear;
//   serial-dispatch never writes it pre-enum)"
void fix_c_fpga_chain_common_ctrl_baud_pre_programmed(std::uint64_t t_ms, std::uint32_t ctrl_before, std::uint32_t ctrl_after, std::uint32_t baud, std::uint8_t chain);

// WARN "Fix-C: FPGA chain-common pre-init open failed (diagnostic only; proceeding to enum)"
void fix_c_fpga_chain_common_pre_init_open_failed(std::string_view error);

// INFO "[T+{}] BM1362 chain reset chain={} (Phase 4-7: reset / enumerate / init / baud selection)"
void bm1362_chain_reset_chain_phase_4_7_reset_enumerate(std::uint64_t t_ms, std::string_view serial_device, std::uint8_t fpga_chain);

// WARN "BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL: BM1362 init failed — re-pulsing HB_RESET (bosminer-faithful
//   reset->enum retry) then retrying"
void brova_am2_hb_reset_bosminer_faithful_bm1362_init_failed(std::uint8_t attempt, std::uint8_t max_attempts, std::string_view error);

// INFO "[T+{}] BM1362 GetAddress @{}baud chain={} unique_chip_replies={} expected={} (Phase 4-7 done)"
void bm1362_getaddress_baud_chain_unique_chip_replies_expected_phase(std::uint64_t t_ms, std::string_view serial_device, std::uint8_t expected_chip_count, std::uint32_t unique_chip_replies, std::uint32_t asic_baud, std::uint8_t fpga_chain);

// WARN "Phase 4-7 failed after power-up; tearing down PIC/PSU watchdog state before returning"
void phase_4_7_failed_after_power_up_tearing_down(std::string_view error);

// WARN "AM2 diagnostic stop requested before mining, but BM1362 init failed before successful GetAddress
//   enumeration - no Stratum, no work dispatch, no shares"
void am2_diagnostic_stop_requested_before_mining_but_bm1362_init(std::uint8_t selected_pic_addr, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, std::optional<std::uint8_t> effective_chain_dspic_addr, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs);

// INFO "UART fallback scan after BM1362 init failure found chip traffic"
void uart_fallback_scan_after_bm1362_init_failure_found_chip(std::string_view fallback_path, std::uint32_t unique_chip_replies);

// WARN "UART fallback scan after BM1362 init failure found no chip traffic"
void uart_fallback_scan_after_bm1362_init_failure_found_no();

// INFO "PIC heartbeat thread joined after init failure"
void pic_heartbeat_thread_joined_after_init_failure();

// WARN "PSU watchdog disable failed after init failure"
void psu_watchdog_disable_failed_after_init_failure(std::string_view error);

// WARN "PSU set_voltage_min failed after init failure"
void psu_set_voltage_min_failed_after_init_failure(std::string_view error);

// INFO "PSU heartbeat thread joined after init failure"
void psu_heartbeat_thread_joined_after_init_failure();

// WARN "AM2 diagnostic stop after BM1362 GetAddress enumeration - no Stratum, no work dispatch, no shares"
void am2_diagnostic_stop_after_bm1362_getaddress_enumeration_no_stratum(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs, std::uint32_t unique_chip_replies, std::uint8_t expected_chip_count, std::uint32_t asic_baud);

// WARN "PIC heartbeat before BM1362-enum diagnostic disable failed (continuing)"
void pic_heartbeat_before_bm1362_enum_diagnostic_disable_failed_continuing(std::string_view error, std::uint8_t addr);

// INFO "PIC voltage disabled for BM1362-enum diagnostic stop"
void pic_voltage_disabled_bm1362_enum_diagnostic_stop(std::uint8_t addr, std::string_view fw_hint);

// WARN "PIC voltage disable failed during BM1362-enum diagnostic stop; forcing PWR_CONTROL low next"
void pic_voltage_disable_failed_during_bm1362_enum_diagnostic_stop(std::string_view error, std::uint8_t addr, std::string_view fw_hint);

// WARN "AM2 I2C service missing during BM1362-enum diagnostic stop; forcing PWR_CONTROL low next"
void am2_i2c_service_missing_during_bm1362_enum_diagnostic_stop();

// INFO "PIC heartbeat thread joined for BM1362-enum diagnostic stop"
void pic_heartbeat_thread_joined_bm1362_enum_diagnostic_stop();

// INFO "PSU heartbeat thread joined for BM1362-enum diagnostic stop"
void psu_heartbeat_thread_joined_bm1362_enum_diagnostic_stop();

// WARN "PSU watchdog disable failed during BM1362-enum diagnostic stop"
void psu_watchdog_disable_failed_during_bm1362_enum_diagnostic_stop(std::string_view error);

// WARN "PSU set_voltage_min failed during BM1362-enum diagnostic stop"
void psu_set_voltage_min_failed_during_bm1362_enum_diagnostic(std::string_view error);

// INFO "[T+{}] AM2 .25 open-core ramp-DOWN: enum succeeded ({} chips) — ramping chip rail from open-core back
//   to steady {} mV before work dispatch (matches AM3-BB .79)"
void am2_25_open_core_ramp_down_enum_succeeded_chips(std::uint64_t t_ms, std::uint16_t open_core_mv, std::uint16_t steady_mv, std::uint32_t unique_chip_replies);

// INFO "[T+{}] AM2 .25 open-core ramp-DOWN complete: chip rail set to steady {} mV"
void am2_25_open_core_ramp_down_complete_chip_rail(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint8_t addr);

// WARN "[T+{}] AM2 .25 open-core ramp-DOWN set_voltage({} mV) failed — continuing at open-core voltage
//   (non-fatal; chip already enumerated)"
void am2_25_open_core_ramp_down_set_voltage_mv(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint8_t addr, std::string_view error);

// INFO "[T+{}] Phase 2c-pre fan gate complete; fan PWM command remains capped at configured cap {} and PID
//   may resume"
void phase_2c_pre_fan_gate_complete_fan_pwm_command(std::uint64_t t_ms, std::uint8_t uio, std::uint8_t fan_gate_pwm, std::uint8_t target_max_pwm, std::uint32_t max_rpm);

// WARN "[T+{}] Phase 2c-pre fan gate complete; could not re-open fan controller to re-assert configured cap"
void phase_2c_pre_fan_gate_complete_could_not_re(std::uint64_t t_ms, std::uint8_t fan_gate_pwm, std::uint8_t target_max_pwm);

// INFO "startup_passthrough_serial_drain"
void startup_passthrough_serial_drain(std::string_view summary);

// INFO "startup_passthrough_serial_probe"
void startup_passthrough_serial_probe(std::string_view summary);

// INFO "Phase 8: Opening FPGA chain {} via UIO base 0 (am2 layout)"
void phase_8_opening_fpga_chain_via_uio_base_0(std::uint8_t fpga_chain);

// INFO "Phase 8: Opening FPGA chain {} via UIO base 12 (am2 layout)"
void phase_8_opening_fpga_chain_via_uio_base_12(std::uint8_t fpga_chain);

// INFO "Phase 8: Opening FPGA chain {} at 0x{:08X} via /dev/mem (am2 layout)"
void phase_8_opening_fpga_chain_0x_via_dev_mem(std::uint8_t fpga_chain, std::uint32_t reg_base);

// INFO "FPGA chain {} state (am2)"
void fpga_chain_state_am2(std::uint32_t version, std::uint32_t ctrl, std::uint32_t baud, std::uint32_t work_time, std::uint8_t fpga_chain);

// INFO "Configuring FPGA: CTRL=0x{:08X} (am2 authoritative, skip_fast_uart={}), BAUD={}"
void configuring_fpga_ctrl_0x_am2_authoritative_skip_fast_uart(std::uint32_t ctrl_word, bool skip_fast_uart, std::string_view baud_label);

// WARN "CTRL readback mismatch"
void ctrl_readback_mismatch(std::uint32_t wrote, std::uint32_t read);

// INFO "CTRL readback OK"
void ctrl_readback_ok(std::uint32_t ctrl);

// INFO "FPGA BAUD divisor programmed for active ASIC baud"
void fpga_baud_divisor_programmed_active_asic_baud(std::uint32_t divisor, std::string_view baud);

// INFO "FPGA WORK_TIME = 0x{:08X} (for {} MHz) — informational only on am2"
void fpga_work_time_0x_mhz_informational_only_am2(std::uint32_t work_time, std::uint32_t freq_mhz);

// WARN "FPGA CTRL=0 (chain disabled) — writing am2 authoritative 0x{:08X}"
void fpga_ctrl_0_chain_disabled_writing_am2_authoritative_0x(std::uint32_t ctrl_word);

// WARN "CTRL readback mismatch after passthrough enable"
void ctrl_readback_mismatch_after_passthrough_enable(std::uint32_t wrote, std::uint32_t read);

// INFO "Passthrough: preserving inherited CTRL as-is"
void passthrough_preserving_inherited_ctrl(std::uint32_t ctrl);

// INFO "FPGA state: CTRL=0x{:08X}, BAUD=0x{:02X}, WORK_TIME=0x{:08X}"
void fpga_state_ctrl_0x_baud_0x_work_time_0x(std::uint32_t ctrl, std::uint8_t baud_reg, std::uint32_t work_time);

// WARN "DIAGNOSTIC: skip_fifo_reset armed — preserving WORK_TX/WORK_RX state (passthrough only)"
void diagnostic_skip_fifo_reset_armed_preserving_work_tx_work(std::uint8_t chain_id);

// INFO "FPGA work FIFOs reset"
void fpga_work_fifos_reset();

// INFO "Phase 9 Braiins glitch mirror force-write attempt (diagnostic-only)"
void phase_9_braiins_glitch_mirror_force_write_attempt_diagnostic(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t pre_read, std::uint32_t post_read);

// WARN "Phase 9 glitch mirror readback != write (expected — Phase 9A NO-OP)"
void phase_9_glitch_mirror_readback_ne_write_expected_phase(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t post_read);

// WARN "Phase 9 Braiins glitch mirror write FAILED (diagnostic-only)"
void phase_9_braiins_glitch_mirror_write_failed_diagnostic_only(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::string_view error);

// INFO "Braiins glitch mirror read; no diagnostic write attempted"
void braiins_glitch_mirror_read_no_diagnostic_write_attempted(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t observed, std::string_view reason);

// WARN "No known Braiins glitch-status offset for chain"
void no_known_braiins_glitch_status_offset_chain(std::uint8_t phys_idx);

// INFO "Braiins glitch monitor unavailable (stock hw / no Braiins-am2 IP); diagnostic-only telemetry skipped"
void braiins_glitch_monitor_unavailable_stock_hw_no_braiins_am2();

// INFO "Phase 9b: passthrough mode skips BROVA_OS PIC heartbeat; inherited firmware owns voltage watchdog"
void phase_9b_passthrough_mode_skips_brova_os_pic_heartbeat();

// INFO "Phase 9b: PIC heartbeat already running from Phase 3d"
void phase_9b_pic_heartbeat_already_running_phase_3d();

// INFO "Phase 10a: Connecting to pool"
void phase_10a_connecting_pool();

// WARN "AM2 thermal supervisor disabled by lab override — never set this for an unattended home soak"
void am2_thermal_supervisor_disabled_lab_override_never_set_this(std::string_view env);

// INFO "R-13 die-temp calibration opted in via env override (fail-safe: never reports below raw)"
void r_13_die_temp_calibration_opted_via_env_override(std::string_view env);

// ERROR "AM2 pre-stratum thermal proof FAILED — forcing home hard-stop"
void am2_pre_stratum_thermal_proof_failed_forcing_home_hard(std::string_view error);

// WARN "BROVA_AM2_DUAL_CHAIN_TTYS3=1 but the configured second UART equals the primary chain UART — refusing
//   to bring up a duplicate chain; running single-chain"
void brova_am2_dual_chain_ttys3_1_but_configured_second(std::string_view second_uart, std::string_view primary_chain_uart);

// INFO "BROVA_AM2_DUAL_CHAIN_TTYS3=1 — attempting second BM1362 chain bring-up (RE-ASK-XIL-6: order/timing
//   pending operator live-validation)"
void brova_am2_dual_chain_ttys3_1_attempting_second_bm1362(std::string_view second_uart, std::string_view primary_chain_uart, std::optional<std::uint8_t> pic_addr_b);

// INFO "DUAL-CHAIN: second chain enumerated — routing work to BOTH chains"
void dual_chain_second_chain_enumerated_routing_work_both_chains(std::string_view second_uart, std::uint32_t unique_chip_replies);

// WARN "DUAL-CHAIN: second chain bring-up FAILED — falling back to the proven single-chain path (no
//   regression to the chain-1 milestone)"
void dual_chain_second_chain_bring_up_failed_falling_back(std::string_view second_uart, std::string_view error);

// WARN "DUAL-CHAIN GATE OFF on a .25-fingerprint unit: only the primary chain is driven; /dev/ttyS3 (slot-2
//   board) is IDLE. An enum=0 here is a SINGLE-chain result, NOT whole-unit. Set BROVA_AM2_DUAL_CHAIN_TTYS3=1
//   for a 2-board run."
void dual_chain_gate_off_25_fingerprint_unit_only_primary(std::string_view primary_chain_uart);

// INFO "BROVA_AM2_SERIAL_WORK_DISPATCH=1 — routing work via the proven BM1362 88-byte serial frame over the
//   chain UART (FPGA WORK_TX FIFO bypassed)"
void brova_am2_serial_work_dispatch_1_routing_work_via();

// INFO "=== MINING ACTIVE — {} BM1362 chips, FPGA chain {} at 0x{:08X} (phys idx {}) ==="
void mining_active_bm1362_chips_fpga_chain_0x_phys_idx(std::uint32_t chips, std::uint8_t fpga_chain, std::uint32_t reg_base, std::uint8_t phys_idx);

// INFO "AM2 no-nonce fail-closed guard armed"
void am2_no_nonce_fail_closed_guard_armed(std::uint64_t timeout_s);

// WARN "AM2 no-nonce fail-closed guard disabled by config"
void am2_no_nonce_fail_closed_guard_disabled_config();

// WARN "AM2 first-work timeline requested but inactive; requires passthrough + skip_fifo_reset + chain4"
void am2_first_work_timeline_requested_but_inactive_requires_passthrough(std::uint8_t fpga_chain_id, bool passthrough, bool skip_fifo_reset);

// ERROR "AM2 runtime thermal supervisor tripped — forcing home hard-stop"
void am2_runtime_thermal_supervisor_tripped_forcing_home_hard_stop(std::string_view error);

// INFO "NEW BLOCK — flushing FPGA work queues"
void new_block_flushing_fpga_work_queues(std::string_view job_id);

// INFO "Pool switch flush complete; hybrid dispatch paused until the next pool notify"
void pool_switch_flush_complete_hybrid_dispatch_paused_until_next(std::string_view job_id);

// WARN "Hybrid BM1362 path cannot safely submit rolled-version shares on the FPGA nonce path — refusing
//   version-rolling jobs"
void hybrid_bm1362_path_cannot_safely_submit_rolled_version_shares(std::uint32_t version_mask);

// INFO "chain4_hidden_state_diag_begin"
void chain4_hidden_state_diag_begin();

// INFO "chain4_hidden_state_serial_probe"
void chain4_hidden_state_serial_probe(std::string_view summary);

// INFO "chain4_hidden_state_diag_end"
void chain4_hidden_state_diag_end();

// WARN "chain4_hidden_state_diag_serial_unavailable"
void chain4_hidden_state_diag_serial_unavailable();

// INFO "first_dispatch_blocked_serial_drain"
void first_dispatch_blocked_serial_drain(std::string_view summary);

// INFO "first_dispatch_blocked_serial_probe"
void first_dispatch_blocked_serial_probe(std::string_view summary);

// INFO "first_dispatch_blocked_serial_probe: unavailable"
void first_dispatch_blocked_serial_probe_unavailable();

// WARN "DIAGNOSTIC: allowing one first work write despite TX_FULL because am2 hidden-state gate suggests a
//   valid discriminator write"
void diagnostic_allowing_one_first_work_write_despite_tx_full(std::uint32_t tx_stat);

// INFO "first_dispatch_serial_drain"
void first_dispatch_serial_drain(std::string_view summary);

// INFO "first_dispatch_serial_probe"
void first_dispatch_serial_probe(std::string_view summary);

// INFO "first_dispatch_serial_probe: unavailable"
void first_dispatch_serial_probe_unavailable();

// INFO "WORK #{} sent ({} words to FPGA WORK_TX)"
void work_sent_words_fpga_work_tx(std::uint8_t work_id, std::string_view pool_job, std::uint32_t words, std::uint64_t work_sent);

// ERROR "AM2 no-nonce stall detected - forcing home hard-stop"
void am2_no_nonce_stall_detected_forcing_home_hard_stop(std::uint64_t work_sent, std::uint64_t shares, std::uint64_t timeout_s, std::uint32_t tx_stat, std::uint32_t tx_last, std::uint32_t rx_stat);

// INFO "{:.2} TH/s — {} nonces, {} shares, {} CRC errs, {}s uptime"
void hashrate_status(double th_s, std::uint64_t nonces, std::uint64_t shares, std::uint64_t crc_errors, std::uint64_t uptime_s);

// INFO "PIC voltage disabled before heartbeat teardown"
void pic_voltage_disabled_before_heartbeat_teardown(std::uint8_t addr);

// WARN "PIC voltage disable failed during shutdown"
void pic_voltage_disable_failed_during_shutdown(std::string_view error, std::uint8_t addr);

// WARN "PSU watchdog disable failed"
void psu_watchdog_disable_failed(std::string_view error);

// INFO "PSU watchdog disabled"
void psu_watchdog_disabled();

// WARN "PSU set_voltage_min failed"
void psu_set_voltage_min_failed(std::string_view error);

// INFO "PSU output ramped to minimum"
void psu_output_ramped_minimum();

}  // namespace brovand::s19j_hybrid_mining::run_events

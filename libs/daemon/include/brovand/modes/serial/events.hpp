#pragma once
// The serial mining mode's operator-facing log events, one routine per event:
// each has its fixed level, message and ordered fields under the mode's
// target (brovand::serial_mining). Operators and log tooling read these
// texts, so they live here once and the steps only say which event happened
// with which values. An event whose level is off formats nothing.
//
// Values are passed as numbers and rendered here: register words and nonces
// as "0x" and 8 upper-case digits, I2C addresses and firmware bytes as "0x"
// and 2, version bits as "0x" and 4, byte dumps as spaced upper-case pairs,
// optional numbers as Some(x) or None, real numbers in their debug form.
// The steps' own narration (init steps, probes, per-baud lines) stays with
// the steps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brovand::serial_mining::events {

// ---- AM2 hash-board reset pulse ---------------------------------------------

// WARN "am2 board-control IP not available for reset pulse"
void reset_pulse_board_control_unavailable(std::uint8_t slot, std::string_view path);
// WARN "Failed to open am2 board-control for reset pulse"
void reset_pulse_board_control_open_failed(std::uint8_t slot, std::string_view path, std::string_view error);
// WARN "am2 board-control reset pulse failed"
void reset_pulse_failed(std::uint8_t slot, std::string_view path, std::string_view error);

// ---- BM1362 chain initialisation ----------------------------------------------

// WARN "am2 Braiins glitch mirror open failed (Braiins-am2 only) — continuing (non-fatal)"
void glitch_mirror_open_failed(std::string_view error);
// WARN "am2 Braiins glitch mirror read failed — continuing (non-fatal)"
void glitch_mirror_read_failed(std::uint8_t phys_idx, std::string_view serial_device, std::string_view error);
// INFO "am2 Braiins glitch mirror observed for direct BM1362 path (diagnostic only)"
void glitch_mirror_observed(std::uint8_t phys_idx, std::string_view serial_device, std::uint32_t value);
// INFO "Step 3: Assigning addresses to {} chips"
void bm1362_assigning_addresses(std::uint8_t chip_count);
// INFO "Enumeration complete: {} chips addressed (interval={})"
void bm1362_enumeration_complete(std::uint8_t chip_count, unsigned interval);
// INFO "Step 4: Healthy traced 115200 broadcast block complete"
void bm1362_broadcast_block_complete();
// WARN "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value"
void bm1362_pll_fallback(std::uint16_t requested_mhz, std::uint32_t fallback_pll, std::uint16_t fallback_actual_mhz);
// INFO "Step 5: traced PLL preamble applied"
void bm1362_pll_preamble_applied(std::uint32_t pll);
// INFO "Step 6: Host baud upgraded to 3.125 Mbaud" (fast_uart 0x00003011, misc_ctrl 0x00C100B0)
void bm1362_host_baud_upgraded(std::uint32_t pll);
// INFO "POST-BAUD PROBE: {} responses (after step 6 fast-baud switch)"
void bm1362_post_baud_probe(std::size_t responses);
// INFO "Step 7: Per-chip init loop after fast-baud switch ({} chips, 5 regs each)"
void bm1362_per_chip_loop_started(std::uint8_t chip_count);
// INFO "Step 7: Per-chip init complete"
void bm1362_per_chip_loop_complete();
// INFO "Step 8: Skipping synthetic post-baud nonce-range/version-mask tail on BM1362 direct path"
void bm1362_post_baud_tail_skipped();
// INFO "POST-FINAL PROBE: {} responses (after post-baud BM1362 direct config)"
void bm1362_post_final_probe(std::size_t responses);
// INFO "=== BM1362 INIT COMPLETE — {} chips at {} MHz ==="
void bm1362_init_complete(std::uint8_t chip_count, std::uint16_t mhz);
// INFO "Serial RX flushed after init"
void bm1362_rx_flushed_after_init();

// ---- Entry: family checks and banner -------------------------------------------

// INFO "BM1362 direct PIC address selected from serial slot"
void bm1362_pic_address_selected(std::string_view serial_device, std::uint8_t pic_addr);
// WARN "BM1366 serial mining path is experimental — bring-up and live validation still pending"
void bm1366_experimental();
// WARN "BM1370 serial mining path is experimental — job-id behavior and live validation still pending"
void bm1370_experimental();
// INFO "=== S19 PRO SERIAL MINING (BM1398, {} chips) ==="
void banner_bm1398(std::uint8_t chip_count);
// INFO "=== BM1366 SERIAL MINING (experimental, {} chips) ==="
void banner_bm1366(std::uint8_t chip_count);
// INFO "=== BM1370 SERIAL MINING (experimental, {} chips, NoPic) ==="
void banner_bm1370(std::uint8_t chip_count);
// INFO "=== S21 SERIAL MINING (BM1368, {} chips, NoPic) ==="
void banner_bm1368(std::uint8_t chip_count);
// INFO "=== S19J PRO SERIAL MINING (BM1362, {} chips) ==="
void banner_bm1362(std::uint8_t chip_count);

// ---- Entry: passthrough start ----------------------------------------------------

// INFO "PASSTHROUGH MODE — skipping PIC/ASIC init"
void passthrough_mode();
// INFO "Opening {} in preserve-state passthrough mode"
void passthrough_opening(std::string_view device);

// ---- Entry: hashboard-SKU energize gate ------------------------------------------

// INFO "serial-mining: hashboard-SKU energize-gate probes"; `probes` is the
// probe records' debug list.
void energize_gate_probes(bool strict, bool accept_degraded, std::string_view probes);
// INFO "serial-mining: energize gate ACCEPTED"
void energize_gate_accepted(std::size_t chains, std::string_view bindings);
// WARN "serial-mining: [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] {}"
void energize_refused_telemetry_only(std::string_view reasons);
// WARN "serial-mining: [ENERGIZE-REFUSED but proceeding — BROVA_AM2_ACCEPT_DEGRADED_HARDWARE=1 lab override] {}"
void energize_refused_but_proceeding(std::string_view reasons);
// ERROR "serial-mining: [ENERGIZE-REFUSED] {}"
void energize_refused(std::string_view reasons);

// ---- Entry: BM1398 and BM1366 voltage and chain ----------------------------------

// WARN "Serial BM1398 cold boot received out-of-range dsPIC voltage — using profile default"
void bm1398_voltage_out_of_range(std::uint16_t config_mv, std::uint16_t profile_mv);
// INFO "Phase 1: dsPIC voltage init at {}" (both families); the addresses
// as a list of decimal numbers, [32, 33, 34].
void dspic_voltage_init_started(std::span<const std::uint8_t> addrs);
// INFO "Waiting 21s for ASIC boot (DC-DC ramp + power-on-reset)..."
void bm1398_waiting_for_asic_boot();
// INFO "Phase 2: BM1398 ASIC init on {}"
void bm1398_init_on_port(std::string_view port);
// WARN "BM1398 init/GetAddress failed on port — trying next"; `error` is the
// attempt's whole cause chain.
void bm1398_port_failed(std::string_view error, std::string_view port);
// INFO "BM1398 init SUCCESS on {}"
void bm1398_init_success(std::string_view port);
// WARN "Serial BM1366 cold boot received out-of-range voltage — using profile default"
void bm1366_voltage_out_of_range(std::uint16_t config_mv, std::uint16_t profile_mv);
// INFO "BM1366 NoPic: skipping dsPIC init (TAS5782M kernel-managed at i2c-0 0x49/0x4A/0x4B). ..."
void bm1366_nopic_dspic_skipped(std::uint16_t target_mv);
// INFO "dsPIC 0x{}: voltage {}V, DC-DC enabled" (volts with 2 decimals)
void bm1366_dspic_voltage_enabled(std::uint8_t addr, std::uint16_t millivolts);
// WARN "dsPIC 0x{} init failed: {}"
void bm1366_dspic_init_failed(std::uint8_t addr, std::string_view error);
// INFO "Waiting 21s for BM1366 ASIC boot (DC-DC ramp + power-on-reset)..."
void bm1366_waiting_for_asic_boot();
// INFO "BM1366 init SUCCESS on {}"
void bm1366_init_success(std::string_view port);

// ---- Entry: NoPic power-up of BM1368 and BM1370 boards ---------------------------

// INFO "Phase 1: PSU enable (NoPic model, TAS5782M kernel-managed)"
void nopic_psu_enable_started();
// INFO "NoPic (am3-aml): PSU OVERRIDE honored as INFORMATIONAL — ..."
void nopic_psu_override_informational(std::string_view model, double rail_v, std::optional<double> efficiency);
// INFO "Board temperature sensors responded after PSU enable" (hottest with
// one decimal)
void board_temps_responded(std::size_t sensors, float hottest_c);
// WARN "No board temperatures responded immediately after PSU enable — falling back to ASIC liveness probe"
void no_board_temps_after_psu_enable();
// INFO "Phase 1b: Skipping GPIO board reset (NoPic — reset kills voltage)"
void nopic_board_reset_skipped();
// INFO "CHIPS ALIVE at {} baud: {} responses!"
void chips_alive(std::uint32_t baud, std::size_t responses);
// INFO "Using passthrough at {} baud (existing live ASIC/UART state)"
void using_live_chain_state(std::uint32_t baud);

// ---- NoPic cold initialisation of BM1368 and BM1370 chains -----------------------

// WARN "No ASICs responded yet, but board temperatures are alive after PSU enable — continuing with cold NoPic init"
void nopic_cold_init_on_temps_only();
// INFO "Phase 2: Full BM1370 ASIC init ({} chips)"
void bm1370_full_init(std::uint8_t chip_count);
// INFO "=== BM1368 WARM INIT (chips alive at 3M, full register config) ==="
void bm1368_warm_init_started();
// INFO "Warm init: {} chips re-addressed at 3M"
void bm1368_warm_init_readdressed(std::uint8_t chip_count);
// INFO "Warm init: per-chip config complete"
void bm1368_warm_init_per_chip_complete();
// INFO "=== BM1368 WARM INIT COMPLETE — {} chips at 3 Mbaud ==="
void bm1368_warm_init_complete(std::uint8_t chip_count);
// INFO "Phase 2: Full BM1368 ASIC init ({} chips)"
void bm1368_full_init(std::uint8_t chip_count);

// ---- Power path of BM1362 boards ---------------------------------------------------

// INFO "Phase 1: SKIPPED — NoPic model, voltage via TAS5782M DAC"
void bm1362_nopic_power_skipped();
// INFO "Phase -1: APW bring-up for BM1362 direct path"
void bm1362_apw_bringup(std::string_view transport, std::uint8_t addr);
// INFO "BM1362 direct: PSU OVERRIDE (Kovu bypass) — ..."
void bm1362_psu_override(std::string_view model, double rail_v, std::uint32_t gpio, std::optional<double> efficiency);
// WARN "BM1362 direct path APW service unavailable; continuing without explicit PSU bootstrap"
void bm1362_apw_service_unavailable(std::string_view transport);
// INFO "BM1362 direct service path: PWR_CONTROL asserted"
void bm1362_service_pwr_control_asserted(std::uint32_t gpio);
// INFO "BM1362 direct PSU service heartbeat thread spawned"
void bm1362_service_psu_heartbeat_spawned(std::uint64_t hz);
// INFO "BM1362 direct path: PWR_CONTROL asserted"
void bm1362_bitbang_pwr_control_asserted(std::uint32_t gpio);
// INFO "BM1362 direct PSU heartbeat thread spawned"
void bm1362_bitbang_psu_heartbeat_spawned(std::uint64_t hz);
// INFO "Phase 1: PIC init at I2C 0x{} (Pic0x89 flow)"
void bm1362_pic_init(std::uint8_t pic_addr);
// INFO "BM1362 direct PIC FW version"
void bm1362_pic_fw_version(std::uint8_t fw);
// WARN "BROVA_BM1362_SKIP_POST_POWER_RESET set; no post-voltage reset will be sent. ..."
void bm1362_post_power_reset_skipped();
// INFO "Phase 1b: Pulsing am2 hashboard reset before PIC voltage enable"
void bm1362_pulsing_hashboard_reset();
// INFO "Phase 1c: Waiting 2s after HB reset for fan/autoconfig gate ('Fans OK' window)"
void bm1362_waiting_after_reset();
// INFO "BM1362 direct PIC cold_boot_init returned OK (SetVoltage 13.7V applied + ...)"
void bm1362_pic_cold_boot_ok();
// INFO "Phase 2: Full BM1362 ASIC init ({} chips)"
void bm1362_full_init(std::uint8_t chip_count);

// ---- Phase 3 and the kernel-I2C heartbeat thread -----------------------------------

// INFO "Phase 3: SKIPPED - passthrough mode does not own PIC voltage state"
void phase3_skipped_passthrough();
// INFO "Phase 3: SKIPPED — NoPic model, no PIC heartbeat needed"
void phase3_skipped_nopic();
// INFO "Phase 3: Starting PIC heartbeat thread"
void phase3_starting_heartbeat();
// ERROR "I2C_SLAVE failed for heartbeat"
void heartbeat_i2c_slave_failed();
// INFO "PIC heartbeat running (0x{}) via kernel I2C"
void heartbeat_running_kernel_i2c(std::uint8_t addr);

// ---- Pool set-up, uart_trans routing, API servers, mining banner -------------------

// INFO "BM1398 serial path reconstructs rolled versions from nonce midstate index"
void bm1398_rolled_versions();
// WARN "BM1362 /dev/ttyO* uart_trans routing skipped by default; set BROVA_AM3_BB_ENABLE_UART_TRANS_LAB=1 ..."
void uart_trans_routing_skipped(std::string_view serial_device);
// INFO "Routing BM1362 /dev/ttyO* work through userspace uart_trans"
void uart_trans_routing(std::string_view serial_device, std::span<const std::uint8_t> selected_chains);
// INFO "API servers online — dashboard + CGMiner + WebSocket"
void api_servers_online(std::uint16_t http_port, std::uint16_t cgminer_port);
// WARN "Failed to start API servers — mining without monitoring"
void api_servers_failed(std::string_view error);
// INFO "=== MINING ACTIVE — {} {} chips on {} at {} MHz ==="
void mining_active(std::uint8_t chip_count, std::string_view family, std::string_view serial_device,
                   std::uint16_t frequency_mhz);

// ---- Amlogic fan control and thermal tick ------------------------------------------

// WARN "am3-aml fan cap exceeds degraded-tach safety policy — CLAMPING PWM>64 down to {} ..."
void fan_cap_clamped(std::uint8_t requested_cap, std::uint8_t applied_cap);
// INFO "Amlogic fan control initialized (degraded-tach-clamped profile max during startup)"
void fan_control_initialized(std::uint8_t pwm);
// ERROR "DANGEROUS TEMP — emergency PSU disable!"
void dangerous_temp(float temp);
// ERROR "NoPic PSU disable failed at the stop — the boards may still be powered; fans stay at the cap and the
// teardown tries again"
void stop_psu_disable_failed(std::string_view error);
// WARN "HOT — fans to profile max"
void hot_temp(float temp);
// ERROR "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety"
void board_temps_missing(std::uint8_t missing_ticks, std::uint64_t grace_s);

// The messages of the two thermal stops (the run's error text too).
inline constexpr std::string_view DANGEROUS_TEMP_MESSAGE = "DANGEROUS TEMP — emergency PSU disable!";
inline constexpr std::string_view BOARD_TEMPS_MISSING_MESSAGE =
    "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety";
inline constexpr std::string_view AM2_BOARD_TEMPS_MISSING_MESSAGE =
    "No valid hash-board temperatures (dsPIC LM75 pass-through) after startup grace — shutting down serial mining "
    "for safety";
// ERROR AM2_BOARD_TEMPS_MISSING_MESSAGE
void am2_board_temps_missing(std::uint8_t missing_ticks, std::uint64_t grace_s);
// The stop when the boards' supply gives no sign of output: every sensor and
// the chain silent, and on the Am2 path every powered dsPIC, on the Amlogic
// path the supply's PMBus, with them.
inline constexpr std::string_view AM2_SUPPLY_LOST_MESSAGE =
    "Supply output lost: the hash-board sensors, the chain and every powered dsPIC fell silent at once — PSU "
    "disabled, no automatic restart";
inline constexpr std::string_view AMLOGIC_SUPPLY_LOST_MESSAGE =
    "Supply output lost: the hash-board sensors and the chain fell silent and the APW's PMBus reports no output — "
    "PSU disabled, no automatic restart";
// ERROR with the message, and the silent ticks.
void supply_output_lost(std::string_view message, std::uint8_t silent_ticks);
inline constexpr std::string_view FAN_FAILURE_MESSAGE =
    "FAN FAILURE — every fan reads 0 RPM under a commanded duty: PSU disabled, no automatic restart";
// ERROR FAN_FAILURE_MESSAGE with the duty and the ticks.
void fan_failure(std::uint8_t pwm, std::uint8_t zero_rpm_ticks);
// WARN "No hash-board temperature — fans to the highest allowed duty while blind"
void board_temps_lost(std::uint8_t fan_pwm);
// WARN: powered boards (by dsPIC address) read nothing while others read.
void am2_boards_silent(const std::vector<std::uint8_t>& boards);
// INFO "AM2 fan control initialized for serial mining"
void am2_fan_control_initialized(std::uint8_t pwm);
// WARN "AM2 fan-control block not found — fans left at their full-speed default"
void am2_fans_uncontrolled();

// ---- Run loop: work, nonces, shares, status ----------------------------------------

// INFO "FULL FRAME ON WIRE ({} bytes): {}": the whole framed work.
void full_frame_on_wire(std::span<const std::uint8_t> frame);
// INFO "WORK #{} sent: {}": the first 20 payload bytes.
void work_sent(std::uint64_t work_count, std::uint8_t job_id, std::string_view pool_job,
               std::span<const std::uint8_t> payload);
// INFO "Nonce #{} (BM1398)": `raw` shows the reply's first 7 bytes.
void nonce_received_bm1398(std::uint64_t nonce_count, std::uint32_t nonce, std::uint8_t job_id,
                           std::uint8_t midstate_idx, std::span<const std::uint8_t> reply);
// INFO "Nonce #{}": `raw` shows the reply's first 9 bytes.
void nonce_received(std::uint64_t nonce_count, std::uint32_t nonce, std::uint8_t job_id, std::uint8_t midstate_idx,
                    std::uint16_t vbits, std::span<const std::uint8_t> reply);
// DEBUG "RX job_id out of work_history range — dropping frame"
void job_id_out_of_range(std::uint8_t resp_job_id);
// DEBUG "Stale (no work history entry)"
void stale_no_work(std::uint8_t resp_job_id);
// DEBUG "Serial nonce referenced unsupported version metadata"
void unsupported_version(std::uint8_t midstate_idx, std::uint8_t resp_job_id, std::uint16_t version_bits_raw);
// INFO "VALIDATION: meets={}"
void validation(std::uint32_t nonce, std::uint32_t rolled_ver, std::uint16_t vbits, std::uint8_t midstate_idx,
                bool meets);
// DEBUG "Duplicate serial share candidate ignored"
void duplicate_share(std::uint64_t generation, std::uint32_t nonce, std::uint8_t midstate_idx);
// ERROR "Share channel closed"
void share_channel_closed(std::string_view error);
// INFO "{} TH/s — {} nonces, {} shares, {}s uptime" (TH/s with 2 decimals)
void status_line(double ths, std::uint64_t nonces, std::uint64_t shares, std::uint64_t uptime_s);

}  // namespace brovand::serial_mining::events

#pragma once
// The hybrid run entry's bring-up narration before the chain work starts:
// platform services, the PSU bring-up, the hash-board EEPROM wait, the SKU
// energize gate, the early fan gate, the chain routing, the dsPIC warm-ups,
// the version query, the RESET/JUMP re-verify ladder and the kernel-UART
// switch of chain 1.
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

namespace brovand::s19j_hybrid_mining::bringup_events {

// The catalogue, in emission order (for tests and tools).
[[nodiscard]] std::span<const events::EventRow> table() noexcept;

// WARN "mining.serial_devices parsed into an immutable AM2 chain plan, but phase-1 S19j hybrid runtime still
//   executes the first planned context only"
void mining_serial_devices_parsed_into_immutable_am2_chain_plan(std::string_view serial_devices, std::string_view selected_serial_device, std::string_view planned_chain_contexts, std::uint8_t selected_chain_id, std::uint8_t selected_am2_slot, std::optional<std::uint8_t> selected_dspic_addr);

// WARN "AM2 I2C service timeout setup failed; continuing with service default"
void am2_i2c_service_timeout_setup_failed_continuing_service_default(std::string_view error);

// INFO "AM2 I2C service spawned for /dev/i2c-0 (single owner; EEPROM range write-protected)"
void am2_i2c_service_spawned_dev_i2c_0_single_owner(std::string_view denylist);

// INFO "BraiinsGlitchMonitor opened (Braiins-am2 only — diagnostic mirror, NOT control)"
void braiinsglitchmonitor_opened_braiins_am2_only_diagnostic_mirror_not_control(std::uint8_t uio);

// WARN "BraiinsGlitchMonitor::open() failed during early init — diagnostic-only telemetry skipped"
void braiinsglitchmonitor_open_failed_during_early_init_diagnostic_only_telemetry(std::uint8_t uio, std::string_view error);

// INFO "No miner-glitch-monitor UIO discovered — diagnostic-only telemetry skipped (stock hw or
//   non-Braiins-am2 bitstream)"
void no_miner_glitch_monitor_uio_discovered_diagnostic_only_telemetry();

// INFO "BraiinsGlitchMonitor early init skipped (passthrough or feature disabled)"
void braiinsglitchmonitor_early_init_skipped_passthrough_feature_disabled(bool passthrough, bool am2_force_braiins_glitch_mirror_write);

// INFO "PASSTHROUGH MODE — skipping Phase 0 PSU bring-up (bosminer owns PSU)"
void passthrough_mode_skipping_phase_0_psu_bring_up_bosminer();

// WARN "[power.psu_override].voltage_v looks unusual for an Antminer PSU rail (expected ~12.0-14.5 V) — this
//   is the PSU OUTPUT rail, not the ~1.3 V chip voltage; proceeding anyway"
void power_psu_override_voltage_v_looks_unusual_antminer_psu(double voltage_v);

// WARN "[psu].model says APW12 but [power.psu_override] is enabled — if this unit actually has a smart
//   APW12/APW121215a it will self-disable the rail in ~30 s with no heartbeat; the override path runs NO
//   heartbeat thread"
void psu_model_says_apw12_but_power_psu_override_enabled(std::string_view psu_model);

// INFO "[T+{}] Phase 0 (b): WAKE-DSPIC-BEFORE-RAIL — main 12.8 V rail HELD OFF; dsPIC will wake on 3.3 V
//   standby first (bosminer block-A order); rail asserted just before Phase 2b/EBR"
void phase_0_b_wake_dspic_before_rail_main_12(std::uint64_t t_ms, std::string_view model, double rail_v);

// INFO "[T+{}] Phase 0 (b): PSU OVERRIDE (Kovu bypass) — operator-declared non-smart PSU; PWR_CONTROL
//   asserted; rail voltage recorded (NOT the chip voltage)"
void phase_0_b_psu_override_kovu_bypass_operator_declared(std::uint64_t t_ms, std::string_view model, double rail_v, std::uint32_t gpio, double efficiency);

// INFO "[T+{}] Phase 0 (b): operator-declared psu_hardware_variant = {}"
void phase_0_b_operator_declared_psu_hardware_variant(std::uint64_t t_ms, std::string_view psu_hardware_variant);

// INFO "[T+{}] Phase 0 (b): post-APW-power-on rail settle (jig-faithful, W1.5 RE) — {} ms before dsPIC ENABLE
//   + enum"
void phase_0_b_post_apw_power_rail_settle_jig(std::uint64_t t_ms, std::uint64_t settle_ms);

// INFO "[T+{}] Phase 0c: no_smbus_peer=true — hard-skipping smart-APW12 probe (operator-declared bare APW3;
//   closes EE-KOVU-001 phantom-device hazard)"
void phase_0c_no_smbus_peer_true_hard_skipping_smart(std::uint64_t t_ms);

// INFO "[T+{}] Phase 0c: BROVA_AM2_ZERO_PSU_BYTES=1 — hard-skipping smart-APW12/Kovu gpio-bitbang branch
//   under psu_override (zero PSU bytes; PWR_CONTROL-only mode)"
void phase_0c_brova_am2_zero_psu_bytes_1_hard(std::uint64_t t_ms, std::string_view transport);

// INFO "[T+{}] Phase 0 (b): smart-APW12 spoof handshake SUCCEEDED on Kovu bus — heartbeat thread spawned;
//   bosminer-parity init achieved"
void phase_0_b_smart_apw12_spoof_handshake_succeeded_kovu(std::uint64_t t_ms);

// ERROR "[T+{}] Phase 0 (b): smart-APW12 rail ENABLED but heartbeat thread spawn FAILED (psu=Some,
//   heartbeat=None) — refusing to bring up the chip rail on a PSU with no heartbeat; tearing down"
void phase_0_b_smart_apw12_rail_enabled_but_heartbeat(std::uint64_t t_ms);

// INFO "[T+{}] Phase 0 (b): smart-APW12 opportunistic bring-up returned no PSU (Kovu-removed or
//   genuinely-silent bus) — proceeding with PWR_CONTROL-only (legacy psu_override behaviour)"
void phase_0_b_smart_apw12_opportunistic_bring_up_returned(std::uint64_t t_ms);

// WARN "Phase 0 (b): i2c0_service is None in psu_override branch — skipping smart-APW12 handshake (this
//   should not happen)"
void phase_0_b_i2c0_service_none_psu_override_branch();

// INFO "[T+{}] PSU probe start"
void psu_probe_start(std::uint64_t t_ms);

// INFO "Phase 0: PSU bring-up (APW121215a, transport={}, addr 0x{:02X})"
void phase_0_psu_bring_up_apw121215a_transport_addr_0x(std::string_view transport, std::uint8_t psu_addr);

// WARN "Phase 0-pre: skipping legacy dsPIC RESET/JUMP; production path waits for validated GET_VERSION
//   preflight"
void phase_0_pre_skipping_legacy_dspic_reset_jump_production();

// WARN "Wave-56 STANDARD APW12 cold-engage ENGAGED — running bosminer's recovered power-on protocol IN PLACE
//   OF the partial Wave-38 cold-wake. RE-established standalone bring-up path for .25-class XIL."
void wave_56_standard_apw12_cold_engage_engaged_running_bosminer(double target_v);

// WARN "Wave-55b STANDALONE Kovu cold-boot path ENGAGED — emitting Wave-38 cold-wake bytes before
//   disable+ramp+enable. This is the no-bosminer-handoff bring-up path."
void wave_55b_standalone_kovu_cold_boot_path_engaged_emitting(double target_v);

// INFO "PSU probe OK (expect APW121215a / FW 0x71)"
void psu_probe_ok_expect_apw121215a_fw_0x71(std::string_view model, std::uint8_t fw);

// WARN "PSU probe failed — continuing; cold_boot will still run"
void psu_probe_failed_continuing_cold_boot_will_still_run(std::string_view error);

// INFO "PSU HW version bytes: {:02X?}"
void psu_hw_version_bytes(std::uint32_t hw_len, std::span<const std::uint8_t> hw_bytes);

// WARN "PSU HW version read failed — non-fatal"
void psu_hw_version_read_failed_non_fatal(std::string_view error);

// INFO "[T+{}] APW disable cycle start (3× → Ramp → Enable)"
void apw_disable_cycle_start_3x_ramp_enable(std::uint64_t t_ms);

// INFO "[T+{}] PSU rail engage requested"
void psu_rail_engage_requested(std::uint64_t t_ms);

// INFO "[T+{}] PSU heartbeat armed, hz={}"
void psu_heartbeat_armed_hz(std::uint64_t t_ms, std::uint32_t hz);

// INFO "Phase 0a: Waiting for hashboard dsPICs to boot (probing 0x50 ACK)..."
void phase_0a_waiting_hashboard_dspics_boot_probing_0x50_ack();

// INFO "EEPROM probe 0x50 attempt"
void eeprom_probe_0x50_attempt(std::uint32_t attempt, bool read_ok);

// INFO "Hashboard EEPROM 0x50 ACK — dsPICs ready"
void hashboard_eeprom_0x50_ack_dspics_ready(std::uint32_t attempts);

// WARN "Hashboard EEPROM did not ACK within 60 s — proceeding with PSU init anyway"
void hashboard_eeprom_did_not_ack_within_60_s_proceeding(std::uint32_t attempts);

// WARN "AM2 diagnostic stop after Phase 0 PSU path — stopping before dsPIC voltage enable, chain UART init,
//   Stratum, or work dispatch"
void am2_diagnostic_stop_after_phase_0_psu_path_stopping(std::uint64_t t_ms, bool psu_override, bool psu_object_opened, bool psu_heartbeat_thread);

// INFO "PSU heartbeat thread joined for Phase-0 diagnostic stop"
void psu_heartbeat_thread_joined_phase_0_diagnostic_stop();

// WARN "PSU watchdog disable failed during Phase-0 diagnostic stop"
void psu_watchdog_disable_failed_during_phase_0_diagnostic_stop(std::string_view error);

// WARN "PSU set_voltage_min failed during Phase-0 diagnostic stop"
void psu_set_voltage_min_failed_during_phase_0_diagnostic(std::string_view error);

// INFO "[T+{}] Phase 0p: post-EEPROM dsPIC firmware-boot grace ({} ms — bosminer's implicit minimum)"
void phase_0p_post_eeprom_dspic_firmware_boot_grace_ms(std::uint64_t t_ms, std::uint64_t dspic_boot_grace_ms);

// DEBUG "Phase 0p: post-EEPROM dsPIC grace disabled by config (am2_post_eeprom_dspic_grace_ms = 0)"
void phase_0p_post_eeprom_dspic_grace_disabled_config_am2();

// INFO "[T+{}] Phase 0s: hashboard-SKU energize-gate probes"
void phase_0s_hashboard_sku_energize_gate_probes(std::uint64_t t_ms, bool strict, bool accept_degraded, std::string_view probes);

// INFO "[T+{}] Phase 0s: energize gate ACCEPTED ({} chain(s) bound)"
void phase_0s_energize_gate_accepted_chain_s_bound(std::uint64_t t_ms, std::uint32_t chains, std::string_view bindings);

// WARN "[T+{}] [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] {}"
void energize_refused_telemetry_only_would_refuse_if_brova_am2(std::uint64_t t_ms, std::string_view reasons);

// WARN "[T+{}] [ENERGIZE-REFUSED but proceeding — BROVA_AM2_ACCEPT_DEGRADED_HARDWARE=1 lab override] {}"
void energize_refused_but_proceeding_brova_am2_accept_degraded_hardware(std::uint64_t t_ms, std::string_view reasons);

// ERROR "[T+{}] [ENERGIZE-REFUSED] {}"
void energize_refused(std::uint64_t t_ms, std::string_view reasons);

// INFO "[T+{}] Phase 0b: early fan autoconfig + RPM gate (BEFORE PIC GET_VERSION — bosminer-faithful order)"
void phase_0b_early_fan_autoconfig_rpm_gate_before_pic(std::uint64_t t_ms);

// INFO "[T+{}] Phase 0b: fans commanded to home cap PWM {} (no cold-boot burst); C49→C52 board-control mode
//   flipped"
void phase_0b_fans_commanded_home_cap_pwm_no_cold(std::uint64_t t_ms, std::uint8_t pwm, std::uint8_t uio, std::uint8_t configured_fan_max_pwm);

// INFO "[T+{}] Phase 0b: early fans gate cleared at {} RPM"
void phase_0b_early_fans_gate_cleared_rpm(std::uint64_t t_ms, std::uint32_t max_rpm);

// WARN "[T+{}] Phase 0b: early fans <1800 RPM after 3 s — fail-closed before PIC GET_VERSION"
void phase_0b_early_fans_below_1800_rpm_after_3(std::uint64_t t_ms, std::uint32_t max_rpm);

// WARN "[T+{}] Phase 0b: FanController open failed in early gate — fail-closed before PIC GET_VERSION"
void phase_0b_fancontroller_open_failed_early_gate_fail_closed(std::uint64_t t_ms);

// INFO "Wave-55l: chain UART decoupled from selected_pic_addr via BROVA_AM2_CHAIN_UART_OVERRIDE"
void wave_55l_chain_uart_decoupled_selected_pic_addr_via(std::uint8_t selected_pic_addr, std::string_view pic_serial_device, std::string_view chain_uart_device, std::optional<std::uint8_t> effective_chain_dspic_addr);

// INFO "AM2 route selection: selected PIC context vs effective chain UART"
void am2_route_selection_selected_pic_context_vs_effective_chain(std::uint8_t selected_pic_addr, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, std::optional<std::uint8_t> effective_chain_dspic_addr, bool chain_uart_override, std::string_view planned_chain_contexts);

// INFO "CE-012: run-scope hard-stop guard armed to de-energize ALL S19 dsPIC controllers on teardown (no
//   AC-cycle needed between standalone runs)"
void ce_012_run_scope_hard_stop_guard_armed_de(std::span<const std::uint8_t> teardown_disable_addrs, std::span<const std::uint8_t> active_dspic_addrs, std::uint8_t selected_pic_addr, std::optional<std::uint8_t> effective_chain_dspic_addr);

// INFO "PASSTHROUGH: skipping Phase 1-7 (bosminer owns PIC+chain init)"
void passthrough_skipping_phase_1_7_bosminer_owns_pic_chain();

// WARN "Could not open passthrough serial probe backend"
void could_not_open_passthrough_serial_probe_backend(std::string_view error, std::string_view path);

// INFO "Phase 1: PIC init at I2C 0x{:02X} (active-chain gated)"
void phase_1_pic_init_i2c_0x_active_chain_gated(std::uint8_t active_mask, std::uint8_t pic_addr);

// DEBUG "Phase 0d: warmup config enabled but env gate BROVA_AM2_PIC_RESET_AND_START_APP is OFF — keeping
//   byte-identical legacy behaviour (set env=1 to enable on this unit)"
void phase_0d_warmup_config_enabled_but_env_gate_brova();

// DEBUG "Phase 0d: warmup disabled by config (am2_dspic_warmup_before_get_version=false)"
void phase_0d_warmup_disabled_config_am2_dspic_warmup_before();

// INFO "[T+{}] Phase 0d: PIC reset+start-app warmup (variant={})"
void phase_0d_pic_reset_start_app_warmup_variant(std::uint64_t t_ms, std::uint8_t addr, std::string_view variant);

// INFO "[T+{}] Phase 0d (Wave-55l): bus-prime warmup on 0x{:02X} BEFORE selected 0x{:02X}"
void phase_0d_wave_55l_bus_prime_warmup_0x_before(std::uint64_t t_ms, std::uint8_t addr, std::uint8_t selected_addr);

// INFO "Phase 0d (Wave-55l): bus-prime warmup on 0x{:02X} OK"
void phase_0d_wave_55l_bus_prime_warmup_0x_ok(std::uint8_t addr);

// WARN "Phase 0d (Wave-55l): bus-prime warmup on 0x{:02X} FAILED (best-effort, continuing)"
void phase_0d_wave_55l_bus_prime_warmup_0x_failed(std::uint8_t addr, std::string_view error);

// INFO "[T+{}] Phase 0d: warmup prelude emitted OK — running 5×1Hz idle heartbeats"
void phase_0d_warmup_prelude_emitted_ok_running_5x1hz_idle(std::uint64_t t_ms);

// INFO "Phase 0d: idle heartbeat OK"
void phase_0d_idle_heartbeat_ok(std::uint32_t tick, std::uint32_t warmup_ok);

// WARN "Phase 0d: idle heartbeat failed (non-fatal, continuing)"
void phase_0d_idle_heartbeat_failed_non_fatal_continuing(std::uint32_t tick, std::string_view error);

// INFO "[T+{}] Phase 0d: warmup complete ({}/5 stable heartbeats) — proceeding to GET_VERSION"
void phase_0d_warmup_complete_5_stable_heartbeats_proceeding_get(std::uint64_t t_ms, std::uint32_t warmup_ok);

// INFO "[T+{}] Phase 0d (Wave-42): warmup prelude emitted OK — bosminer-faithful skip 5×1Hz heartbeats;
//   single 500 ms settle before GET_VERSION"
void phase_0d_wave_42_warmup_prelude_emitted_ok_bosminer(std::uint64_t t_ms);

// INFO "[T+{}] Phase 0d (Wave-42): 500 ms settle complete — proceeding to GET_VERSION"
void phase_0d_wave_42_500_ms_settle_complete_proceeding(std::uint64_t t_ms);

// WARN "Phase 0d: warmup prelude FAILED — falling through to legacy GET_VERSION (non-fatal)"
void phase_0d_warmup_prelude_failed_falling_through_legacy_get(std::string_view error, std::uint8_t addr);

// INFO "[T+{}] Phase 0d-post (Wave-55f): LM75A passthrough warmup ENGAGED — emitting 17 bosminer-faithful
//   0x3B/0x3C transactions to dsPIC 0x{:02X} AFTER BARE warmup (Wave-55g order). See
//   PHASE2C-DSPIC-RAIL-FAILURE-RE.md."
void phase_0d_post_wave_55f_lm75a_passthrough_warmup_engaged(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::uint32_t tx_count, bool bare_warmup_did_run);

// INFO "[T+{}] Phase 0d-post (Wave-55f): LM75A passthrough warmup OK (dsPIC FSM warmed; subsequent Kovu
//   SetVoltage should engage chip rail)"
void phase_0d_post_wave_55f_lm75a_passthrough_warmup_ok(std::uint64_t t_ms, std::uint8_t selected_pic_addr);

// WARN "Phase 0d-post (Wave-55f): LM75A passthrough warmup FAILED (continuing best-effort — chain-enum will
//   reveal if dsPIC was wedged)"
void phase_0d_post_wave_55f_lm75a_passthrough_warmup_failed(std::uint8_t selected_pic_addr, std::string_view error);

// INFO "[T+{}] Ghidra-RE PART B: SENSOR_ONLY — also warming the effective-chain dsPIC 0x{:02X} via LM75A
//   passthrough (selected pic 0x{:02X} already warmed; bosminer warms the chain dsPIC's FSM the same way).
//   reference_am2_25_bosminer_uses_kovu_rail_not_dspic_setvoltage.md"
void ghidra_re_part_b_sensor_only_also_warming_effective(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::uint8_t effective_chain_dspic_addr, std::uint32_t tx_count);

// INFO "[T+{}] Ghidra-RE PART B: chain dsPIC 0x{:02X} LM75A passthrough warmup OK (chain FSM warmed)"
void ghidra_re_part_b_chain_dspic_0x_lm75a_passthrough(std::uint64_t t_ms, std::uint8_t effective_chain_dspic_addr);

// WARN "Ghidra-RE PART B: chain dsPIC LM75A passthrough warmup FAILED (non-fatal — continuing; chain-enum
//   reveals if the chain dsPIC was wedged)"
void ghidra_re_part_b_chain_dspic_lm75a_passthrough_warmup(std::optional<std::uint8_t> effective_chain_dspic_addr, std::string_view error);

// DEBUG "Ghidra-RE PART B: SENSOR_ONLY set but effective-chain dsPIC addr == selected addr (0x{:02X}) — chain
//   pic already warmed, no extra warmup needed"
void ghidra_re_part_b_sensor_only_set_but_effective(std::uint64_t t_ms, std::uint8_t selected_pic_addr);

// DEBUG "Ghidra-RE PART B: SENSOR_ONLY set but no effective-chain dsPIC addr resolved from the chain UART
//   device — skipping chain-pic warmup"
void ghidra_re_part_b_sensor_only_set_but_no(std::uint64_t t_ms);

// WARN "BROVA_AM2_TRUST_RAIL_FALLBACK enabled; continuing after dsPIC GET_VERSION failure"
void brova_am2_trust_rail_fallback_enabled_continuing_after_dspic(std::string_view error);

// INFO "[T+{}] dsPIC fw_byte=0x{:02X} (validated against known dsPIC firmware byte set)"
void dspic_fw_byte_0x_validated_against_known_dspic_firmware(std::uint64_t t_ms, std::uint8_t fw);

// WARN "D8-6 COLD-PRECONDITION NOT MET: standalone run but dsPIC reports app-mode fw=0x{:02X} at the FIRST
//   GET_VERSION — the chip is bosminer-pre-engaged (WARM), not cold. Any enum>0 from THIS run is
//   INVALID-FOR-STANDALONE-CLAIM. AC-cycle + boot the BROVA_OS slot for a true cold (fw=0x82) standalone
//   proof."
void d8_6_cold_precondition_not_met_standalone_run_but(std::uint8_t fw);

// WARN "LAB-ONLY TRUST-THE-RAIL fallback: PIC GET_VERSION failed, so dsPIC SetVoltage is skipped and
//   ENABLE_VOLTAGE is attempted best-effort before chain UART enumeration."
void lab_only_trust_rail_fallback_pic_get_version_failed(std::uint8_t addr);

// WARN "TRUST-RAIL: dumy_read recovered FW byte; using detected protocol"
void trust_rail_dumy_read_recovered_fw_byte_using_detected(std::uint8_t addr, std::uint8_t fw);

// WARN "TRUST-RAIL: dumy_read also failed; defaulting to 0x89 framing (best-effort)"
void trust_rail_dumy_read_also_failed_defaulting_0x89_framing(std::uint8_t addr, std::string_view error);

// INFO "[T+{}] Rung 2: cold-engage left dsPIC in fw=0x82 (bootloader) — entering bounded JUMP-only re-verify
//   (flush → framed JUMP, NEVER a 2nd RESET) up to {} attempt(s) to reach fw=0x89"
void rung_2_cold_engage_left_dspic_fw_0x82_bootloader(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t jump_reverify_max);

// INFO "[T+{}] Rung 2 attempt {}/{}: flush → framed JUMP re-issued (no RESET); re-reading GET_VERSION"
void rung_2_attempt_flush_framed_jump_re_issued_no(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt, std::uint32_t jump_reverify_max);

// INFO "[T+{}] Rung 2 (RESET→JUMP): cold-engage left dsPIC in fw=0x82 (bootloader) — entering bounded FULL
//   flush→RESET→JUMP re-verify (post-RESET dwell {}ms) up to {} cycle(s) to reach fw=0x89 (LIVE TEST 2:
//   JUMP-only ×6 did not transition; the only 0x89 was effectively the 3rd full RESET→JUMP cycle)"
void rung_2_reset_jump_cold_engage_left_dspic_fw(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t reset_jump_reverify_max, std::uint64_t reset_dwell_ms);

// INFO "[T+{}] Rung 2 (RESET→JUMP) attempt {}/{}: flush→RESET→JUMP re-issued; re-reading GET_VERSION"
void rung_2_reset_jump_attempt_flush_reset_jump_re(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt, std::uint32_t reset_jump_reverify_max);

// WARN "Rung 2 (RESET→JUMP) attempt {}/{}: re-verify emit failed (non-fatal); re-reading GET_VERSION anyway"
void rung_2_reset_jump_attempt_re_verify_emit_failed(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max);

// INFO "[T+{}] Rung 2 (RESET→JUMP) attempt {}/{}: GET_VERSION fw_byte=0x{:02X}"
void rung_2_reset_jump_attempt_get_version_fw_byte(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt, std::uint8_t fw, std::uint32_t attempt_max);

// INFO "[T+{}] Rung 2 (RESET→JUMP): dsPIC reached fw=0x89 (FRAMED app mode) after {} full RESET→JUMP cycle(s)
//   — proceeding to cold_boot_init"
void rung_2_reset_jump_dspic_reached_fw_0x89_framed(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt);

// WARN "Rung 2 (RESET→JUMP): GET_VERSION read non-0x82/non-0x89 fw — stopping re-verify (downstream fw gate
//   handles it)"
void rung_2_reset_jump_get_version_read_non_0x82(std::uint8_t addr, std::uint8_t fw);

// WARN "Rung 2 (RESET→JUMP) attempt {}/{}: GET_VERSION re-read failed (non-fatal); keeping fw=0x82 and
//   retrying if cycles remain"
void rung_2_reset_jump_attempt_get_version_re_read(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max);

// WARN "[T+{}] Rung 2 (RESET→JUMP): re-verify exhausted {} cycle(s) without reaching fw=0x89; continuing with
//   fw=0x{:02X} (fail-closed exactly as today — chip stays in recoverable 0x82 bootloader)"
void rung_2_reset_jump_re_verify_exhausted_cycle_s(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t reset_jump_reverify_max, std::uint8_t detected_fw);

// INFO "RE-018 kernel-UART: chain1-work-tx already unbound; set BROVA_PREFER_KERNEL_UART=1"
void re_018_kernel_uart_chain1_work_tx_already_unbound();

// INFO "RE-018 kernel-UART: unbound chain1-work-tx from uio_pdrv_genirq (freed IRQ 165); set
//   BROVA_PREFER_KERNEL_UART=1 -> chain opens via kernel of_serial (selection=kernel-open)"
void re_018_kernel_uart_unbound_chain1_work_tx_uio();

// INFO "RE-018 kernel-UART: unbind returned an error but driver link is gone; set BROVA_PREFER_KERNEL_UART=1"
void re_018_kernel_uart_unbind_returned_error_but_driver(std::string_view error);

// WARN "RE-018 kernel-UART: chain1-work-tx unbind write failed and driver remains bound; leaving transport
//   selection unchanged (DevmemUart fallback)"
void re_018_kernel_uart_chain1_work_tx_unbind_write(std::string_view error);

}  // namespace brovand::s19j_hybrid_mining::bringup_events

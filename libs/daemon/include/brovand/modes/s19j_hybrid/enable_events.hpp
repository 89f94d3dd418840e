#pragma once
// The hybrid bring-up from the JUMP-only re-verify ladder to the post-ENABLE
// chain UART gate: the deferred rail, the HB_RESET pulses and hold, the fan
// gate, the dsPIC SetVoltage/ENABLE paths, the rail feedback diagnostics, the
// diagnostic stop, the PIC heartbeat, the settle, the glitch-mirror writes,
// the UART relay stage and the RX gate with its teardown.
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

namespace brovand::s19j_hybrid_mining::enable_events {

// The catalogue, in emission order (for tests and tools).
[[nodiscard]] std::span<const events::EventRow> table() noexcept;

// WARN "Rung 2 attempt {}/{}: JUMP-only re-verify emit failed (non-fatal); re-reading GET_VERSION anyway"
void rung_2_attempt_jump_only_re_verify_emit_failed(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max);

// WARN "Rung 2 attempt {}/{}: GET_VERSION re-read failed (non-fatal); keeping fw=0x82 and retrying if
//   attempts remain"
void rung_2_attempt_get_version_re_read_failed_non(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max);

// INFO "[T+{}] Rung 2 attempt {}/{}: GET_VERSION fw_byte=0x{:02X}"
void rung_2_attempt_get_version_fw_byte_0x(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt, std::uint8_t fw, std::uint32_t attempt_max);

// INFO "[T+{}] Rung 2: dsPIC reached fw=0x89 (FRAMED app mode) after {} JUMP-only re-verify attempt(s) —
//   proceeding to cold_boot_init"
void rung_2_dspic_reached_fw_0x89_framed_app_mode(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt);

// WARN "Rung 2: GET_VERSION read non-0x82/non-0x89 fw — stopping JUMP-only re-verify (downstream fw gate
//   handles it)"
void rung_2_get_version_read_non_0x82_non_0x89(std::uint8_t addr, std::uint8_t fw);

// WARN "[T+{}] Rung 2: JUMP-only re-verify exhausted {} attempt(s) without reaching fw=0x89; continuing with
//   fw=0x{:02X} (fail-closed exactly as today — chip stays in recoverable 0x82 bootloader)"
void rung_2_jump_only_re_verify_exhausted_attempt_s(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t jump_reverify_max, std::uint8_t detected_fw);

// INFO "[T+{}] WAKE-DSPIC-BEFORE-RAIL: main 12.8 V rail ASSERTED now (bosminer block-B order) — dsPIC already
//   at fw=0x89 from the standby warmup; Phase 2b/EBR ENABLE follows"
void wake_dspic_before_rail_main_12_8_v_rail(std::uint64_t t_ms, std::string_view model, double rail_v, std::uint32_t gpio);

// INFO "[T+{}] Phase 2b: Pulsing HB0..3_RESET (~20 ms LOW → HIGH each) before voltage enable"
void phase_2b_pulsing_hb0_3_reset_20_ms_low(std::uint64_t t_ms);

// WARN "BoardControl::open(uio17) FAILED — skipping HB resets (chain may remain wedged)"
void boardcontrol_open_uio17_failed_skipping_hb_resets_chain_may(std::string_view error);

// INFO "[T+{}] Phase 2b-extended: SKIPPED (am2_reset_hold_ms={} <= 20, using legacy pulse only)"
void phase_2b_extended_skipped_am2_reset_hold_ms_below(std::uint64_t t_ms, std::uint64_t reset_hold_ms);

// INFO "[T+{}] Phase 2b-extended: SKIPPED long reset hold on bosminer-handoff path
//   (BROVA_AM2_TRUST_RAIL_FALLBACK=1) — chips already engaged by bosminer, must not re-reset"
void phase_2b_extended_skipped_long_reset_hold_bosminer_handoff(std::uint64_t t_ms, std::uint64_t reset_hold_ms);

// INFO "[T+{}] Phase 2b-ext(EBR): bosminer-faithful order — assert HB_RESET LOW, energize rail UNDER reset,
//   release AFTER rail up"
void phase_2b_ext_ebr_bosminer_faithful_order_assert_hb(std::uint64_t t_ms, std::uint64_t reset_hold_ms);

// INFO "[T+{}] Phase 2b-ext(EBR): energizing chip rail (cold_boot_init: SetVoltage+ENABLE) WITH HB_RESET held
//   LOW"
void phase_2b_ext_ebr_energizing_chip_rail_cold_boot(std::uint64_t t_ms, bool ebr_minimal);

// INFO "[T+{}] Phase 2b-ext(EBR): HB_RESET released HIGH AFTER rail energized (bosminer order); Phase-3
//   ENABLE will be idempotent"
void phase_2b_ext_ebr_hb_reset_released_high_after(std::uint64_t t_ms);

// INFO "[T+{}] Phase 2b-extended: S9-pattern long reset hold ({} ms LOW, all slots) — devmem (AXI-GPIO
//   0x41210000), or plain-kernel-sysfs when BROVA_AM2_HB_RESET_REPOINT=1 (mechanism logged by
//   hold_resets_devmem)"
void phase_2b_extended_s9_pattern_long_reset_hold_ms(std::uint64_t t_ms, std::uint64_t reset_hold_ms, bool hb_reset_repoint);

// INFO "[T+{}] Phase 2b-extended: HB0..3_RESET held LOW {} ms then released HIGH via devmem (AXI-GPIO
//   0x41210000)"
void phase_2b_extended_hb0_3_reset_held_low_ms(std::uint64_t t_ms, std::uint64_t reset_hold_ms);

// WARN "[T+{}] Phase 2b-extended: devmem multi-slot reset hold FAILED (Phase 2b-post readback follows)"
void phase_2b_extended_devmem_multi_slot_reset_hold_failed(std::uint64_t t_ms, std::string_view error);

// INFO "[T+{}] Phase 2c-pre: SKIPPED — early Phase 0b fan gate already cleared
//   (am2_fan_gate_before_pic=true)"
void phase_2c_pre_skipped_early_phase_0b_fan_gate(std::uint64_t t_ms);

// INFO "[T+{}] Phase 2c-pre: fans-OK gate (Wave-3 missing-step fix)"
void phase_2c_pre_fans_ok_gate_wave_3_missing(std::uint64_t t_ms);

// WARN "[T+{}] FanController open(fan-control UIO) FAILED — fail-closed before voltage"
void fancontroller_open_fan_control_uio_failed_fail_closed_before(std::uint64_t t_ms);

// INFO "[T+{}] Phase 2c-pre: fans commanded to home cap PWM {} (no cold-boot burst)"
void phase_2c_pre_fans_commanded_home_cap_pwm_no(std::uint64_t t_ms, std::uint8_t pwm, std::uint8_t uio, std::uint8_t configured_fan_max_pwm);

// INFO "[T+{}] fans gate cleared at {} RPM"
void fans_gate_cleared_rpm(std::uint64_t t_ms, std::uint32_t max_rpm);

// WARN "[T+{}] Phase 2c-pre: fans <1800 RPM after 3 s — fail-closed before voltage"
void phase_2c_pre_fans_below_1800_rpm_after_3(std::uint64_t t_ms, std::uint32_t max_rpm);

// INFO "[T+{}] Phase 2c: 2 s settle window before per-chain ENABLE_VOLTAGE"
void phase_2c_2_s_settle_window_before_per_chain(std::uint64_t t_ms);

// WARN "[T+{}] Phase 3 (trust-rail): SetVoltage SKIPPED, calling ENABLE directly on dsPIC 0x{:02X}"
void phase_3_trust_rail_setvoltage_skipped_calling_enable_directly(std::uint64_t t_ms, std::uint8_t dspic_addr);

// INFO "[T+{}] ENABLE (trust-rail) ack received from dsPIC 0x{:02X}"
void enable_trust_rail_ack_received_dspic_0x(std::uint64_t t_ms, std::uint8_t dspic_addr);

// WARN "ENABLE_VOLTAGE failed in trust-rail mode; hard-stopping instead of blind chain init"
void enable_voltage_failed_trust_rail_mode_hard_stopping_instead(std::string_view error, std::uint8_t addr);

// WARN "PSU watchdog disable failed after trust-rail ENABLE failure"
void psu_watchdog_disable_failed_after_trust_rail_enable_failure(std::string_view error);

// WARN "PSU set_voltage_min failed after trust-rail ENABLE failure"
void psu_set_voltage_min_failed_after_trust_rail_enable(std::string_view error);

// INFO "PSU heartbeat thread joined after trust-rail ENABLE failure"
void psu_heartbeat_thread_joined_after_trust_rail_enable_failure();

// WARN "[T+{}] AM2 .25 OPEN-CORE experiment ARMED: enumerating the BM1362 chip string AT {} mV (open-core)
//   instead of {} mV (steady). Will ramp DOWN to {} mV after enum > 0. Matches LuxOS/.79 + bosminer + AMTC
//   cold-boot."
void am2_25_open_core_experiment_armed_enumerating_bm1362_chip(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint16_t open_core_mv, std::uint16_t ramp_down_mv);

// INFO "[T+{}] Phase 3: PIC cold_boot_init starting (GET_VERSION → HB gate → SetVoltage target_mv=13700 →
//   ENABLE; RESET/JUMP banned)"
void phase_3_pic_cold_boot_init_starting_get_version(std::uint64_t t_ms, std::uint16_t target_mv, bool skip_warmup_loop, bool postjump_keepalive_active, bool rejump_before_enable_active, bool skip_setvoltage_keep_enable_active, bool bosminer_minimal_enable_active);

// INFO "[T+{}] dsPIC cold_boot_init returned OK (SetVoltage applied, ENABLE_VOLTAGE accepted at protocol
//   level — firmware-byte ACK/echo, NOT a rail measurement); chain rail at target_mv=13700 is UNVERIFIED
//   until Phase 4 chain enumeration"
void dspic_cold_boot_init_returned_ok_setvoltage_applied_enable(std::uint64_t t_ms, std::uint16_t target_mv);

// INFO "[T+{}] Wave-25.9: best-effort warmup + voltage-enable on other active dsPIC addresses"
void wave_25_9_best_effort_warmup_voltage_enable_other(std::uint64_t t_ms, std::span<const std::uint8_t> other_pics);

// INFO "Wave-25.9: warmup chain emitted OK on 0x{:02X}"
void wave_25_9_warmup_chain_emitted_ok_0x(std::uint8_t addr);

// WARN "Wave-25.9: warmup chain on 0x{:02X} FAILED (best-effort, skipping cold_boot_init for this PIC)"
void wave_25_9_warmup_chain_0x_failed_best_effort(std::uint8_t addr, bool target_is_effective_chain, std::string_view error);

// WARN "Wave-25.9: 0x{:02X} fewer than 5 stable beats — skipping cold_boot_init"
void wave_25_9_0x_fewer_than_5_stable_beats(std::uint8_t addr, std::uint32_t beats_ok, bool target_is_effective_chain);

// INFO "Wave-25.10: direct SetVoltage on dsPIC 0x{:02X} (bypass cold_boot_init wrapper)"
void wave_25_10_direct_setvoltage_dspic_0x_bypass_cold(std::uint8_t addr, std::uint16_t target_mv);

// INFO "Wave-25.10: 0x{:02X} SetVoltage OK"
void wave_25_10_0x_setvoltage_ok(std::uint8_t addr);

// WARN "Wave-25.10: 0x{:02X} SetVoltage FAILED (best-effort, continuing)"
void wave_25_10_0x_setvoltage_failed_best_effort_continuing(std::uint8_t addr, std::string_view error, bool target_is_effective_chain);

// INFO "Wave-25.10: 0x{:02X} ENABLE_VOLTAGE accepted; rail unverified until Phase 4 chain enumeration"
void wave_25_10_0x_enable_voltage_accepted_rail_unverified(std::uint8_t addr);

// WARN "Wave-25.10: 0x{:02X} ENABLE_VOLTAGE FAILED"
void wave_25_10_0x_enable_voltage_failed(std::uint8_t addr, std::string_view error, bool target_is_effective_chain, bool require_real_ack);

// INFO "Wave-57: 0x{:02X} framed GET_VOLTAGE(0x3B) post-ENABLE rail readback mv={} (diagnostic;
//   ~13700=engaged, ~0/low=dead)"
void wave_57_0x_framed_get_voltage_0x3b_post_enable_rail(std::uint8_t addr, std::uint16_t mv);

// WARN "Wave-57: 0x{:02X} framed GET_VOLTAGE(0x3B) post-ENABLE readback failed (diagnostic only)"
void wave_57_0x_framed_get_voltage_0x3b_post_enable_readback(std::uint8_t addr, std::string_view error);

// INFO "Wave-57: 0x{:02X} MEASURE_VOLTAGE(0x3A) analog-ADC rail readback mv={} (diagnostic; stronger rail
//   proxy than 0x3B, still NOT physical/DMM proof)"
void wave_57_0x_measure_voltage_0x3a_analog_adc_rail(std::uint8_t addr, std::uint16_t mv);

// WARN "Wave-57: 0x{:02X} MEASURE_VOLTAGE(0x3A) readback failed (diagnostic only)"
void wave_57_0x_measure_voltage_0x3a_readback_failed_diagnostic(std::uint8_t addr, std::string_view error);

// INFO "[T+{}] dsPIC voltage feedback (selected PIC 0x{:02X}, mv={}, target_mv={}) — diagnostic only;
//   readback is NOT physical rail proof"
void dspic_voltage_feedback_selected_pic_0x_mv_target_mv(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// INFO "[T+{}] dsPIC ANALOG-ADC rail measure (selected PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A) —
//   diagnostic only; stronger rail proxy than 0x3B, still NOT physical (DMM) proof"
void dspic_analog_adc_rail_measure_selected_pic_0x_mv(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// WARN "dsPIC analog-ADC rail measure failed (selected PIC 0x{:02X}, opcode=0x3A) — diagnostic only; firmware
//   may not answer 0x3A"
void dspic_analog_adc_rail_measure_failed_selected_pic_0x(std::uint8_t addr, std::string_view error);

// WARN "dsPIC 0x3B read failed (selected PIC 0x{:02X}) — clean fw=0x89 wrong-opcode refusal falls through to
//   0x3A; parser-health error does NOT (BROVA_EE N1)"
void dspic_0x3b_read_failed_selected_pic_0x_clean_fw(std::uint8_t addr, std::string_view error, bool clean_3b_refusal);

// INFO "[T+{}] dsPIC ANALOG-ADC rail measure via BLK-5 fall-through (selected PIC 0x{:02X}, mv={},
//   target_mv={}, opcode=0x3A) — RAIL_UP when mv ~ target_mv; diagnostic only"
void dspic_analog_adc_rail_measure_via_blk_5_fall_through_selected(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// WARN "dsPIC 0x3A measure also failed (selected PIC 0x{:02X}, BLK-5 fall-through) — firmware may not answer
//   0x3A"
void dspic_0x3a_measure_also_failed_selected_pic_0x_blk(std::uint8_t addr, std::string_view error);

// INFO "[T+{}] dsPIC voltage feedback (EFFECTIVE chain PIC 0x{:02X}, mv={}, target_mv={}) — diagnostic only;
//   mv far below target_mv ⇒ on-hashboard DC-DC likely NOT energized despite ENABLE ACK (needs DMM proof)"
void dspic_voltage_feedback_effective_chain_pic_0x_mv_target(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// INFO "[T+{}] dsPIC ANALOG-ADC rail measure (EFFECTIVE chain PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A)
//   — diagnostic only; mv far below target_mv ⇒ on-hashboard DC-DC likely NOT energized despite ENABLE ACK
//   (corroborate with DMM, Procedure B)"
void dspic_analog_adc_rail_measure_effective_chain_pic_0x(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// WARN "dsPIC analog-ADC rail measure failed (EFFECTIVE chain PIC 0x{:02X}, opcode=0x3A) — diagnostic only;
//   firmware may not answer 0x3A"
void dspic_analog_adc_rail_measure_failed_effective_chain_pic(std::uint8_t addr, std::string_view error);

// WARN "dsPIC 0x3B read failed (EFFECTIVE chain PIC 0x{:02X}) — a clean fw=0x89 wrong-opcode refusal falls
//   through to 0x3A; a parser-health error does NOT (BROVA_EE N1)"
void dspic_0x3b_read_failed_effective_chain_pic_0x_clean(std::uint8_t addr, std::string_view error, bool clean_3b_refusal);

// INFO "[T+{}] dsPIC ANALOG-ADC rail measure via BLK-5 fall-through (EFFECTIVE chain PIC 0x{:02X}, mv={},
//   target_mv={}, opcode=0x3A) — RAIL_UP when mv ~ target_mv; software ADC proxy, diagnostic only"
void dspic_analog_adc_rail_measure_via_blk_5_fall_through_effective(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv);

// WARN "dsPIC 0x3A measure also failed (EFFECTIVE chain PIC 0x{:02X}, BLK-5 fall-through) — firmware may not
//   answer 0x3A"
void dspic_0x3a_measure_also_failed_effective_chain_pic_0x(std::uint8_t addr, std::string_view error);

// INFO "[T+{}] AM2 .25 rail-proxy verdict: lm75={:.2}C delta={:.2}C verdict={} (EFFECTIVE chain PIC 0x{:02X},
//   0x3B/0x3C passthrough) — RAIL_UP = chips drawing power (warming board); RAIL_COLD = decoded but ~ambient
//   & not rising; UNAVAILABLE = dsPIC passthrough silent. No-DMM rail-physical proxy (corroborate with DMM,
//   Procedure B)."
void am2_25_rail_proxy_verdict_lm75_c_delta_c(std::uint64_t t_ms, std::uint8_t addr, double lm75_c, double delta_c, std::uint8_t sensors_ok_read1, std::uint8_t sensors_ok_read2, std::uint64_t delta_ms, bool above_ambient, bool delta_up, std::string_view verdict);

// INFO "[T+{}] DIE-TEMP RAIL PROXY (EFFECTIVE chain PIC 0x{:02X}): max LM75 board temp = {:.2} C across {}
//   sensor(s) — WELL ABOVE ambient (~room temp) ⇒ chip rail is PHYSICALLY delivering power (chips drawing);
//   ~ambient ⇒ rail NOT engaged. No-DMM rail-physical signal (corroborate with DMM, Procedure B)."
void die_temp_rail_proxy_effective_chain_pic_0x_max(std::uint64_t t_ms, std::uint8_t addr, double board_temp_c, std::uint8_t sensors_ok);

// WARN "[T+{}] DIE-TEMP RAIL PROXY (EFFECTIVE chain PIC 0x{:02X}): LM75 board temp unreadable via dsPIC
//   passthrough (all 4 sensors NaN/err) — rail-physical signal unavailable; DMM (Procedure B) is the
//   remaining option"
void die_temp_rail_proxy_effective_chain_pic_0x_lm75(std::uint64_t t_ms, std::uint8_t addr);

// INFO "[T+{}] RAW FRAMED TELEMETRY DUMP (0x{:02X}): dumping byte-wise GET_VOLTAGE (0x3B) + MEASURE (0x3A)
//   replies on the EFFECTIVE chain dsPIC — diagnostic only, read-only"
void raw_framed_telemetry_dump_0x_dumping_byte_wise_get(std::uint64_t t_ms, std::uint8_t addr);

// INFO "[T+{}] RAW FRAMED TELEMETRY DUMP (0x{:02X}) summary — empty Vec means the byte-wise read was
//   incomplete (partial bytes are in the per-call warn line above). All-0x8A repeats ⇒ FW-byte echo only (no
//   real telemetry); a leading [3B/3A echo, status, v_hi, v_lo, …] ⇒ real framed data. Diagnostic only."
void raw_framed_telemetry_dump_0x_summary_empty_vec_means(std::uint64_t t_ms, std::uint8_t addr, std::span<const std::uint8_t> get_voltage_3b_len9, std::span<const std::uint8_t> get_voltage_3b_len6, std::span<const std::uint8_t> measure_3a_len9, std::span<const std::uint8_t> measure_3a_len6);

// WARN "AM2 diagnostic stop after dsPIC SetVoltage/ENABLE classification — no chain UART probe, no BM1362
//   init, no Stratum, no work dispatch"
void am2_diagnostic_stop_after_dspic_setvoltage_enable_classification_no(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs);

// WARN "AM2 I2C service missing during dsPIC-enable diagnostic stop; forcing PWR_CONTROL low next"
void am2_i2c_service_missing_during_dspic_enable_diagnostic_stop();

// INFO "PIC heartbeat thread joined for dsPIC-enable diagnostic stop"
void pic_heartbeat_thread_joined_dspic_enable_diagnostic_stop();

// INFO "PSU heartbeat thread joined for dsPIC-enable diagnostic stop"
void psu_heartbeat_thread_joined_dspic_enable_diagnostic_stop();

// WARN "PSU watchdog disable failed during dsPIC-enable diagnostic stop"
void psu_watchdog_disable_failed_during_dspic_enable_diagnostic_stop(std::string_view error);

// WARN "PSU set_voltage_min failed during dsPIC-enable diagnostic stop"
void psu_set_voltage_min_failed_during_dspic_enable_diagnostic(std::string_view error);

// INFO "[T+{}] Phase 3d: Starting PIC heartbeat thread (moved before chain UART probe)"
void phase_3d_starting_pic_heartbeat_thread_moved_before_chain(std::uint64_t t_ms);

// INFO "[T+{}] Phase 3d: BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS — heartbeating selected dsPIC + every other
//   active dsPIC (incl. effective chain dsPIC)"
void phase_3d_brova_am2_heartbeat_all_active_pics_heartbeating(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::span<const std::uint8_t> additional_addrs);

// INFO "[T+{}] Phase 3c: post-ENABLE settle window ({} ms, S9 4 s pattern)"
void phase_3c_post_enable_settle_window_ms_s9_4(std::uint64_t t_ms, std::uint64_t settle_ms);

// INFO "Phase 3c-pre-gate: passthrough mode — diagnostic-only glitch mirror write skipped"
void phase_3c_pre_gate_passthrough_mode_diagnostic_only_glitch();

// INFO "Phase 3c-pre-gate: am2_force_braiins_glitch_mirror_write disabled — skipping diagnostic-only mirror
//   write"
void phase_3c_pre_gate_am2_force_braiins_glitch_mirror();

// WARN "Phase 3c-pre-gate BraiinsGlitchMonitor::open() failed; skipping diagnostic write (stock hw / no
//   Braiins-am2 IP)"
void phase_3c_pre_gate_braiinsglitchmonitor_open_failed_skipping_diagnostic();

// WARN "Phase 3c-pre-gate: no glitch-status offset for phys_idx (chain1=2 / chain4=3 only); skipping"
void phase_3c_pre_gate_no_glitch_status_offset_phys(std::uint8_t chain_id, std::uint8_t phys_idx);

// WARN "Phase 3c-pre-gate Braiins glitch mirror write FAILED (diagnostic-only)"
void phase_3c_pre_gate_braiins_glitch_mirror_write_failed(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::string_view error);

// INFO "Phase 3c-pre-gate Braiins glitch mirror force-write attempt (diagnostic-only, Braiins-am2)"
void phase_3c_pre_gate_braiins_glitch_mirror_force_write(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t pre_read, std::uint32_t post_read);

// WARN "Phase 3c-pre-gate glitch mirror readback != write (expected Phase 9A NO-OP). BM1362 relay candidate
//   writes are lab-gated."
void phase_3c_pre_gate_glitch_mirror_readback_ne_write(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t post_read);

// INFO "Phase 3c-pre-gate: no cached BraiinsGlitchMonitor — UIO mirror write skipped (stock hw or early-init
//   log)"
void phase_3c_pre_gate_no_cached_braiinsglitchmonitor_uio_mirror(std::uint8_t chain_id, std::uint8_t phys_idx);

// INFO "Phase 3c-pre-gate: Braiins glitch mirror UIO write attempt (cached fd, diagnostic-only)"
void phase_3c_pre_gate_braiins_glitch_mirror_uio_write_attempt(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint8_t uio, std::uint32_t post_read);

// WARN "Phase 3c-pre-gate: Braiins glitch mirror UIO write FAILED (diagnostic-only)"
void phase_3c_pre_gate_braiins_glitch_mirror_uio_write_failed(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint8_t uio, std::string_view error);

// WARN "Phase 3b1-relay: SerialChainBackend::open failed; skipping pre-gate relay enable"
void phase_3b1_relay_serialchainbackend_open_failed_skipping_pre_gate(std::uint8_t chain_id, std::string_view serial_device, std::string_view error);

// INFO "Phase 3b1-relay: optional BM1362 UART relay lab stage complete"
void phase_3b1_relay_optional_bm1362_uart_relay_lab_stage(std::uint8_t chain_id, std::string_view serial_device, bool relay_lab_enabled, std::string_view relay_result);

// WARN "Configured chain UART RX gate failed"
void configured_chain_uart_rx_gate_failed(std::string_view error, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, bool allow_fallback_scan);

// WARN "Post-ENABLE chain UART RX gate failed; fallback UART scan skipped (set BROVA_AM2_UART_FALLBACK_SCAN=1
//   for bounded lab sweep); tearing down PIC/PSU watchdog state before returning"
void post_enable_chain_uart_rx_gate_failed_fallback_uart(std::string_view error);

// INFO "PIC voltage disabled after chain UART RX gate failure"
void pic_voltage_disabled_after_chain_uart_rx_gate_failure(std::uint8_t addr);

// WARN "PIC voltage disable failed after chain UART RX gate failure"
void pic_voltage_disable_failed_after_chain_uart_rx_gate_failure(std::string_view error, std::uint8_t addr);

// WARN "BROVA_AM2_UART_FALLBACK_SCAN=1; scanning all AM2 UART candidates before power teardown"
void brova_am2_uart_fallback_scan_1_scanning_all_am2(std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device);

// WARN "AM2 UART fallback found chip responses after configured UART gate failure"
void am2_uart_fallback_found_chip_responses_after_configured_uart(std::string_view selected_pic_serial_device, std::string_view previous_chain_uart_device, std::string_view selected_serial, std::uint32_t chip_like_count);

// WARN "Post-ENABLE chain UART RX gate failed after opt-in fallback scan; tearing down PIC/PSU watchdog state
//   before returning"
void post_enable_chain_uart_rx_gate_failed_after_opt(std::string_view error);

// INFO "PIC voltage disabled after chain UART RX gate failure"
void pic_voltage_disabled_after_chain_uart_rx_gate_failure_with_scan(std::uint8_t addr);

// WARN "PIC voltage disable failed after chain UART RX gate failure"
void pic_voltage_disable_failed_after_chain_uart_rx_gate_failure_with_scan(std::string_view error, std::uint8_t addr);

// INFO "PIC heartbeat thread joined after chain UART RX gate failure"
void pic_heartbeat_thread_joined_after_chain_uart_rx_gate();

// WARN "PSU watchdog disable failed after chain UART RX gate failure"
void psu_watchdog_disable_failed_after_chain_uart_rx_gate(std::string_view error);

// WARN "PSU set_voltage_min failed after chain UART RX gate failure"
void psu_set_voltage_min_failed_after_chain_uart_rx(std::string_view error);

// INFO "PSU heartbeat thread joined after chain UART RX gate failure"
void psu_heartbeat_thread_joined_after_chain_uart_rx_gate();

}  // namespace brovand::s19j_hybrid_mining::enable_events

#include <brovand/modes/s19j_hybrid/enable_events.hpp>

#include <array>

namespace brovand::s19j_hybrid_mining::enable_events {

namespace {

using namespace events;
using Level = brovand_common::log::Level;

constexpr std::array<EventRow, 97> TABLE = {{
    {"Rung 2 attempt {}/{}: JUMP-only re-verify emit failed (non-fatal); re-reading GET_VERSION anyway", "addr,attempt,error", Level::Warn},
    {"Rung 2 attempt {}/{}: GET_VERSION re-read failed (non-fatal); keeping fw=0x82 and retrying if attempts remain", "addr,attempt,error", Level::Warn},
    {"[T+{}] Rung 2 attempt {}/{}: GET_VERSION fw_byte=0x{:02X}", "t_ms,addr,attempt,fw", Level::Info},
    {"[T+{}] Rung 2: dsPIC reached fw=0x89 (FRAMED app mode) after {} JUMP-only re-verify attempt(s) — proceeding to cold_boot_init", "t_ms,addr,attempt", Level::Info},
    {"Rung 2: GET_VERSION read non-0x82/non-0x89 fw — stopping JUMP-only re-verify (downstream fw gate handles it)", "addr,fw", Level::Warn},
    {"[T+{}] Rung 2: JUMP-only re-verify exhausted {} attempt(s) without reaching fw=0x89; continuing with fw=0x{:02X} (fail-closed exactly as today — chip stays in recoverable 0x82 bootloader)", "t_ms,addr,jump_reverify_max,detected_fw", Level::Warn},
    {"[T+{}] WAKE-DSPIC-BEFORE-RAIL: main 12.8 V rail ASSERTED now (bosminer block-B order) — dsPIC already at fw=0x89 from the standby warmup; Phase 2b/EBR ENABLE follows", "model,rail_v,gpio,t_ms", Level::Info},
    {"[T+{}] Phase 2b: Pulsing HB0..3_RESET (~20 ms LOW → HIGH each) before voltage enable", "t_ms", Level::Info},
    {"BoardControl::open(uio17) FAILED — skipping HB resets (chain may remain wedged)", "error", Level::Warn},
    {"[T+{}] Phase 2b-extended: SKIPPED (am2_reset_hold_ms={} <= 20, using legacy pulse only)", "t_ms,reset_hold_ms", Level::Info},
    {"[T+{}] Phase 2b-extended: SKIPPED long reset hold on bosminer-handoff path (BROVA_AM2_TRUST_RAIL_FALLBACK=1) — chips already engaged by bosminer, must not re-reset", "t_ms,reset_hold_ms", Level::Info},
    {"[T+{}] Phase 2b-ext(EBR): bosminer-faithful order — assert HB_RESET LOW, energize rail UNDER reset, release AFTER rail up", "t_ms,reset_hold_ms", Level::Info},
    {"[T+{}] Phase 2b-ext(EBR): energizing chip rail (cold_boot_init: SetVoltage+ENABLE) WITH HB_RESET held LOW", "t_ms,ebr_minimal", Level::Info},
    {"[T+{}] Phase 2b-ext(EBR): HB_RESET released HIGH AFTER rail energized (bosminer order); Phase-3 ENABLE will be idempotent", "t_ms", Level::Info},
    {"[T+{}] Phase 2b-extended: S9-pattern long reset hold ({} ms LOW, all slots) — devmem (AXI-GPIO 0x41210000), or plain-kernel-sysfs when BROVA_AM2_HB_RESET_REPOINT=1 (mechanism logged by hold_resets_devmem)", "t_ms,reset_hold_ms,hb_reset_repoint", Level::Info},
    {"[T+{}] Phase 2b-extended: HB0..3_RESET held LOW {} ms then released HIGH via devmem (AXI-GPIO 0x41210000)", "t_ms,reset_hold_ms", Level::Info},
    {"[T+{}] Phase 2b-extended: devmem multi-slot reset hold FAILED (Phase 2b-post readback follows)", "t_ms,error", Level::Warn},
    {"[T+{}] Phase 2c-pre: SKIPPED — early Phase 0b fan gate already cleared (am2_fan_gate_before_pic=true)", "t_ms", Level::Info},
    {"[T+{}] Phase 2c-pre: fans-OK gate (Wave-3 missing-step fix)", "t_ms", Level::Info},
    {"[T+{}] FanController open(fan-control UIO) FAILED — fail-closed before voltage", "t_ms", Level::Warn},
    {"[T+{}] Phase 2c-pre: fans commanded to home cap PWM {} (no cold-boot burst)", "pwm,uio,configured_fan_max_pwm,t_ms", Level::Info},
    {"[T+{}] fans gate cleared at {} RPM", "max_rpm,t_ms", Level::Info},
    {"[T+{}] Phase 2c-pre: fans <1800 RPM after 3 s — fail-closed before voltage", "max_rpm,t_ms", Level::Warn},
    {"[T+{}] Phase 2c: 2 s settle window before per-chain ENABLE_VOLTAGE", "t_ms", Level::Info},
    {"[T+{}] Phase 3 (trust-rail): SetVoltage SKIPPED, calling ENABLE directly on dsPIC 0x{:02X}", "t_ms", Level::Warn},
    {"[T+{}] ENABLE (trust-rail) ack received from dsPIC 0x{:02X}", "t_ms", Level::Info},
    {"ENABLE_VOLTAGE failed in trust-rail mode; hard-stopping instead of blind chain init", "error,addr", Level::Warn},
    {"PSU watchdog disable failed after trust-rail ENABLE failure", "error", Level::Warn},
    {"PSU set_voltage_min failed after trust-rail ENABLE failure", "error", Level::Warn},
    {"PSU heartbeat thread joined after trust-rail ENABLE failure", "", Level::Info},
    {"[T+{}] AM2 .25 OPEN-CORE experiment ARMED: enumerating the BM1362 chip string AT {} mV (open-core) instead of {} mV (steady). Will ramp DOWN to {} mV after enum > 0. Matches LuxOS/.79 + bosminer + AMTC cold-boot.", "t_ms,steady_mv,open_core_mv,env_gate=BROVA_AM2_OPEN_CORE_VOLTAGE=1 + .25 fingerprint + BROVA_AM2_ALLOW_LAB_OVERVOLT=1", Level::Warn},
    {"[T+{}] Phase 3: PIC cold_boot_init starting (GET_VERSION → HB gate → SetVoltage target_mv=13700 → ENABLE; RESET/JUMP banned)", "t_ms,target_mv,skip_warmup_loop,postjump_keepalive_active,rejump_before_enable_active,skip_setvoltage_keep_enable_active,bosminer_minimal_enable_active", Level::Info},
    {"[T+{}] dsPIC cold_boot_init returned OK (SetVoltage applied, ENABLE_VOLTAGE accepted at protocol level — firmware-byte ACK/echo, NOT a rail measurement); chain rail at target_mv=13700 is UNVERIFIED until Phase 4 chain enumeration", "t_ms,target_mv", Level::Info},
    {"[T+{}] Wave-25.9: best-effort warmup + voltage-enable on other active dsPIC addresses", "t_ms,other_pics", Level::Info},
    {"Wave-25.9: warmup chain emitted OK on 0x{:02X}", "addr", Level::Info},
    {"Wave-25.9: warmup chain on 0x{:02X} FAILED (best-effort, skipping cold_boot_init for this PIC)", "addr,target_is_effective_chain,error", Level::Warn},
    {"Wave-25.9: 0x{:02X} fewer than 5 stable beats — skipping cold_boot_init", "addr,beats_ok,target_is_effective_chain", Level::Warn},
    {"Wave-25.10: direct SetVoltage on dsPIC 0x{:02X} (bypass cold_boot_init wrapper)", "addr,target_mv", Level::Info},
    {"Wave-25.10: 0x{:02X} SetVoltage OK", "addr", Level::Info},
    {"Wave-25.10: 0x{:02X} SetVoltage FAILED (best-effort, continuing)", "addr,error,target_is_effective_chain", Level::Warn},
    {"Wave-25.10: 0x{:02X} ENABLE_VOLTAGE accepted; rail unverified until Phase 4 chain enumeration", "addr", Level::Info},
    {"Wave-25.10: 0x{:02X} ENABLE_VOLTAGE FAILED", "addr,error,target_is_effective_chain,require_real_ack", Level::Warn},
    {"Wave-57: 0x{:02X} framed GET_VOLTAGE(0x3B) post-ENABLE rail readback mv={} (diagnostic; ~13700=engaged, ~0/low=dead)", "addr,mv", Level::Info},
    {"Wave-57: 0x{:02X} framed GET_VOLTAGE(0x3B) post-ENABLE readback failed (diagnostic only)", "addr,error", Level::Warn},
    {"Wave-57: 0x{:02X} MEASURE_VOLTAGE(0x3A) analog-ADC rail readback mv={} (diagnostic; stronger rail proxy than 0x3B, still NOT physical/DMM proof)", "addr,mv", Level::Info},
    {"Wave-57: 0x{:02X} MEASURE_VOLTAGE(0x3A) readback failed (diagnostic only)", "addr,error", Level::Warn},
    {"[T+{}] dsPIC voltage feedback (selected PIC 0x{:02X}, mv={}, target_mv={}) — diagnostic only; readback is NOT physical rail proof", "addr,mv,target_mv,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"[T+{}] dsPIC ANALOG-ADC rail measure (selected PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A) — diagnostic only; stronger rail proxy than 0x3B, still NOT physical (DMM) proof", "addr,mv,target_mv,opcode=0x3A-measure-analog-adc,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"dsPIC analog-ADC rail measure failed (selected PIC 0x{:02X}, opcode=0x3A) — diagnostic only; firmware may not answer 0x3A", "addr,error", Level::Warn},
    {"dsPIC 0x3B read failed (selected PIC 0x{:02X}) — clean fw=0x89 wrong-opcode refusal falls through to 0x3A; parser-health error does NOT (BROVA_EE N1)", "addr,error,clean_3b_refusal", Level::Warn},
    {"[T+{}] dsPIC ANALOG-ADC rail measure via BLK-5 fall-through (selected PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A) — RAIL_UP when mv ~ target_mv; diagnostic only", "addr,mv,target_mv,opcode=0x3A-measure-analog-adc,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"dsPIC 0x3A measure also failed (selected PIC 0x{:02X}, BLK-5 fall-through) — firmware may not answer 0x3A", "addr,error", Level::Warn},
    {"[T+{}] dsPIC voltage feedback (EFFECTIVE chain PIC 0x{:02X}, mv={}, target_mv={}) — diagnostic only; mv far below target_mv ⇒ on-hashboard DC-DC likely NOT energized despite ENABLE ACK (needs DMM proof)", "addr,mv,target_mv,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"[T+{}] dsPIC ANALOG-ADC rail measure (EFFECTIVE chain PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A) — diagnostic only; mv far below target_mv ⇒ on-hashboard DC-DC likely NOT energized despite ENABLE ACK (corroborate with DMM, Procedure B)", "addr,mv,target_mv,opcode=0x3A-measure-analog-adc,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"dsPIC analog-ADC rail measure failed (EFFECTIVE chain PIC 0x{:02X}, opcode=0x3A) — diagnostic only; firmware may not answer 0x3A", "addr,error", Level::Warn},
    {"dsPIC 0x3B read failed (EFFECTIVE chain PIC 0x{:02X}) — a clean fw=0x89 wrong-opcode refusal falls through to 0x3A; a parser-health error does NOT (BROVA_EE N1)", "addr,error,clean_3b_refusal", Level::Warn},
    {"[T+{}] dsPIC ANALOG-ADC rail measure via BLK-5 fall-through (EFFECTIVE chain PIC 0x{:02X}, mv={}, target_mv={}, opcode=0x3A) — RAIL_UP when mv ~ target_mv; software ADC proxy, diagnostic only", "addr,mv,target_mv,opcode=0x3A-measure-analog-adc,rail_proof=ack-readback-not-physical-rail-proof,t_ms", Level::Info},
    {"dsPIC 0x3A measure also failed (EFFECTIVE chain PIC 0x{:02X}, BLK-5 fall-through) — firmware may not answer 0x3A", "addr,error", Level::Warn},
    {"[T+{}] AM2 .25 rail-proxy verdict: lm75={:.2}C delta={:.2}C verdict={} (EFFECTIVE chain PIC 0x{:02X}, 0x3B/0x3C passthrough) — RAIL_UP = chips drawing power (warming board); RAIL_COLD = decoded but ~ambient & not rising; UNAVAILABLE = dsPIC passthrough silent. No-DMM rail-physical proxy (corroborate with DMM, Procedure B).", "addr,lm75_c,delta_c,sensors_ok_read1,sensors_ok_read2,delta_ms,above_ambient,delta_up,verdict,rail_proof=lm75-die-temp-proxy-not-physical-dmm,t_ms", Level::Info},
    {"[T+{}] DIE-TEMP RAIL PROXY (EFFECTIVE chain PIC 0x{:02X}): max LM75 board temp = {:.2} C across {} sensor(s) — WELL ABOVE ambient (~room temp) ⇒ chip rail is PHYSICALLY delivering power (chips drawing); ~ambient ⇒ rail NOT engaged. No-DMM rail-physical signal (corroborate with DMM, Procedure B).", "addr,board_temp_c,sensors_ok,t_ms", Level::Info},
    {"[T+{}] DIE-TEMP RAIL PROXY (EFFECTIVE chain PIC 0x{:02X}): LM75 board temp unreadable via dsPIC passthrough (all 4 sensors NaN/err) — rail-physical signal unavailable; DMM (Procedure B) is the remaining option", "addr,t_ms", Level::Warn},
    {"[T+{}] RAW FRAMED TELEMETRY DUMP (0x{:02X}): dumping byte-wise GET_VOLTAGE (0x3B) + MEASURE (0x3A) replies on the EFFECTIVE chain dsPIC — diagnostic only, read-only", "addr,t_ms", Level::Info},
    {"[T+{}] RAW FRAMED TELEMETRY DUMP (0x{:02X}) summary — empty Vec means the byte-wise read was incomplete (partial bytes are in the per-call warn line above). All-0x8A repeats ⇒ FW-byte echo only (no real telemetry); a leading [3B/3A echo, status, v_hi, v_lo, …] ⇒ real framed data. Diagnostic only.", "addr,get_voltage_3b_len9,get_voltage_3b_len6,measure_3a_len9,measure_3a_len6,t_ms", Level::Info},
    {"AM2 diagnostic stop after dsPIC SetVoltage/ENABLE classification — no chain UART probe, no BM1362 init, no Stratum, no work dispatch", "t_ms,env_gate=BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE=1,selected_pic_addr,active_chains,active_dspic_addrs", Level::Warn},
    {"AM2 I2C service missing during dsPIC-enable diagnostic stop; forcing PWR_CONTROL low next", "", Level::Warn},
    {"PIC heartbeat thread joined for dsPIC-enable diagnostic stop", "", Level::Info},
    {"PSU heartbeat thread joined for dsPIC-enable diagnostic stop", "", Level::Info},
    {"PSU watchdog disable failed during dsPIC-enable diagnostic stop", "error", Level::Warn},
    {"PSU set_voltage_min failed during dsPIC-enable diagnostic stop", "error", Level::Warn},
    {"[T+{}] Phase 3d: Starting PIC heartbeat thread (moved before chain UART probe)", "t_ms", Level::Info},
    {"[T+{}] Phase 3d: BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS — heartbeating selected dsPIC + every other active dsPIC (incl. effective chain dsPIC)", "t_ms,selected_pic_addr,additional_addrs", Level::Info},
    {"[T+{}] Phase 3c: post-ENABLE settle window ({} ms, S9 4 s pattern)", "t_ms,settle_ms", Level::Info},
    {"Phase 3c-pre-gate: passthrough mode — diagnostic-only glitch mirror write skipped", "", Level::Info},
    {"Phase 3c-pre-gate: am2_force_braiins_glitch_mirror_write disabled — skipping diagnostic-only mirror write", "", Level::Info},
    {"Phase 3c-pre-gate BraiinsGlitchMonitor::open() failed; skipping diagnostic write (stock hw / no Braiins-am2 IP)", "", Level::Warn},
    {"Phase 3c-pre-gate: no glitch-status offset for phys_idx (chain1=2 / chain4=3 only); skipping", "chain_id,phys_idx", Level::Warn},
    {"Phase 3c-pre-gate Braiins glitch mirror write FAILED (diagnostic-only)", "chain_id,phys_idx,offset,error", Level::Warn},
    {"Phase 3c-pre-gate Braiins glitch mirror force-write attempt (diagnostic-only, Braiins-am2)", "chain_id,phys_idx,offset,wrote,pre_read,post_read", Level::Info},
    {"Phase 3c-pre-gate glitch mirror readback != write (expected Phase 9A NO-OP). BM1362 relay candidate writes are lab-gated.", "chain_id,phys_idx,offset,wrote,post_read", Level::Warn},
    {"Phase 3c-pre-gate: no cached BraiinsGlitchMonitor — UIO mirror write skipped (stock hw or early-init log)", "chain_id,phys_idx", Level::Info},
    {"Phase 3c-pre-gate: Braiins glitch mirror UIO write attempt (cached fd, diagnostic-only)", "chain_id,phys_idx,uio,post_read", Level::Info},
    {"Phase 3c-pre-gate: Braiins glitch mirror UIO write FAILED (diagnostic-only)", "chain_id,phys_idx,uio,error", Level::Warn},
    {"Phase 3b1-relay: SerialChainBackend::open failed; skipping pre-gate relay enable", "chain_id,serial_device,error", Level::Warn},
    {"Phase 3b1-relay: optional BM1362 UART relay lab stage complete", "chain_id,serial_device,relay_lab_enabled,relay_result", Level::Info},
    {"Configured chain UART RX gate failed", "error,selected_pic_serial_device,effective_chain_uart_device,allow_fallback_scan", Level::Warn},
    {"Post-ENABLE chain UART RX gate failed; fallback UART scan skipped (set BROVA_AM2_UART_FALLBACK_SCAN=1 for bounded lab sweep); tearing down PIC/PSU watchdog state before returning", "error", Level::Warn},
    {"PIC voltage disabled after chain UART RX gate failure", "addr", Level::Info},
    {"PIC voltage disable failed after chain UART RX gate failure", "error,addr", Level::Warn},
    {"BROVA_AM2_UART_FALLBACK_SCAN=1; scanning all AM2 UART candidates before power teardown", "selected_pic_serial_device,effective_chain_uart_device", Level::Warn},
    {"AM2 UART fallback found chip responses after configured UART gate failure", "selected_pic_serial_device,previous_chain_uart_device,selected_serial,chip_like_count", Level::Warn},
    {"Post-ENABLE chain UART RX gate failed after opt-in fallback scan; tearing down PIC/PSU watchdog state before returning", "error", Level::Warn},
    {"PIC voltage disabled after chain UART RX gate failure", "addr", Level::Info},
    {"PIC voltage disable failed after chain UART RX gate failure", "error,addr", Level::Warn},
    {"PIC heartbeat thread joined after chain UART RX gate failure", "", Level::Info},
    {"PSU watchdog disable failed after chain UART RX gate failure", "error", Level::Warn},
    {"PSU set_voltage_min failed after chain UART RX gate failure", "error", Level::Warn},
    {"PSU heartbeat thread joined after chain UART RX gate failure", "", Level::Info},
}};

}  // namespace

std::span<const EventRow> table() noexcept { return TABLE; }

void rung_2_attempt_jump_only_re_verify_emit_failed(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max) {
    emit<TABLE, 0, 2, 3>({{u(attempt), u(attempt_max)}}, {{hex2(addr), u(attempt), text(error)}});
}

void rung_2_attempt_get_version_re_read_failed_non(std::uint8_t addr, std::uint32_t attempt, std::string_view error, std::uint32_t attempt_max) {
    emit<TABLE, 1, 2, 3>({{u(attempt), u(attempt_max)}}, {{hex2(addr), u(attempt), text(error)}});
}

void rung_2_attempt_get_version_fw_byte_0x(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt, std::uint8_t fw, std::uint32_t attempt_max) {
    emit<TABLE, 2, 4, 4>({{u(t_ms), u(attempt), u(attempt_max), hex2(fw)}}, {{u(t_ms), hex2(addr), u(attempt), hex2(fw)}});
}

void rung_2_dspic_reached_fw_0x89_framed_app_mode(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t attempt) {
    emit<TABLE, 3, 2, 3>({{u(t_ms), u(attempt)}}, {{u(t_ms), hex2(addr), u(attempt)}});
}

void rung_2_get_version_read_non_0x82_non_0x89(std::uint8_t addr, std::uint8_t fw) {
    emit<TABLE, 4, 0, 2>({}, {{hex2(addr), hex2(fw)}});
}

void rung_2_jump_only_re_verify_exhausted_attempt_s(std::uint64_t t_ms, std::uint8_t addr, std::uint32_t jump_reverify_max, std::uint8_t detected_fw) {
    emit<TABLE, 5, 3, 4>({{u(t_ms), u(jump_reverify_max), hex2(detected_fw)}}, {{u(t_ms), hex2(addr), u(jump_reverify_max), hex2(detected_fw)}});
}

void wake_dspic_before_rail_main_12_8_v_rail(std::uint64_t t_ms, std::string_view model, double rail_v, std::uint32_t gpio) {
    emit<TABLE, 6, 1, 4>({{u(t_ms)}}, {{text(model), real(rail_v), u(gpio), u(t_ms)}});
}

void phase_2b_pulsing_hb0_3_reset_20_ms_low(std::uint64_t t_ms) {
    emit<TABLE, 7, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void boardcontrol_open_uio17_failed_skipping_hb_resets_chain_may(std::string_view error) {
    emit<TABLE, 8, 0, 1>({}, {{text(error)}});
}

void phase_2b_extended_skipped_am2_reset_hold_ms_below(std::uint64_t t_ms, std::uint64_t reset_hold_ms) {
    emit<TABLE, 9, 2, 2>({{u(t_ms), u(reset_hold_ms)}}, {{u(t_ms), u(reset_hold_ms)}});
}

void phase_2b_extended_skipped_long_reset_hold_bosminer_handoff(std::uint64_t t_ms, std::uint64_t reset_hold_ms) {
    emit<TABLE, 10, 1, 2>({{u(t_ms)}}, {{u(t_ms), u(reset_hold_ms)}});
}

void phase_2b_ext_ebr_bosminer_faithful_order_assert_hb(std::uint64_t t_ms, std::uint64_t reset_hold_ms) {
    emit<TABLE, 11, 1, 2>({{u(t_ms)}}, {{u(t_ms), u(reset_hold_ms)}});
}

void phase_2b_ext_ebr_energizing_chip_rail_cold_boot(std::uint64_t t_ms, bool ebr_minimal) {
    emit<TABLE, 12, 1, 2>({{u(t_ms)}}, {{u(t_ms), flag(ebr_minimal)}});
}

void phase_2b_ext_ebr_hb_reset_released_high_after(std::uint64_t t_ms) {
    emit<TABLE, 13, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void phase_2b_extended_s9_pattern_long_reset_hold_ms(std::uint64_t t_ms, std::uint64_t reset_hold_ms, bool hb_reset_repoint) {
    emit<TABLE, 14, 2, 3>({{u(t_ms), u(reset_hold_ms)}}, {{u(t_ms), u(reset_hold_ms), flag(hb_reset_repoint)}});
}

void phase_2b_extended_hb0_3_reset_held_low_ms(std::uint64_t t_ms, std::uint64_t reset_hold_ms) {
    emit<TABLE, 15, 2, 2>({{u(t_ms), u(reset_hold_ms)}}, {{u(t_ms), u(reset_hold_ms)}});
}

void phase_2b_extended_devmem_multi_slot_reset_hold_failed(std::uint64_t t_ms, std::string_view error) {
    emit<TABLE, 16, 1, 2>({{u(t_ms)}}, {{u(t_ms), text(error)}});
}

void phase_2c_pre_skipped_early_phase_0b_fan_gate(std::uint64_t t_ms) {
    emit<TABLE, 17, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void phase_2c_pre_fans_ok_gate_wave_3_missing(std::uint64_t t_ms) {
    emit<TABLE, 18, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void fancontroller_open_fan_control_uio_failed_fail_closed_before(std::uint64_t t_ms) {
    emit<TABLE, 19, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void phase_2c_pre_fans_commanded_home_cap_pwm_no(std::uint64_t t_ms, std::uint8_t pwm, std::uint8_t uio, std::uint8_t configured_fan_max_pwm) {
    emit<TABLE, 20, 2, 4>({{u(t_ms), u(pwm)}}, {{u(pwm), u(uio), u(configured_fan_max_pwm), u(t_ms)}});
}

void fans_gate_cleared_rpm(std::uint64_t t_ms, std::uint32_t max_rpm) {
    emit<TABLE, 21, 2, 2>({{u(t_ms), u(max_rpm)}}, {{u(max_rpm), u(t_ms)}});
}

void phase_2c_pre_fans_below_1800_rpm_after_3(std::uint64_t t_ms, std::uint32_t max_rpm) {
    emit<TABLE, 22, 1, 2>({{u(t_ms)}}, {{u(max_rpm), u(t_ms)}});
}

void phase_2c_2_s_settle_window_before_per_chain(std::uint64_t t_ms) {
    emit<TABLE, 23, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void phase_3_trust_rail_setvoltage_skipped_calling_enable_directly(std::uint64_t t_ms, std::uint8_t dspic_addr) {
    emit<TABLE, 24, 2, 1>({{u(t_ms), hex2(dspic_addr)}}, {{u(t_ms)}});
}

void enable_trust_rail_ack_received_dspic_0x(std::uint64_t t_ms, std::uint8_t dspic_addr) {
    emit<TABLE, 25, 2, 1>({{u(t_ms), hex2(dspic_addr)}}, {{u(t_ms)}});
}

void enable_voltage_failed_trust_rail_mode_hard_stopping_instead(std::string_view error, std::uint8_t addr) {
    emit<TABLE, 26, 0, 2>({}, {{text(error), hex2(addr)}});
}

void psu_watchdog_disable_failed_after_trust_rail_enable_failure(std::string_view error) {
    emit<TABLE, 27, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_after_trust_rail_enable(std::string_view error) {
    emit<TABLE, 28, 0, 1>({}, {{text(error)}});
}

void psu_heartbeat_thread_joined_after_trust_rail_enable_failure() {
    emit<TABLE, 29, 0, 0>({}, {});
}

void am2_25_open_core_experiment_armed_enumerating_bm1362_chip(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint16_t open_core_mv, std::uint16_t ramp_down_mv) {
    emit<TABLE, 30, 4, 3>({{u(t_ms), u(open_core_mv), u(steady_mv), u(ramp_down_mv)}}, {{u(t_ms), u(steady_mv), u(open_core_mv)}});
}

void phase_3_pic_cold_boot_init_starting_get_version(std::uint64_t t_ms, std::uint16_t target_mv, bool skip_warmup_loop, bool postjump_keepalive_active, bool rejump_before_enable_active, bool skip_setvoltage_keep_enable_active, bool bosminer_minimal_enable_active) {
    emit<TABLE, 31, 1, 7>({{u(t_ms)}}, {{u(t_ms), u(target_mv), flag(skip_warmup_loop), flag(postjump_keepalive_active), flag(rejump_before_enable_active), flag(skip_setvoltage_keep_enable_active), flag(bosminer_minimal_enable_active)}});
}

void dspic_cold_boot_init_returned_ok_setvoltage_applied_enable(std::uint64_t t_ms, std::uint16_t target_mv) {
    emit<TABLE, 32, 1, 2>({{u(t_ms)}}, {{u(t_ms), u(target_mv)}});
}

void wave_25_9_best_effort_warmup_voltage_enable_other(std::uint64_t t_ms, std::span<const std::uint8_t> other_pics) {
    emit<TABLE, 33, 1, 2>({{u(t_ms)}}, {{u(t_ms), hex_list(other_pics)}});
}

void wave_25_9_warmup_chain_emitted_ok_0x(std::uint8_t addr) {
    emit<TABLE, 34, 1, 1>({{hex2(addr)}}, {{hex2(addr)}});
}

void wave_25_9_warmup_chain_0x_failed_best_effort(std::uint8_t addr, bool target_is_effective_chain, std::string_view error) {
    emit<TABLE, 35, 1, 3>({{hex2(addr)}}, {{hex2(addr), flag(target_is_effective_chain), text(error)}});
}

void wave_25_9_0x_fewer_than_5_stable_beats(std::uint8_t addr, std::uint32_t beats_ok, bool target_is_effective_chain) {
    emit<TABLE, 36, 1, 3>({{hex2(addr)}}, {{hex2(addr), u(beats_ok), flag(target_is_effective_chain)}});
}

void wave_25_10_direct_setvoltage_dspic_0x_bypass_cold(std::uint8_t addr, std::uint16_t target_mv) {
    emit<TABLE, 37, 1, 2>({{hex2(addr)}}, {{hex2(addr), u(target_mv)}});
}

void wave_25_10_0x_setvoltage_ok(std::uint8_t addr) {
    emit<TABLE, 38, 1, 1>({{hex2(addr)}}, {{hex2(addr)}});
}

void wave_25_10_0x_setvoltage_failed_best_effort_continuing(std::uint8_t addr, std::string_view error, bool target_is_effective_chain) {
    emit<TABLE, 39, 1, 3>({{hex2(addr)}}, {{hex2(addr), text(error), flag(target_is_effective_chain)}});
}

void wave_25_10_0x_enable_voltage_accepted_rail_unverified(std::uint8_t addr) {
    emit<TABLE, 40, 1, 1>({{hex2(addr)}}, {{hex2(addr)}});
}

void wave_25_10_0x_enable_voltage_failed(std::uint8_t addr, std::string_view error, bool target_is_effective_chain, bool require_real_ack) {
    emit<TABLE, 41, 1, 4>({{hex2(addr)}}, {{hex2(addr), text(error), flag(target_is_effective_chain), flag(require_real_ack)}});
}

void wave_57_0x_framed_get_voltage_0x3b_post_enable_rail(std::uint8_t addr, std::uint16_t mv) {
    emit<TABLE, 42, 2, 2>({{hex2(addr), u(mv)}}, {{hex2(addr), u(mv)}});
}

void wave_57_0x_framed_get_voltage_0x3b_post_enable_readback(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 43, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void wave_57_0x_measure_voltage_0x3a_analog_adc_rail(std::uint8_t addr, std::uint16_t mv) {
    emit<TABLE, 44, 2, 2>({{hex2(addr), u(mv)}}, {{hex2(addr), u(mv)}});
}

void wave_57_0x_measure_voltage_0x3a_readback_failed_diagnostic(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 45, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void dspic_voltage_feedback_selected_pic_0x_mv_target_mv(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 46, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_analog_adc_rail_measure_selected_pic_0x_mv(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 47, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_analog_adc_rail_measure_failed_selected_pic_0x(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 48, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void dspic_0x3b_read_failed_selected_pic_0x_clean_fw(std::uint8_t addr, std::string_view error, bool clean_3b_refusal) {
    emit<TABLE, 49, 1, 3>({{hex2(addr)}}, {{hex2(addr), text(error), flag(clean_3b_refusal)}});
}

void dspic_analog_adc_rail_measure_via_blk_5_fall_through_selected(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 50, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_0x3a_measure_also_failed_selected_pic_0x_blk(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 51, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void dspic_voltage_feedback_effective_chain_pic_0x_mv_target(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 52, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_analog_adc_rail_measure_effective_chain_pic_0x(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 53, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_analog_adc_rail_measure_failed_effective_chain_pic(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 54, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void dspic_0x3b_read_failed_effective_chain_pic_0x_clean(std::uint8_t addr, std::string_view error, bool clean_3b_refusal) {
    emit<TABLE, 55, 1, 3>({{hex2(addr)}}, {{hex2(addr), text(error), flag(clean_3b_refusal)}});
}

void dspic_analog_adc_rail_measure_via_blk_5_fall_through_effective(std::uint64_t t_ms, std::uint8_t addr, std::uint16_t mv, std::uint16_t target_mv) {
    emit<TABLE, 56, 4, 4>({{u(t_ms), hex2(addr), u(mv), u(target_mv)}}, {{hex2(addr), u(mv), u(target_mv), u(t_ms)}});
}

void dspic_0x3a_measure_also_failed_effective_chain_pic_0x(std::uint8_t addr, std::string_view error) {
    emit<TABLE, 57, 1, 2>({{hex2(addr)}}, {{hex2(addr), text(error)}});
}

void am2_25_rail_proxy_verdict_lm75_c_delta_c(std::uint64_t t_ms, std::uint8_t addr, double lm75_c, double delta_c, std::uint8_t sensors_ok_read1, std::uint8_t sensors_ok_read2, std::uint64_t delta_ms, bool above_ambient, bool delta_up, std::string_view verdict) {
    emit<TABLE, 58, 5, 10>({{u(t_ms), real(lm75_c), real(delta_c), text(verdict), hex2(addr)}}, {{hex2(addr), real(lm75_c), real(delta_c), u(sensors_ok_read1), u(sensors_ok_read2), u(delta_ms), flag(above_ambient), flag(delta_up), text(verdict), u(t_ms)}});
}

void die_temp_rail_proxy_effective_chain_pic_0x_max(std::uint64_t t_ms, std::uint8_t addr, double board_temp_c, std::uint8_t sensors_ok) {
    emit<TABLE, 59, 4, 4>({{u(t_ms), hex2(addr), real(board_temp_c), u(sensors_ok)}}, {{hex2(addr), real(board_temp_c), u(sensors_ok), u(t_ms)}});
}

void die_temp_rail_proxy_effective_chain_pic_0x_lm75(std::uint64_t t_ms, std::uint8_t addr) {
    emit<TABLE, 60, 2, 2>({{u(t_ms), hex2(addr)}}, {{hex2(addr), u(t_ms)}});
}

void raw_framed_telemetry_dump_0x_dumping_byte_wise_get(std::uint64_t t_ms, std::uint8_t addr) {
    emit<TABLE, 61, 2, 2>({{u(t_ms), hex2(addr)}}, {{hex2(addr), u(t_ms)}});
}

void raw_framed_telemetry_dump_0x_summary_empty_vec_means(std::uint64_t t_ms, std::uint8_t addr, std::span<const std::uint8_t> get_voltage_3b_len9, std::span<const std::uint8_t> get_voltage_3b_len6, std::span<const std::uint8_t> measure_3a_len9, std::span<const std::uint8_t> measure_3a_len6) {
    emit<TABLE, 62, 2, 6>({{u(t_ms), hex2(addr)}}, {{hex2(addr), hex_list(get_voltage_3b_len9), hex_list(get_voltage_3b_len6), hex_list(measure_3a_len9), hex_list(measure_3a_len6), u(t_ms)}});
}

void am2_diagnostic_stop_after_dspic_setvoltage_enable_classification_no(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs) {
    emit<TABLE, 63, 0, 4>({}, {{u(t_ms), hex2(selected_pic_addr), mask3(active_chains), hex_list(active_dspic_addrs)}});
}

void am2_i2c_service_missing_during_dspic_enable_diagnostic_stop() {
    emit<TABLE, 64, 0, 0>({}, {});
}

void pic_heartbeat_thread_joined_dspic_enable_diagnostic_stop() {
    emit<TABLE, 65, 0, 0>({}, {});
}

void psu_heartbeat_thread_joined_dspic_enable_diagnostic_stop() {
    emit<TABLE, 66, 0, 0>({}, {});
}

void psu_watchdog_disable_failed_during_dspic_enable_diagnostic_stop(std::string_view error) {
    emit<TABLE, 67, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_during_dspic_enable_diagnostic(std::string_view error) {
    emit<TABLE, 68, 0, 1>({}, {{text(error)}});
}

void phase_3d_starting_pic_heartbeat_thread_moved_before_chain(std::uint64_t t_ms) {
    emit<TABLE, 69, 1, 1>({{u(t_ms)}}, {{u(t_ms)}});
}

void phase_3d_brova_am2_heartbeat_all_active_pics_heartbeating(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::span<const std::uint8_t> additional_addrs) {
    emit<TABLE, 70, 1, 3>({{u(t_ms)}}, {{u(t_ms), hex2(selected_pic_addr), hex_list(additional_addrs)}});
}

void phase_3c_post_enable_settle_window_ms_s9_4(std::uint64_t t_ms, std::uint64_t settle_ms) {
    emit<TABLE, 71, 2, 2>({{u(t_ms), u(settle_ms)}}, {{u(t_ms), u(settle_ms)}});
}

void phase_3c_pre_gate_passthrough_mode_diagnostic_only_glitch() {
    emit<TABLE, 72, 0, 0>({}, {});
}

void phase_3c_pre_gate_am2_force_braiins_glitch_mirror() {
    emit<TABLE, 73, 0, 0>({}, {});
}

void phase_3c_pre_gate_braiinsglitchmonitor_open_failed_skipping_diagnostic() {
    emit<TABLE, 74, 0, 0>({}, {});
}

void phase_3c_pre_gate_no_glitch_status_offset_phys(std::uint8_t chain_id, std::uint8_t phys_idx) {
    emit<TABLE, 75, 0, 2>({}, {{u(chain_id), u(phys_idx)}});
}

void phase_3c_pre_gate_braiins_glitch_mirror_write_failed(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::string_view error) {
    emit<TABLE, 76, 0, 4>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), text(error)}});
}

void phase_3c_pre_gate_braiins_glitch_mirror_force_write(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t pre_read, std::uint32_t post_read) {
    emit<TABLE, 77, 0, 6>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), hex8(wrote), hex8(pre_read), hex8(post_read)}});
}

void phase_3c_pre_gate_glitch_mirror_readback_ne_write(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t post_read) {
    emit<TABLE, 78, 0, 5>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), hex8(wrote), hex8(post_read)}});
}

void phase_3c_pre_gate_no_cached_braiinsglitchmonitor_uio_mirror(std::uint8_t chain_id, std::uint8_t phys_idx) {
    emit<TABLE, 79, 0, 2>({}, {{u(chain_id), u(phys_idx)}});
}

void phase_3c_pre_gate_braiins_glitch_mirror_uio_write_attempt(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint8_t uio, std::uint32_t post_read) {
    emit<TABLE, 80, 0, 4>({}, {{u(chain_id), u(phys_idx), u(uio), hex8(post_read)}});
}

void phase_3c_pre_gate_braiins_glitch_mirror_uio_write_failed(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint8_t uio, std::string_view error) {
    emit<TABLE, 81, 0, 4>({}, {{u(chain_id), u(phys_idx), u(uio), text(error)}});
}

void phase_3b1_relay_serialchainbackend_open_failed_skipping_pre_gate(std::uint8_t chain_id, std::string_view serial_device, std::string_view error) {
    emit<TABLE, 82, 0, 3>({}, {{u(chain_id), text(serial_device), text(error)}});
}

void phase_3b1_relay_optional_bm1362_uart_relay_lab_stage(std::uint8_t chain_id, std::string_view serial_device, bool relay_lab_enabled, std::string_view relay_result) {
    emit<TABLE, 83, 0, 4>({}, {{u(chain_id), text(serial_device), flag(relay_lab_enabled), debug_text(relay_result)}});
}

void configured_chain_uart_rx_gate_failed(std::string_view error, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, bool allow_fallback_scan) {
    emit<TABLE, 84, 0, 4>({}, {{text(error), text(selected_pic_serial_device), text(effective_chain_uart_device), flag(allow_fallback_scan)}});
}

void post_enable_chain_uart_rx_gate_failed_fallback_uart(std::string_view error) {
    emit<TABLE, 85, 0, 1>({}, {{text(error)}});
}

void pic_voltage_disabled_after_chain_uart_rx_gate_failure(std::uint8_t addr) {
    emit<TABLE, 86, 0, 1>({}, {{hex2(addr)}});
}

void pic_voltage_disable_failed_after_chain_uart_rx_gate_failure(std::string_view error, std::uint8_t addr) {
    emit<TABLE, 87, 0, 2>({}, {{text(error), hex2(addr)}});
}

void brova_am2_uart_fallback_scan_1_scanning_all_am2(std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device) {
    emit<TABLE, 88, 0, 2>({}, {{text(selected_pic_serial_device), text(effective_chain_uart_device)}});
}

void am2_uart_fallback_found_chip_responses_after_configured_uart(std::string_view selected_pic_serial_device, std::string_view previous_chain_uart_device, std::string_view selected_serial, std::uint32_t chip_like_count) {
    emit<TABLE, 89, 0, 4>({}, {{text(selected_pic_serial_device), text(previous_chain_uart_device), text(selected_serial), u(chip_like_count)}});
}

void post_enable_chain_uart_rx_gate_failed_after_opt(std::string_view error) {
    emit<TABLE, 90, 0, 1>({}, {{text(error)}});
}

void pic_voltage_disabled_after_chain_uart_rx_gate_failure_with_scan(std::uint8_t addr) {
    emit<TABLE, 91, 0, 1>({}, {{hex2(addr)}});
}

void pic_voltage_disable_failed_after_chain_uart_rx_gate_failure_with_scan(std::string_view error, std::uint8_t addr) {
    emit<TABLE, 92, 0, 2>({}, {{text(error), hex2(addr)}});
}

void pic_heartbeat_thread_joined_after_chain_uart_rx_gate() {
    emit<TABLE, 93, 0, 0>({}, {});
}

void psu_watchdog_disable_failed_after_chain_uart_rx_gate(std::string_view error) {
    emit<TABLE, 94, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_after_chain_uart_rx(std::string_view error) {
    emit<TABLE, 95, 0, 1>({}, {{text(error)}});
}

void psu_heartbeat_thread_joined_after_chain_uart_rx_gate() {
    emit<TABLE, 96, 0, 0>({}, {});
}

}  // namespace brovand::s19j_hybrid_mining::enable_events

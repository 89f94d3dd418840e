#include <brovand/modes/s19j_hybrid/run_events.hpp>

#include <array>

namespace brovand::s19j_hybrid_mining::run_events {

namespace {

using namespace events;
using Level = brovand_common::log::Level;

constexpr std::array<EventRow, 96> TABLE = {{
    {"PIC heartbeat thread joined after chain UART RX gate failure", "", Level::Info},
    {"PSU watchdog disable failed after chain UART RX gate failure", "error", Level::Warn},
    {"PSU set_voltage_min failed after chain UART RX gate failure", "error", Level::Warn},
    {"PSU heartbeat thread joined after chain UART RX gate failure", "", Level::Info},
    {"[T+{}] chain UART RX poll {} bytes accumulated_total={} (early UART evidence; GetAddress remains authoritative)", "rx_bytes_pre_init,t_ms,chain_uart_device", Level::Info},
    {"[T+{}] chain UART RX poll observed 0 bytes; rail remains unproven until GetAddress enumeration", "rx_bytes_pre_init,t_ms,chain_uart_device", Level::Warn},
    {"[T+{}] Fix-C: FPGA chain-common CTRL+BAUD pre-programmed before cold enum (confound clear; serial-dispatch never writes it pre-enum)", "ctrl_before,ctrl_after,baud,chain,t_ms", Level::Info},
    {"Fix-C: FPGA chain-common pre-init open failed (diagnostic only; proceeding to enum)", "error", Level::Warn},
    {"[T+{}] BM1362 chain reset chain={} (Phase 4-7: reset / enumerate / init / baud selection)", "serial_device,t_ms", Level::Info},
    {"BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL: BM1362 init failed — re-pulsing HB_RESET (bosminer-faithful reset->enum retry) then retrying", "attempt,max_attempts,error", Level::Warn},
    {"[T+{}] BM1362 GetAddress @{}baud chain={} unique_chip_replies={} expected={} (Phase 4-7 done)", "t_ms,serial_device,expected_chip_count,unique_chip_replies,asic_baud", Level::Info},
    {"Phase 4-7 failed after power-up; tearing down PIC/PSU watchdog state before returning", "error", Level::Warn},
    {"AM2 diagnostic stop requested before mining, but BM1362 init failed before successful GetAddress enumeration - no Stratum, no work dispatch, no shares", "env_gate=BROVA_AM2_DIAG_STOP_AFTER_BM1362_ENUM=1,selected_pic_addr,selected_pic_serial_device,effective_chain_uart_device,effective_chain_dspic_addr,active_chains,active_dspic_addrs", Level::Warn},
    {"UART fallback scan after BM1362 init failure found chip traffic", "fallback_path,unique_chip_replies", Level::Info},
    {"UART fallback scan after BM1362 init failure found no chip traffic", "", Level::Warn},
    {"PIC heartbeat thread joined after init failure", "", Level::Info},
    {"PSU watchdog disable failed after init failure", "error", Level::Warn},
    {"PSU set_voltage_min failed after init failure", "error", Level::Warn},
    {"PSU heartbeat thread joined after init failure", "", Level::Info},
    {"AM2 diagnostic stop after BM1362 GetAddress enumeration - no Stratum, no work dispatch, no shares", "t_ms,env_gate=BROVA_AM2_DIAG_STOP_AFTER_BM1362_ENUM=1,selected_pic_addr,selected_pic_serial_device,effective_chain_uart_device,active_chains,active_dspic_addrs,unique_chip_replies,expected_chip_count,asic_baud", Level::Warn},
    {"PIC heartbeat before BM1362-enum diagnostic disable failed (continuing)", "error,addr", Level::Warn},
    {"PIC voltage disabled for BM1362-enum diagnostic stop", "addr,fw_hint", Level::Info},
    {"PIC voltage disable failed during BM1362-enum diagnostic stop; forcing PWR_CONTROL low next", "error,addr,fw_hint", Level::Warn},
    {"AM2 I2C service missing during BM1362-enum diagnostic stop; forcing PWR_CONTROL low next", "", Level::Warn},
    {"PIC heartbeat thread joined for BM1362-enum diagnostic stop", "", Level::Info},
    {"PSU heartbeat thread joined for BM1362-enum diagnostic stop", "", Level::Info},
    {"PSU watchdog disable failed during BM1362-enum diagnostic stop", "error", Level::Warn},
    {"PSU set_voltage_min failed during BM1362-enum diagnostic stop", "error", Level::Warn},
    {"[T+{}] AM2 .25 open-core ramp-DOWN: enum succeeded ({} chips) — ramping chip rail from open-core back to steady {} mV before work dispatch (matches AM3-BB .79)", "t_ms,open_core_mv,steady_mv,unique_chip_replies", Level::Info},
    {"[T+{}] AM2 .25 open-core ramp-DOWN complete: chip rail set to steady {} mV", "t_ms,steady_mv,addr", Level::Info},
    {"[T+{}] AM2 .25 open-core ramp-DOWN set_voltage({} mV) failed — continuing at open-core voltage (non-fatal; chip already enumerated)", "t_ms,steady_mv,addr,error", Level::Warn},
    {"[T+{}] Phase 2c-pre fan gate complete; fan PWM command remains capped at configured cap {} and PID may resume", "t_ms,uio,fan_gate_pwm,target_max_pwm,max_rpm", Level::Info},
    {"[T+{}] Phase 2c-pre fan gate complete; could not re-open fan controller to re-assert configured cap", "t_ms,fan_gate_pwm,target_max_pwm", Level::Warn},
    {"startup_passthrough_serial_drain", "summary", Level::Info},
    {"startup_passthrough_serial_probe", "summary", Level::Info},
    {"Phase 8: Opening FPGA chain {} via UIO base 0 (am2 layout)", "", Level::Info},
    {"Phase 8: Opening FPGA chain {} via UIO base 12 (am2 layout)", "", Level::Info},
    {"Phase 8: Opening FPGA chain {} at 0x{:08X} via /dev/mem (am2 layout)", "", Level::Info},
    {"FPGA chain {} state (am2)", "version,ctrl,baud,work_time", Level::Info},
    {"Configuring FPGA: CTRL=0x{:08X} (am2 authoritative, skip_fast_uart={}), BAUD={}", "", Level::Info},
    {"CTRL readback mismatch", "wrote,read", Level::Warn},
    {"CTRL readback OK", "ctrl", Level::Info},
    {"FPGA BAUD divisor programmed for active ASIC baud", "divisor,baud", Level::Info},
    {"FPGA WORK_TIME = 0x{:08X} (for {} MHz) — informational only on am2", "", Level::Info},
    {"FPGA CTRL=0 (chain disabled) — writing am2 authoritative 0x{:08X}", "", Level::Warn},
    {"CTRL readback mismatch after passthrough enable", "wrote,read", Level::Warn},
    {"Passthrough: preserving inherited CTRL as-is", "ctrl", Level::Info},
    {"FPGA state: CTRL=0x{:08X}, BAUD=0x{:02X}, WORK_TIME=0x{:08X}", "", Level::Info},
    {"DIAGNOSTIC: skip_fifo_reset armed — preserving WORK_TX/WORK_RX state (passthrough only)", "chain_id", Level::Warn},
    {"FPGA work FIFOs reset", "", Level::Info},
    {"Phase 9 Braiins glitch mirror force-write attempt (diagnostic-only)", "chain_id,phys_idx,offset,wrote,pre_read,post_read", Level::Info},
    {"Phase 9 glitch mirror readback != write (expected — Phase 9A NO-OP)", "chain_id,phys_idx,offset,wrote,post_read", Level::Warn},
    {"Phase 9 Braiins glitch mirror write FAILED (diagnostic-only)", "chain_id,phys_idx,offset,error", Level::Warn},
    {"Braiins glitch mirror read; no diagnostic write attempted", "chain_id,phys_idx,offset,observed,reason", Level::Info},
    {"No known Braiins glitch-status offset for chain", "phys_idx", Level::Warn},
    {"Braiins glitch monitor unavailable (stock hw / no Braiins-am2 IP); diagnostic-only telemetry skipped", "", Level::Info},
    {"Phase 9b: passthrough mode skips BROVA_OS PIC heartbeat; inherited firmware owns voltage watchdog", "", Level::Info},
    {"Phase 9b: PIC heartbeat already running from Phase 3d", "", Level::Info},
    {"Phase 10a: Connecting to pool", "", Level::Info},
    {"AM2 thermal supervisor disabled by lab override — never set this for an unattended home soak", "env", Level::Warn},
    {"R-13 die-temp calibration opted in via env override (fail-safe: never reports below raw)", "env", Level::Info},
    {"AM2 pre-stratum thermal proof FAILED — forcing home hard-stop", "error", Level::Error},
    {"BROVA_AM2_DUAL_CHAIN_TTYS3=1 but the configured second UART equals the primary chain UART — refusing to bring up a duplicate chain; running single-chain", "second_uart,primary_chain_uart", Level::Warn},
    {"BROVA_AM2_DUAL_CHAIN_TTYS3=1 — attempting second BM1362 chain bring-up (RE-ASK-XIL-6: order/timing pending operator live-validation)", "second_uart,primary_chain_uart,pic_addr_b", Level::Info},
    {"DUAL-CHAIN: second chain enumerated — routing work to BOTH chains", "second_uart,unique_chip_replies", Level::Info},
    {"DUAL-CHAIN: second chain bring-up FAILED — falling back to the proven single-chain path (no regression to the chain-1 milestone)", "second_uart,error", Level::Warn},
    {"DUAL-CHAIN GATE OFF on a .25-fingerprint unit: only the primary chain is driven; /dev/ttyS3 (slot-2 board) is IDLE. An enum=0 here is a SINGLE-chain result, NOT whole-unit. Set BROVA_AM2_DUAL_CHAIN_TTYS3=1 for a 2-board run.", "primary_chain_uart,idle_second_uart=/dev/ttyS3", Level::Warn},
    {"BROVA_AM2_SERIAL_WORK_DISPATCH=1 — routing work via the proven BM1362 88-byte serial frame over the chain UART (FPGA WORK_TX FIFO bypassed)", "", Level::Info},
    {"=== MINING ACTIVE — {} BM1362 chips, FPGA chain {} at 0x{:08X} (phys idx {}) ===", "", Level::Info},
    {"AM2 no-nonce fail-closed guard armed", "timeout_s", Level::Info},
    {"AM2 no-nonce fail-closed guard disabled by config", "", Level::Warn},
    {"AM2 first-work timeline requested but inactive; requires passthrough + skip_fifo_reset + chain4", "fpga_chain_id,passthrough,skip_fifo_reset", Level::Warn},
    {"AM2 runtime thermal supervisor tripped — forcing home hard-stop", "error", Level::Error},
    {"NEW BLOCK — flushing FPGA work queues", "job_id", Level::Info},
    {"Pool switch flush complete; hybrid dispatch paused until the next pool notify", "job_id", Level::Info},
    {"Hybrid BM1362 path cannot safely submit rolled-version shares on the FPGA nonce path — refusing version-rolling jobs", "version_mask", Level::Warn},
    {"chain4_hidden_state_diag_begin", "", Level::Info},
    {"chain4_hidden_state_serial_probe", "summary", Level::Info},
    {"chain4_hidden_state_diag_end", "", Level::Info},
    {"chain4_hidden_state_diag_serial_unavailable", "", Level::Warn},
    {"first_dispatch_blocked_serial_drain", "summary", Level::Info},
    {"first_dispatch_blocked_serial_probe", "summary", Level::Info},
    {"first_dispatch_blocked_serial_probe: unavailable", "", Level::Info},
    {"DIAGNOSTIC: allowing one first work write despite TX_FULL because am2 hidden-state gate suggests a valid discriminator write", "tx_stat", Level::Warn},
    {"first_dispatch_serial_drain", "summary", Level::Info},
    {"first_dispatch_serial_probe", "summary", Level::Info},
    {"first_dispatch_serial_probe: unavailable", "", Level::Info},
    {"WORK #{} sent ({} words to FPGA WORK_TX)", "work_id,pool_job,words", Level::Info},
    {"AM2 no-nonce stall detected - forcing home hard-stop", "work_sent,shares,timeout_s,tx_stat,tx_last,rx_stat", Level::Error},
    {"{:.2} TH/s — {} nonces, {} shares, {} CRC errs, {}s uptime", "", Level::Info},
    {"PIC voltage disabled before heartbeat teardown", "addr", Level::Info},
    {"PIC voltage disable failed during shutdown", "error,addr", Level::Warn},
    {"PSU watchdog disable failed", "error", Level::Warn},
    {"PSU watchdog disabled", "", Level::Info},
    {"PSU set_voltage_min failed", "error", Level::Warn},
    {"PSU output ramped to minimum", "", Level::Info},
}};

}  // namespace

std::span<const EventRow> table() noexcept { return TABLE; }

void pic_heartbeat_thread_joined_after_chain_uart_rx_gate() {
    emit<TABLE, 0, 0, 0>({}, {});
}

void psu_watchdog_disable_failed_after_chain_uart_rx_gate(std::string_view error) {
    emit<TABLE, 1, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_after_chain_uart_rx(std::string_view error) {
    emit<TABLE, 2, 0, 1>({}, {{text(error)}});
}

void psu_heartbeat_thread_joined_after_chain_uart_rx_gate() {
    emit<TABLE, 3, 0, 0>({}, {});
}

void chain_uart_rx_poll_bytes_accumulated_total_early_uart(std::uint64_t t_ms, std::uint32_t rx_bytes_pre_init, std::string_view chain_uart_device) {
    emit<TABLE, 4, 3, 3>({{u(t_ms), u(rx_bytes_pre_init), u(rx_bytes_pre_init)}}, {{u(rx_bytes_pre_init), u(t_ms), text(chain_uart_device)}});
}

void chain_uart_rx_poll_observed_0_bytes_rail_remains(std::uint64_t t_ms, std::uint32_t rx_bytes_pre_init, std::string_view chain_uart_device) {
    emit<TABLE, 5, 1, 3>({{u(t_ms)}}, {{u(rx_bytes_pre_init), u(t_ms), text(chain_uart_device)}});
}

void fix_c_fpga_chain_common_ctrl_baud_pre_programmed(std::uint64_t t_ms, std::uint32_t ctrl_before, std::uint32_t ctrl_after, std::uint32_t baud, std::uint8_t chain) {
    emit<TABLE, 6, 1, 5>({{u(t_ms)}}, {{hex8(ctrl_before), hex8(ctrl_after), hex_min2(baud), u(chain), u(t_ms)}});
}

void fix_c_fpga_chain_common_pre_init_open_failed(std::string_view error) {
    emit<TABLE, 7, 0, 1>({}, {{text(error)}});
}

void bm1362_chain_reset_chain_phase_4_7_reset_enumerate(std::uint64_t t_ms, std::string_view serial_device, std::uint8_t fpga_chain) {
    emit<TABLE, 8, 2, 2>({{u(t_ms), u(fpga_chain)}}, {{text(serial_device), u(t_ms)}});
}

void brova_am2_hb_reset_bosminer_faithful_bm1362_init_failed(std::uint8_t attempt, std::uint8_t max_attempts, std::string_view error) {
    emit<TABLE, 9, 0, 3>({}, {{u(attempt), u(max_attempts), text(error)}});
}

void bm1362_getaddress_baud_chain_unique_chip_replies_expected_phase(std::uint64_t t_ms, std::string_view serial_device, std::uint8_t expected_chip_count, std::uint32_t unique_chip_replies, std::uint32_t asic_baud, std::uint8_t fpga_chain) {
    emit<TABLE, 10, 5, 5>({{u(t_ms), u(asic_baud), u(fpga_chain), u(unique_chip_replies), u(expected_chip_count)}}, {{u(t_ms), text(serial_device), u(expected_chip_count), u(unique_chip_replies), u(asic_baud)}});
}

void phase_4_7_failed_after_power_up_tearing_down(std::string_view error) {
    emit<TABLE, 11, 0, 1>({}, {{text(error)}});
}

void am2_diagnostic_stop_requested_before_mining_but_bm1362_init(std::uint8_t selected_pic_addr, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, std::optional<std::uint8_t> effective_chain_dspic_addr, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs) {
    emit<TABLE, 12, 0, 6>({}, {{hex2(selected_pic_addr), text(selected_pic_serial_device), text(effective_chain_uart_device), opt_hex2(effective_chain_dspic_addr), mask3(active_chains), hex_list(active_dspic_addrs)}});
}

void uart_fallback_scan_after_bm1362_init_failure_found_chip(std::string_view fallback_path, std::uint32_t unique_chip_replies) {
    emit<TABLE, 13, 0, 2>({}, {{text(fallback_path), u(unique_chip_replies)}});
}

void uart_fallback_scan_after_bm1362_init_failure_found_no() {
    emit<TABLE, 14, 0, 0>({}, {});
}

void pic_heartbeat_thread_joined_after_init_failure() {
    emit<TABLE, 15, 0, 0>({}, {});
}

void psu_watchdog_disable_failed_after_init_failure(std::string_view error) {
    emit<TABLE, 16, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_after_init_failure(std::string_view error) {
    emit<TABLE, 17, 0, 1>({}, {{text(error)}});
}

void psu_heartbeat_thread_joined_after_init_failure() {
    emit<TABLE, 18, 0, 0>({}, {});
}

void am2_diagnostic_stop_after_bm1362_getaddress_enumeration_no_stratum(std::uint64_t t_ms, std::uint8_t selected_pic_addr, std::string_view selected_pic_serial_device, std::string_view effective_chain_uart_device, std::uint8_t active_chains, std::span<const std::uint8_t> active_dspic_addrs, std::uint32_t unique_chip_replies, std::uint8_t expected_chip_count, std::uint32_t asic_baud) {
    emit<TABLE, 19, 0, 9>({}, {{u(t_ms), hex2(selected_pic_addr), text(selected_pic_serial_device), text(effective_chain_uart_device), mask3(active_chains), hex_list(active_dspic_addrs), u(unique_chip_replies), u(expected_chip_count), u(asic_baud)}});
}

void pic_heartbeat_before_bm1362_enum_diagnostic_disable_failed_continuing(std::string_view error, std::uint8_t addr) {
    emit<TABLE, 20, 0, 2>({}, {{text(error), hex2(addr)}});
}

void pic_voltage_disabled_bm1362_enum_diagnostic_stop(std::uint8_t addr, std::string_view fw_hint) {
    emit<TABLE, 21, 0, 2>({}, {{hex2(addr), text(fw_hint)}});
}

void pic_voltage_disable_failed_during_bm1362_enum_diagnostic_stop(std::string_view error, std::uint8_t addr, std::string_view fw_hint) {
    emit<TABLE, 22, 0, 3>({}, {{text(error), hex2(addr), text(fw_hint)}});
}

void am2_i2c_service_missing_during_bm1362_enum_diagnostic_stop() {
    emit<TABLE, 23, 0, 0>({}, {});
}

void pic_heartbeat_thread_joined_bm1362_enum_diagnostic_stop() {
    emit<TABLE, 24, 0, 0>({}, {});
}

void psu_heartbeat_thread_joined_bm1362_enum_diagnostic_stop() {
    emit<TABLE, 25, 0, 0>({}, {});
}

void psu_watchdog_disable_failed_during_bm1362_enum_diagnostic_stop(std::string_view error) {
    emit<TABLE, 26, 0, 1>({}, {{text(error)}});
}

void psu_set_voltage_min_failed_during_bm1362_enum_diagnostic(std::string_view error) {
    emit<TABLE, 27, 0, 1>({}, {{text(error)}});
}

void am2_25_open_core_ramp_down_enum_succeeded_chips(std::uint64_t t_ms, std::uint16_t open_core_mv, std::uint16_t steady_mv, std::uint32_t unique_chip_replies) {
    emit<TABLE, 28, 3, 4>({{u(t_ms), u(unique_chip_replies), u(steady_mv)}}, {{u(t_ms), u(open_core_mv), u(steady_mv), u(unique_chip_replies)}});
}

void am2_25_open_core_ramp_down_complete_chip_rail(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint8_t addr) {
    emit<TABLE, 29, 2, 3>({{u(t_ms), u(steady_mv)}}, {{u(t_ms), u(steady_mv), hex2(addr)}});
}

void am2_25_open_core_ramp_down_set_voltage_mv(std::uint64_t t_ms, std::uint16_t steady_mv, std::uint8_t addr, std::string_view error) {
    emit<TABLE, 30, 2, 4>({{u(t_ms), u(steady_mv)}}, {{u(t_ms), u(steady_mv), hex2(addr), text(error)}});
}

void phase_2c_pre_fan_gate_complete_fan_pwm_command(std::uint64_t t_ms, std::uint8_t uio, std::uint8_t fan_gate_pwm, std::uint8_t target_max_pwm, std::uint32_t max_rpm) {
    emit<TABLE, 31, 2, 5>({{u(t_ms), u(target_max_pwm)}}, {{u(t_ms), u(uio), u(fan_gate_pwm), u(target_max_pwm), u(max_rpm)}});
}

void phase_2c_pre_fan_gate_complete_could_not_re(std::uint64_t t_ms, std::uint8_t fan_gate_pwm, std::uint8_t target_max_pwm) {
    emit<TABLE, 32, 1, 3>({{u(t_ms)}}, {{u(t_ms), u(fan_gate_pwm), u(target_max_pwm)}});
}

void startup_passthrough_serial_drain(std::string_view summary) {
    emit<TABLE, 33, 0, 1>({}, {{text(summary)}});
}

void startup_passthrough_serial_probe(std::string_view summary) {
    emit<TABLE, 34, 0, 1>({}, {{text(summary)}});
}

void phase_8_opening_fpga_chain_via_uio_base_0(std::uint8_t fpga_chain) {
    emit<TABLE, 35, 1, 0>({{u(fpga_chain)}}, {});
}

void phase_8_opening_fpga_chain_via_uio_base_12(std::uint8_t fpga_chain) {
    emit<TABLE, 36, 1, 0>({{u(fpga_chain)}}, {});
}

void phase_8_opening_fpga_chain_0x_via_dev_mem(std::uint8_t fpga_chain, std::uint32_t reg_base) {
    emit<TABLE, 37, 2, 0>({{u(fpga_chain), hex8(reg_base)}}, {});
}

void fpga_chain_state_am2(std::uint32_t version, std::uint32_t ctrl, std::uint32_t baud, std::uint32_t work_time, std::uint8_t fpga_chain) {
    emit<TABLE, 38, 1, 4>({{u(fpga_chain)}}, {{hex8(version), hex8(ctrl), hex_min2(baud), hex8(work_time)}});
}

void configuring_fpga_ctrl_0x_am2_authoritative_skip_fast_uart(std::uint32_t ctrl_word, bool skip_fast_uart, std::string_view baud_label) {
    emit<TABLE, 39, 3, 0>({{hex8(ctrl_word), flag(skip_fast_uart), text(baud_label)}}, {});
}

void ctrl_readback_mismatch(std::uint32_t wrote, std::uint32_t read) {
    emit<TABLE, 40, 0, 2>({}, {{hex8(wrote), hex8(read)}});
}

void ctrl_readback_ok(std::uint32_t ctrl) {
    emit<TABLE, 41, 0, 1>({}, {{hex8(ctrl)}});
}

void fpga_baud_divisor_programmed_active_asic_baud(std::uint32_t divisor, std::string_view baud) {
    emit<TABLE, 42, 0, 2>({}, {{hex_min2(divisor), text(baud)}});
}

void fpga_work_time_0x_mhz_informational_only_am2(std::uint32_t work_time, std::uint32_t freq_mhz) {
    emit<TABLE, 43, 2, 0>({{hex8(work_time), u(freq_mhz)}}, {});
}

void fpga_ctrl_0_chain_disabled_writing_am2_authoritative_0x(std::uint32_t ctrl_word) {
    emit<TABLE, 44, 1, 0>({{hex8(ctrl_word)}}, {});
}

void ctrl_readback_mismatch_after_passthrough_enable(std::uint32_t wrote, std::uint32_t read) {
    emit<TABLE, 45, 0, 2>({}, {{hex8(wrote), hex8(read)}});
}

void passthrough_preserving_inherited_ctrl(std::uint32_t ctrl) {
    emit<TABLE, 46, 0, 1>({}, {{hex8(ctrl)}});
}

void fpga_state_ctrl_0x_baud_0x_work_time_0x(std::uint32_t ctrl, std::uint8_t baud_reg, std::uint32_t work_time) {
    emit<TABLE, 47, 3, 0>({{hex8(ctrl), hex2(baud_reg), hex8(work_time)}}, {});
}

void diagnostic_skip_fifo_reset_armed_preserving_work_tx_work(std::uint8_t chain_id) {
    emit<TABLE, 48, 0, 1>({}, {{u(chain_id)}});
}

void fpga_work_fifos_reset() {
    emit<TABLE, 49, 0, 0>({}, {});
}

void phase_9_braiins_glitch_mirror_force_write_attempt_diagnostic(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t pre_read, std::uint32_t post_read) {
    emit<TABLE, 50, 0, 6>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), hex8(wrote), hex8(pre_read), hex8(post_read)}});
}

void phase_9_glitch_mirror_readback_ne_write_expected_phase(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t wrote, std::uint32_t post_read) {
    emit<TABLE, 51, 0, 5>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), hex8(wrote), hex8(post_read)}});
}

void phase_9_braiins_glitch_mirror_write_failed_diagnostic_only(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::string_view error) {
    emit<TABLE, 52, 0, 4>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), text(error)}});
}

void braiins_glitch_mirror_read_no_diagnostic_write_attempted(std::uint8_t chain_id, std::uint8_t phys_idx, std::uint32_t offset, std::uint32_t observed, std::string_view reason) {
    emit<TABLE, 53, 0, 5>({}, {{u(chain_id), u(phys_idx), hex_min2(offset), hex8(observed), text(reason)}});
}

void no_known_braiins_glitch_status_offset_chain(std::uint8_t phys_idx) {
    emit<TABLE, 54, 0, 1>({}, {{u(phys_idx)}});
}

void braiins_glitch_monitor_unavailable_stock_hw_no_braiins_am2() {
    emit<TABLE, 55, 0, 0>({}, {});
}

void phase_9b_passthrough_mode_skips_brova_os_pic_heartbeat() {
    emit<TABLE, 56, 0, 0>({}, {});
}

void phase_9b_pic_heartbeat_already_running_phase_3d() {
    emit<TABLE, 57, 0, 0>({}, {});
}

void phase_10a_connecting_pool() {
    emit<TABLE, 58, 0, 0>({}, {});
}

void am2_thermal_supervisor_disabled_lab_override_never_set_this(std::string_view env) {
    emit<TABLE, 59, 0, 1>({}, {{text(env)}});
}

void r_13_die_temp_calibration_opted_via_env_override(std::string_view env) {
    emit<TABLE, 60, 0, 1>({}, {{text(env)}});
}

void am2_pre_stratum_thermal_proof_failed_forcing_home_hard(std::string_view error) {
    emit<TABLE, 61, 0, 1>({}, {{text(error)}});
}

void brova_am2_dual_chain_ttys3_1_but_configured_second(std::string_view second_uart, std::string_view primary_chain_uart) {
    emit<TABLE, 62, 0, 2>({}, {{text(second_uart), text(primary_chain_uart)}});
}

void brova_am2_dual_chain_ttys3_1_attempting_second_bm1362(std::string_view second_uart, std::string_view primary_chain_uart, std::optional<std::uint8_t> pic_addr_b) {
    emit<TABLE, 63, 0, 3>({}, {{text(second_uart), text(primary_chain_uart), opt_hex2(pic_addr_b)}});
}

void dual_chain_second_chain_enumerated_routing_work_both_chains(std::string_view second_uart, std::uint32_t unique_chip_replies) {
    emit<TABLE, 64, 0, 2>({}, {{text(second_uart), u(unique_chip_replies)}});
}

void dual_chain_second_chain_bring_up_failed_falling_back(std::string_view second_uart, std::string_view error) {
    emit<TABLE, 65, 0, 2>({}, {{text(second_uart), text(error)}});
}

void dual_chain_gate_off_25_fingerprint_unit_only_primary(std::string_view primary_chain_uart) {
    emit<TABLE, 66, 0, 1>({}, {{text(primary_chain_uart)}});
}

void brova_am2_serial_work_dispatch_1_routing_work_via() {
    emit<TABLE, 67, 0, 0>({}, {});
}

void mining_active_bm1362_chips_fpga_chain_0x_phys_idx(std::uint32_t chips, std::uint8_t fpga_chain, std::uint32_t reg_base, std::uint8_t phys_idx) {
    emit<TABLE, 68, 4, 0>({{u(chips), u(fpga_chain), hex8(reg_base), u(phys_idx)}}, {});
}

void am2_no_nonce_fail_closed_guard_armed(std::uint64_t timeout_s) {
    emit<TABLE, 69, 0, 1>({}, {{u(timeout_s)}});
}

void am2_no_nonce_fail_closed_guard_disabled_config() {
    emit<TABLE, 70, 0, 0>({}, {});
}

void am2_first_work_timeline_requested_but_inactive_requires_passthrough(std::uint8_t fpga_chain_id, bool passthrough, bool skip_fifo_reset) {
    emit<TABLE, 71, 0, 3>({}, {{u(fpga_chain_id), flag(passthrough), flag(skip_fifo_reset)}});
}

void am2_runtime_thermal_supervisor_tripped_forcing_home_hard_stop(std::string_view error) {
    emit<TABLE, 72, 0, 1>({}, {{text(error)}});
}

void new_block_flushing_fpga_work_queues(std::string_view job_id) {
    emit<TABLE, 73, 0, 1>({}, {{text(job_id)}});
}

void pool_switch_flush_complete_hybrid_dispatch_paused_until_next(std::string_view job_id) {
    emit<TABLE, 74, 0, 1>({}, {{text(job_id)}});
}

void hybrid_bm1362_path_cannot_safely_submit_rolled_version_shares(std::uint32_t version_mask) {
    emit<TABLE, 75, 0, 1>({}, {{hex8(version_mask)}});
}

void chain4_hidden_state_diag_begin() {
    emit<TABLE, 76, 0, 0>({}, {});
}

void chain4_hidden_state_serial_probe(std::string_view summary) {
    emit<TABLE, 77, 0, 1>({}, {{text(summary)}});
}

void chain4_hidden_state_diag_end() {
    emit<TABLE, 78, 0, 0>({}, {});
}

void chain4_hidden_state_diag_serial_unavailable() {
    emit<TABLE, 79, 0, 0>({}, {});
}

void first_dispatch_blocked_serial_drain(std::string_view summary) {
    emit<TABLE, 80, 0, 1>({}, {{text(summary)}});
}

void first_dispatch_blocked_serial_probe(std::string_view summary) {
    emit<TABLE, 81, 0, 1>({}, {{text(summary)}});
}

void first_dispatch_blocked_serial_probe_unavailable() {
    emit<TABLE, 82, 0, 0>({}, {});
}

void diagnostic_allowing_one_first_work_write_despite_tx_full(std::uint32_t tx_stat) {
    emit<TABLE, 83, 0, 1>({}, {{hex8(tx_stat)}});
}

void first_dispatch_serial_drain(std::string_view summary) {
    emit<TABLE, 84, 0, 1>({}, {{text(summary)}});
}

void first_dispatch_serial_probe(std::string_view summary) {
    emit<TABLE, 85, 0, 1>({}, {{text(summary)}});
}

void first_dispatch_serial_probe_unavailable() {
    emit<TABLE, 86, 0, 0>({}, {});
}

void work_sent_words_fpga_work_tx(std::uint8_t work_id, std::string_view pool_job, std::uint32_t words, std::uint64_t work_sent) {
    emit<TABLE, 87, 2, 3>({{u(work_sent), u(words)}}, {{u(work_id), text(pool_job), u(words)}});
}

void am2_no_nonce_stall_detected_forcing_home_hard_stop(std::uint64_t work_sent, std::uint64_t shares, std::uint64_t timeout_s, std::uint32_t tx_stat, std::uint32_t tx_last, std::uint32_t rx_stat) {
    emit<TABLE, 88, 0, 6>({}, {{u(work_sent), u(shares), u(timeout_s), hex8(tx_stat), hex8(tx_last), hex8(rx_stat)}});
}

void hashrate_status(double th_s, std::uint64_t nonces, std::uint64_t shares, std::uint64_t crc_errors, std::uint64_t uptime_s) {
    emit<TABLE, 89, 5, 0>({{real(th_s), u(nonces), u(shares), u(crc_errors), u(uptime_s)}}, {});
}

void pic_voltage_disabled_before_heartbeat_teardown(std::uint8_t addr) {
    emit<TABLE, 90, 0, 1>({}, {{hex2(addr)}});
}

void pic_voltage_disable_failed_during_shutdown(std::string_view error, std::uint8_t addr) {
    emit<TABLE, 91, 0, 2>({}, {{text(error), hex2(addr)}});
}

void psu_watchdog_disable_failed(std::string_view error) {
    emit<TABLE, 92, 0, 1>({}, {{text(error)}});
}

void psu_watchdog_disabled() {
    emit<TABLE, 93, 0, 0>({}, {});
}

void psu_set_voltage_min_failed(std::string_view error) {
    emit<TABLE, 94, 0, 1>({}, {{text(error)}});
}

void psu_output_ramped_minimum() {
    emit<TABLE, 95, 0, 0>({}, {});
}

}  // namespace brovand::s19j_hybrid_mining::run_events

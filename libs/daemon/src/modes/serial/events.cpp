#include <brovand/modes/serial/events.hpp>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace brovand::serial_mining::events {

namespace {
namespace blog = brovand_common::log;

constexpr std::uint16_t TRACED_ONLY_MHZ = 525;
constexpr std::uint32_t FAST_UART = 0x00003011;
constexpr std::uint32_t MISC_CTRL = 0x00C100B0;
constexpr std::size_t WORK_PREVIEW_BYTES = 20;
constexpr std::size_t BM1398_RAW_BYTES = 7;
constexpr std::size_t RAW_BYTES = 9;

using brovand_common::hex2;
using brovand_common::hex4;
using brovand_common::hex8;

// "55 AA 21 96": each byte as two upper-case digits, single spaces between.
std::string byte_dump(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    return out;
}

std::string decimal_list(std::span<const std::uint8_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", values[i]);
    }
    out += ']';
    return out;
}

std::span<const std::uint8_t> first(std::span<const std::uint8_t> bytes, std::size_t n) {
    return bytes.first(std::min(bytes.size(), n));
}

}  // namespace

// ---- AM2 hash-board reset pulse ---------------------------------------------

void reset_pulse_board_control_unavailable(std::uint8_t slot, std::string_view path) {
    BROVAND_WARN(TARGET, "am2 board-control IP not available for reset pulse", blog::field("slot", slot),
                 blog::text("path", path));
}

void reset_pulse_board_control_open_failed(std::uint8_t slot, std::string_view path, std::string_view error) {
    BROVAND_WARN(TARGET, "Failed to open am2 board-control for reset pulse", blog::field("slot", slot),
                 blog::text("path", path), blog::display("error", error));
}

void reset_pulse_failed(std::uint8_t slot, std::string_view path, std::string_view error) {
    BROVAND_WARN(TARGET, "am2 board-control reset pulse failed", blog::field("slot", slot), blog::text("path", path),
                 blog::display("error", error));
}

// ---- BM1362 chain initialisation ----------------------------------------------

void glitch_mirror_open_failed(std::string_view error) {
    BROVAND_WARN(TARGET, "am2 Braiins glitch mirror open failed (Braiins-am2 only) — continuing (non-fatal)",
                 blog::display("error", error));
}

void glitch_mirror_read_failed(std::uint8_t phys_idx, std::string_view serial_device, std::string_view error) {
    BROVAND_WARN(TARGET, "am2 Braiins glitch mirror read failed — continuing (non-fatal)",
                 blog::field("phys_idx", phys_idx), blog::text("serial_device", serial_device),
                 blog::display("error", error));
}

void glitch_mirror_observed(std::uint8_t phys_idx, std::string_view serial_device, std::uint32_t value) {
    BROVAND_INFO(TARGET, "am2 Braiins glitch mirror observed for direct BM1362 path (diagnostic only)",
                 blog::field("phys_idx", phys_idx), blog::text("serial_device", serial_device),
                 blog::display("value", hex8(value)));
}

void bm1362_assigning_addresses(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Step 3: Assigning addresses to {} chips", chip_count);
}

void bm1362_enumeration_complete(std::uint8_t chip_count, unsigned interval) {
    BROVAND_INFO(TARGET, "Enumeration complete: {} chips addressed (interval={})", chip_count, interval);
}

void bm1362_broadcast_block_complete() {
    BROVAND_INFO(TARGET, "Step 4: Healthy traced 115200 broadcast block complete");
}

void bm1362_pll_fallback(std::uint16_t requested_mhz, std::uint32_t fallback_pll, std::uint16_t fallback_actual_mhz) {
    BROVAND_WARN(TARGET,
                 "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value",
                 blog::field("requested_mhz", requested_mhz), blog::field("traced_only_mhz", TRACED_ONLY_MHZ),
                 blog::display("fallback_pll", hex8(fallback_pll)),
                 blog::field("fallback_actual_mhz", fallback_actual_mhz));
}

void bm1362_pll_preamble_applied(std::uint32_t pll) {
    BROVAND_INFO(TARGET, "Step 5: traced PLL preamble applied", blog::display("pll", hex8(pll)));
}

void bm1362_host_baud_upgraded(std::uint32_t pll) {
    BROVAND_INFO(TARGET, "Step 6: Host baud upgraded to 3.125 Mbaud", blog::display("pll", hex8(pll)),
                 blog::display("fast_uart", hex8(FAST_UART)), blog::display("misc_ctrl", hex8(MISC_CTRL)));
}

void bm1362_post_baud_probe(std::size_t responses) {
    BROVAND_INFO(TARGET, "POST-BAUD PROBE: {} responses (after step 6 fast-baud switch)", responses);
}

void bm1362_per_chip_loop_started(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Step 7: Per-chip init loop after fast-baud switch ({} chips, 5 regs each)", chip_count);
}

void bm1362_per_chip_loop_complete() { BROVAND_INFO(TARGET, "Step 7: Per-chip init complete"); }

void bm1362_post_baud_tail_skipped() {
    BROVAND_INFO(TARGET, "Step 8: Skipping synthetic post-baud nonce-range/version-mask tail on BM1362 direct path");
}

void bm1362_post_final_probe(std::size_t responses) {
    BROVAND_INFO(TARGET, "POST-FINAL PROBE: {} responses (after post-baud BM1362 direct config)", responses);
}

void bm1362_init_complete(std::uint8_t chip_count, std::uint16_t mhz) {
    BROVAND_INFO(TARGET, "=== BM1362 INIT COMPLETE — {} chips at {} MHz ===", chip_count, mhz);
}

void bm1362_rx_flushed_after_init() { BROVAND_INFO(TARGET, "Serial RX flushed after init"); }

// ---- Entry: family checks and banner -------------------------------------------

void bm1362_pic_address_selected(std::string_view serial_device, std::uint8_t pic_addr) {
    BROVAND_INFO(TARGET, "BM1362 direct PIC address selected from serial slot",
                 blog::text("serial_device", serial_device), blog::display("pic_addr", hex2(pic_addr)));
}

void bm1366_experimental() {
    BROVAND_WARN(TARGET, "BM1366 serial mining path is experimental — bring-up and live validation still pending");
}

void bm1370_experimental() {
    BROVAND_WARN(TARGET,
                 "BM1370 serial mining path is experimental — job-id behavior and live validation still pending");
}

void banner_bm1398(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== S19 PRO SERIAL MINING (BM1398, {} chips) ===", chip_count);
}

void banner_bm1366(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== BM1366 SERIAL MINING (experimental, {} chips) ===", chip_count);
}

void banner_bm1370(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== BM1370 SERIAL MINING (experimental, {} chips, NoPic) ===", chip_count);
}

void banner_bm1368(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== S21 SERIAL MINING (BM1368, {} chips, NoPic) ===", chip_count);
}

void banner_bm1362(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== S19J PRO SERIAL MINING (BM1362, {} chips) ===", chip_count);
}

// ---- Entry: passthrough start ----------------------------------------------------

void passthrough_mode() { BROVAND_INFO(TARGET, "PASSTHROUGH MODE — skipping PIC/ASIC init"); }

void passthrough_opening(std::string_view device) {
    BROVAND_INFO(TARGET, "Opening {} in preserve-state passthrough mode", device);
}

// ---- Entry: hashboard-SKU energize gate ------------------------------------------

void energize_gate_probes(bool strict, bool accept_degraded, std::string_view probes) {
    BROVAND_INFO(TARGET, "serial-mining: hashboard-SKU energize-gate probes", blog::field("strict", strict),
                 blog::field("accept_degraded", accept_degraded), blog::display("probes", probes));
}

void energize_gate_accepted(std::size_t chains, std::string_view bindings) {
    BROVAND_INFO(TARGET, "serial-mining: energize gate ACCEPTED", blog::field("chains", chains),
                 blog::display("bindings", bindings));
}

void energize_refused_telemetry_only(std::string_view reasons) {
    BROVAND_WARN(TARGET,
                 "serial-mining: [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] {}",
                 reasons, blog::text("reasons", reasons));
}

void energize_refused_but_proceeding(std::string_view reasons) {
    BROVAND_WARN(
        TARGET,
        "serial-mining: [ENERGIZE-REFUSED but proceeding — BROVA_AM2_ACCEPT_DEGRADED_HARDWARE=1 lab override] {}",
        reasons, blog::text("reasons", reasons));
}

void energize_refused(std::string_view reasons) {
    BROVAND_ERROR(TARGET, "serial-mining: [ENERGIZE-REFUSED] {}", reasons, blog::text("reasons", reasons));
}

// ---- Entry: BM1398 and BM1366 voltage and chain ----------------------------------

void bm1398_voltage_out_of_range(std::uint16_t config_mv, std::uint16_t profile_mv) {
    BROVAND_WARN(TARGET, "Serial BM1398 cold boot received out-of-range dsPIC voltage — using profile default",
                 blog::field("config_mv", config_mv), blog::field("profile_mv", profile_mv));
}

void dspic_voltage_init_started(std::span<const std::uint8_t> addrs) {
    BROVAND_INFO(TARGET, "Phase 1: dsPIC voltage init at {}", decimal_list(addrs));
}

void bm1398_waiting_for_asic_boot() {
    BROVAND_INFO(TARGET, "Waiting 21s for ASIC boot (DC-DC ramp + power-on-reset)...");
}

void bm1398_init_on_port(std::string_view port) { BROVAND_INFO(TARGET, "Phase 2: BM1398 ASIC init on {}", port); }

void bm1398_port_failed(std::string_view error, std::string_view port) {
    BROVAND_WARN(TARGET, "BM1398 init/GetAddress failed on port — trying next", blog::display("error", error),
                 blog::text("port", port));
}

void bm1398_init_success(std::string_view port) { BROVAND_INFO(TARGET, "BM1398 init SUCCESS on {}", port); }

void bm1366_voltage_out_of_range(std::uint16_t config_mv, std::uint16_t profile_mv) {
    BROVAND_WARN(TARGET, "Serial BM1366 cold boot received out-of-range voltage — using profile default",
                 blog::field("config_mv", config_mv), blog::field("profile_mv", profile_mv));
}

void bm1366_nopic_dspic_skipped(std::uint16_t target_mv) {
    BROVAND_INFO(TARGET,
                 "BM1366 NoPic: skipping dsPIC init (TAS5782M kernel-managed at i2c-0 0x49/0x4A/0x4B). Voltage "
                 "published is informational only — actual rail set by DTB.",
                 blog::field("target_mv", target_mv));
}

void bm1366_dspic_voltage_enabled(std::uint8_t addr, std::uint16_t millivolts) {
    BROVAND_INFO(TARGET, "dsPIC 0x{:02X}: voltage {:.2f}V, DC-DC enabled", addr,
                 static_cast<double>(millivolts) / 1000.0);
}

void bm1366_dspic_init_failed(std::uint8_t addr, std::string_view error) {
    BROVAND_WARN(TARGET, "dsPIC 0x{:02X} init failed: {}", addr, error);
}

void bm1366_waiting_for_asic_boot() {
    BROVAND_INFO(TARGET, "Waiting 21s for BM1366 ASIC boot (DC-DC ramp + power-on-reset)...");
}

void bm1366_init_success(std::string_view port) { BROVAND_INFO(TARGET, "BM1366 init SUCCESS on {}", port); }

// ---- Entry: NoPic power-up of BM1368 and BM1370 boards ---------------------------

void nopic_psu_enable_started() { BROVAND_INFO(TARGET, "Phase 1: PSU enable (NoPic model, TAS5782M kernel-managed)"); }

void nopic_psu_override_informational(std::string_view model, double rail_v, std::optional<double> efficiency) {
    BROVAND_INFO(TARGET,
                 "NoPic (am3-aml): PSU OVERRIDE honored as INFORMATIONAL — PSU enable is GPIO-437-only + "
                 "kernel-managed TAS5782M voltage, so there is no smart-PSU probe to bypass; declared model + "
                 "efficiency recorded for telemetry",
                 blog::text("model", model), blog::field("rail_v", rail_v), blog::debug("efficiency", efficiency));
}

void board_temps_responded(std::size_t sensors, float hottest_c) {
    BROVAND_INFO(TARGET, "Board temperature sensors responded after PSU enable", blog::field("sensors", sensors),
                 blog::display("hottest_c", fmt::format("{:.1f}", hottest_c)));
}

void no_board_temps_after_psu_enable() {
    BROVAND_WARN(TARGET,
                 "No board temperatures responded immediately after PSU enable — falling back to ASIC liveness probe");
}

void nopic_board_reset_skipped() {
    BROVAND_INFO(TARGET, "Phase 1b: Skipping GPIO board reset (NoPic — reset kills voltage)");
}

void chips_alive(std::uint32_t baud, std::size_t responses) {
    BROVAND_INFO(TARGET, "CHIPS ALIVE at {} baud: {} responses!", baud, responses);
}

void using_live_chain_state(std::uint32_t baud) {
    BROVAND_INFO(TARGET, "Using passthrough at {} baud (existing live ASIC/UART state)", baud);
}

// ---- NoPic cold initialisation of BM1368 and BM1370 chains -----------------------

void nopic_cold_init_on_temps_only() {
    BROVAND_WARN(TARGET,
                 "No ASICs responded yet, but board temperatures are alive after PSU enable — continuing with cold "
                 "NoPic init");
}

void bm1370_full_init(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Phase 2: Full BM1370 ASIC init ({} chips)", chip_count);
}

void bm1368_warm_init_started() {
    BROVAND_INFO(TARGET, "=== BM1368 WARM INIT (chips alive at 3M, full register config) ===");
}

void bm1368_warm_init_readdressed(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Warm init: {} chips re-addressed at 3M", chip_count);
}

void bm1368_warm_init_per_chip_complete() { BROVAND_INFO(TARGET, "Warm init: per-chip config complete"); }

void bm1368_warm_init_complete(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "=== BM1368 WARM INIT COMPLETE — {} chips at 3 Mbaud ===", chip_count);
}

void bm1368_full_init(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Phase 2: Full BM1368 ASIC init ({} chips)", chip_count);
}

// ---- Power path of BM1362 boards ---------------------------------------------------

void bm1362_nopic_power_skipped() { BROVAND_INFO(TARGET, "Phase 1: SKIPPED — NoPic model, voltage via TAS5782M DAC"); }

void bm1362_apw_bringup(std::string_view transport, std::uint8_t addr) {
    BROVAND_INFO(TARGET, "Phase -1: APW bring-up for BM1362 direct path", blog::text("transport", transport),
                 blog::display("addr", hex2(addr)));
}

void bm1362_psu_override(std::string_view model, double rail_v, std::uint32_t gpio, std::optional<double> efficiency) {
    BROVAND_INFO(TARGET,
                 "BM1362 direct: PSU OVERRIDE (Kovu bypass) — skipping Apw121215a probe/cold-boot/heartbeat; "
                 "PWR_CONTROL asserted; rail voltage recorded (NOT the chip voltage)",
                 blog::text("model", model), blog::field("rail_v", rail_v), blog::field("gpio", gpio),
                 blog::debug("efficiency", efficiency));
}

void bm1362_apw_service_unavailable(std::string_view transport) {
    BROVAND_WARN(TARGET, "BM1362 direct path APW service unavailable; continuing without explicit PSU bootstrap",
                 blog::text("transport", transport));
}

void bm1362_service_pwr_control_asserted(std::uint32_t gpio) {
    BROVAND_INFO(TARGET, "BM1362 direct service path: PWR_CONTROL asserted", blog::field("gpio", gpio));
}

void bm1362_service_psu_heartbeat_spawned(std::uint64_t hz) {
    BROVAND_INFO(TARGET, "BM1362 direct PSU service heartbeat thread spawned", blog::field("hz", hz));
}

void bm1362_bitbang_pwr_control_asserted(std::uint32_t gpio) {
    BROVAND_INFO(TARGET, "BM1362 direct path: PWR_CONTROL asserted", blog::field("gpio", gpio));
}

void bm1362_bitbang_psu_heartbeat_spawned(std::uint64_t hz) {
    BROVAND_INFO(TARGET, "BM1362 direct PSU heartbeat thread spawned", blog::field("hz", hz));
}

void bm1362_pic_init(std::uint8_t pic_addr) {
    BROVAND_INFO(TARGET, "Phase 1: PIC init at I2C 0x{:02X} (Pic0x89 flow)", pic_addr);
}

void bm1362_pic_fw_version(std::uint8_t fw) {
    BROVAND_INFO(TARGET, "BM1362 direct PIC FW version", blog::display("fw", hex2(fw)));
}

void bm1362_post_power_reset_skipped() {
    BROVAND_WARN(TARGET,
                 "BROVA_BM1362_SKIP_POST_POWER_RESET set; no post-voltage reset will be sent. Keeping "
                 "bosminer-aligned pre-voltage reset.");
}

void bm1362_pulsing_hashboard_reset() {
    BROVAND_INFO(TARGET, "Phase 1b: Pulsing am2 hashboard reset before PIC voltage enable");
}

void bm1362_waiting_after_reset() {
    BROVAND_INFO(TARGET, "Phase 1c: Waiting 2s after HB reset for fan/autoconfig gate ('Fans OK' window)");
}

void bm1362_pic_cold_boot_ok() {
    BROVAND_INFO(TARGET,
                 "BM1362 direct PIC cold_boot_init returned OK (SetVoltage 13.7V applied + ENABLE_VOLTAGE accepted at "
                 "protocol level — ACK/echo only); rail engagement UNVERIFIED until the post-enable chain-UART probe / "
                 "chain enumeration below");
}

void bm1362_full_init(std::uint8_t chip_count) {
    BROVAND_INFO(TARGET, "Phase 2: Full BM1362 ASIC init ({} chips)", chip_count);
}

// ---- Phase 3 and the kernel-I2C heartbeat thread -----------------------------------

void phase3_skipped_passthrough() {
    BROVAND_INFO(TARGET, "Phase 3: SKIPPED - passthrough mode does not own PIC voltage state");
}

void phase3_skipped_nopic() { BROVAND_INFO(TARGET, "Phase 3: SKIPPED — NoPic model, no PIC heartbeat needed"); }

void phase3_starting_heartbeat() { BROVAND_INFO(TARGET, "Phase 3: Starting PIC heartbeat thread"); }

void heartbeat_i2c_slave_failed() { BROVAND_ERROR(TARGET, "I2C_SLAVE failed for heartbeat"); }

void heartbeat_running_kernel_i2c(std::uint8_t addr) {
    BROVAND_INFO(TARGET, "PIC heartbeat running (0x{:02X}) via kernel I2C", addr);
}

// ---- Pool set-up, uart_trans routing, API servers, mining banner -------------------

void bm1398_rolled_versions() {
    BROVAND_INFO(TARGET, "BM1398 serial path reconstructs rolled versions from nonce midstate index");
}

void uart_trans_routing_skipped(std::string_view serial_device) {
    BROVAND_WARN(TARGET,
                 "BM1362 /dev/ttyO* uart_trans routing skipped by default; set BROVA_AM3_BB_ENABLE_UART_TRANS_LAB=1 "
                 "only for R6-9 capture work",
                 blog::text("serial_device", serial_device));
}

void uart_trans_routing(std::string_view serial_device, std::span<const std::uint8_t> selected_chains) {
    BROVAND_INFO(TARGET, "Routing BM1362 /dev/ttyO* work through userspace uart_trans",
                 blog::text("serial_device", serial_device),
                 blog::display("selected_chains", decimal_list(selected_chains)));
}

void api_servers_online(std::uint16_t http_port, std::uint16_t cgminer_port) {
    BROVAND_INFO(TARGET, "API servers online — dashboard + CGMiner + WebSocket", blog::field("http_port", http_port),
                 blog::field("cgminer_port", cgminer_port));
}

void api_servers_failed(std::string_view error) {
    BROVAND_WARN(TARGET, "Failed to start API servers — mining without monitoring", blog::display("error", error));
}

void mining_active(std::uint8_t chip_count, std::string_view family, std::string_view serial_device,
                   std::uint16_t frequency_mhz) {
    BROVAND_INFO(TARGET, "=== MINING ACTIVE — {} {} chips on {} at {} MHz ===", chip_count, family, serial_device,
                 frequency_mhz);
}

// ---- Amlogic fan control and thermal tick ------------------------------------------

void fan_cap_clamped(std::uint8_t requested_cap, std::uint8_t applied_cap) {
    BROVAND_WARN(TARGET,
                 "am3-aml fan cap exceeds degraded-tach safety policy — CLAMPING PWM>64 down to {} (set "
                 "BROVA_AM3_AML_ACCEPT_DEGRADED_TACH=1 to opt back into Advanced/HashrateMax once per-fan tach is "
                 "verified)",
                 applied_cap, blog::field("requested_cap", requested_cap), blog::field("applied_cap", applied_cap));
}

void fan_control_initialized(std::uint8_t pwm) {
    BROVAND_INFO(TARGET, "Amlogic fan control initialized (degraded-tach-clamped profile max during startup)",
                 blog::field("pwm", pwm));
}

void dangerous_temp(float temp) {
    BROVAND_ERROR(TARGET, "DANGEROUS TEMP — emergency PSU disable!", blog::field("temp", temp));
}

void stop_psu_disable_failed(std::string_view error) {
    BROVAND_ERROR(TARGET,
                  "NoPic PSU disable failed at the stop — the boards may still be powered; fans stay at the cap and "
                  "the teardown tries again",
                  blog::text("error", error));
}

void hot_temp(float temp) { BROVAND_WARN(TARGET, "HOT — fans to profile max", blog::field("temp", temp)); }

void am2_board_temps_missing(std::uint8_t missing_ticks, std::uint64_t grace_s) {
    BROVAND_ERROR(TARGET, "{}", AM2_BOARD_TEMPS_MISSING_MESSAGE, blog::field("missing_ticks", missing_ticks),
                  blog::field("grace_s", grace_s));
}

void supply_output_lost(std::string_view message, std::uint8_t silent_ticks) {
    BROVAND_ERROR(TARGET, "{}", message, blog::field("silent_ticks", silent_ticks));
}

void fan_failure(std::uint8_t pwm, std::uint8_t zero_rpm_ticks) {
    BROVAND_ERROR(TARGET, "{}", FAN_FAILURE_MESSAGE, blog::field("pwm", pwm), blog::field("zero_rpm_ticks", zero_rpm_ticks));
}

void board_temps_lost(std::uint8_t fan_pwm) {
    BROVAND_WARN(TARGET, "No hash-board temperature — fans to the highest allowed duty while blind",
                 blog::field("fan_pwm", fan_pwm));
}

void am2_boards_silent(const std::vector<std::uint8_t>& boards) {
    std::string list;
    for (const std::uint8_t b : boards) list += fmt::format("{}0x{:02x}", list.empty() ? "" : ",", b);
    BROVAND_WARN(TARGET, "Hash board without a temperature reading of its own while another reads — it is blind",
                 blog::text("boards", list));
}

void am2_fan_control_initialized(std::uint8_t pwm) {
    BROVAND_INFO(TARGET, "AM2 fan control initialized for serial mining", blog::field("pwm", pwm));
}

void am2_fans_uncontrolled() {
    BROVAND_WARN(TARGET, "AM2 fan-control block not found — fans left at their full-speed default");
}

void board_temps_missing(std::uint8_t missing_ticks, std::uint64_t grace_s) {
    BROVAND_ERROR(TARGET,
                  "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety",
                  blog::field("missing_ticks", missing_ticks), blog::field("grace_s", grace_s));
}

// ---- Run loop: work, nonces, shares, status ----------------------------------------

void full_frame_on_wire(std::span<const std::uint8_t> frame) {
    BROVAND_INFO(TARGET, "FULL FRAME ON WIRE ({} bytes): {}", frame.size(), byte_dump(frame));
}

void work_sent(std::uint64_t work_count, std::uint8_t job_id, std::string_view pool_job,
               std::span<const std::uint8_t> payload) {
    if (!blog::enabled(blog::Level::Info, TARGET)) return;
    const std::string hex = byte_dump(first(payload, WORK_PREVIEW_BYTES));
    BROVAND_INFO(TARGET, "WORK #{} sent: {}", work_count, hex, blog::field("job_id", job_id),
                 blog::text("pool_job", pool_job), blog::text("hex", hex));
}

void nonce_received_bm1398(std::uint64_t nonce_count, std::uint32_t nonce, std::uint8_t job_id,
                           std::uint8_t midstate_idx, std::span<const std::uint8_t> reply) {
    BROVAND_INFO(TARGET, "Nonce #{} (BM1398)", nonce_count, blog::display("nonce", hex8(nonce)),
                 blog::field("job_id", job_id), blog::field("midstate_idx", midstate_idx),
                 blog::text("raw", byte_dump(first(reply, BM1398_RAW_BYTES))));
}

void nonce_received(std::uint64_t nonce_count, std::uint32_t nonce, std::uint8_t job_id, std::uint8_t midstate_idx,
                    std::uint16_t vbits, std::span<const std::uint8_t> reply) {
    BROVAND_INFO(TARGET, "Nonce #{}", nonce_count, blog::display("nonce", hex8(nonce)),
                 blog::field("job_id", job_id), blog::field("midstate_idx", midstate_idx),
                 blog::display("vbits", hex4(vbits)), blog::text("raw", byte_dump(first(reply, RAW_BYTES))));
}

void job_id_out_of_range(std::uint8_t resp_job_id) {
    BROVAND_DEBUG(TARGET, "RX job_id out of work_history range — dropping frame",
                  blog::field("resp_job_id", resp_job_id));
}

void stale_no_work(std::uint8_t resp_job_id) {
    BROVAND_DEBUG(TARGET, "Stale (no work history entry)", blog::field("resp_job_id", resp_job_id));
}

void unsupported_version(std::uint8_t midstate_idx, std::uint8_t resp_job_id, std::uint16_t version_bits_raw) {
    BROVAND_DEBUG(TARGET, "Serial nonce referenced unsupported version metadata",
                  blog::field("midstate_idx", midstate_idx), blog::field("resp_job_id", resp_job_id),
                  blog::display("version_bits_raw", hex4(version_bits_raw)));
}

void validation(std::uint32_t nonce, std::uint32_t rolled_ver, std::uint16_t vbits, std::uint8_t midstate_idx,
                bool meets) {
    BROVAND_INFO(TARGET, "VALIDATION: meets={}", meets, blog::display("nonce", hex8(nonce)),
                 blog::display("rolled_ver", hex8(rolled_ver)), blog::display("vbits", hex4(vbits)),
                 blog::field("midstate_idx", midstate_idx), blog::field("meets", meets));
}

void duplicate_share(std::uint64_t generation, std::uint32_t nonce, std::uint8_t midstate_idx) {
    BROVAND_DEBUG(TARGET, "Duplicate serial share candidate ignored", blog::field("generation", generation),
                  blog::display("nonce", hex8(nonce)), blog::field("midstate_idx", midstate_idx));
}

void share_channel_closed(std::string_view error) {
    BROVAND_ERROR(TARGET, "Share channel closed", blog::display("error", error));
}

void status_line(double ths, std::uint64_t nonces, std::uint64_t shares, std::uint64_t uptime_s) {
    BROVAND_INFO(TARGET, "{:.2f} TH/s — {} nonces, {} shares, {}s uptime", ths, nonces, shares, uptime_s);
}

}  // namespace brovand::serial_mining::events

/*
 * Turns events of the BeagleBone mining mode into structured log records: one function per event,
 * each with a fixed level, a message and named fields under the shared TARGET. Most functions pass
 * their fields straight to a BROVAND_ logging macro. Five of them, whose fields can be absent or
 * are shared between two events, collect the fields in a vector and send it through emit, after
 * testing the level themselves. The helpers in the unnamed namespace fix how registers, byte
 * strings, errors and number lists look. The functions keep no state and change nothing on the
 * hardware: when a message says that something was skipped, clamped or stopped, the caller does
 * it.
 */
#include <brovand/modes/beaglebone/events.hpp>

#include <brovand/modes/beaglebone/heartbeat.hpp>
#include <brovand/modes/beaglebone/identity.hpp>
#include <brovand/modes/beaglebone/uart_transport.hpp>
#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_hal/platform/board_targets.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/text.hpp>

#include "fields.hpp"

#include <fmt/format.h>

namespace brovand::am3_bb_mining::events {

namespace {
namespace blog = brovand_common::log;
using blog::Level;

// At most this many received bytes are shown in an rx_preview.
constexpr std::size_t PREVIEW_BYTES = 96;

// The digits in the names count different things: hex8_field takes 8 bits and calls hex2, while
// hex32_field takes 32 bits and calls hex8. So hex8_field and hex8 do not belong together.
blog::Field hex8_field(std::string_view name, std::uint8_t v) { return blog::display(name, brovand_common::hex2(v)); }
blog::Field hex32_field(std::string_view name, std::uint32_t v) { return blog::display(name, brovand_common::hex8(v)); }
// Hands over the whole span without a limit of its own, which suits short controller frames and
// address lists. Received chain data of unknown length goes through preview instead.
blog::Field bytes_field(std::string_view name, Bytes b) { return blog::display(name, brovand_common::text::debug_hex_bytes(b)); }
// Flattens the error to text here, so an ErrorRef that refers to nothing still gives an "error"
// field, with an empty text.
blog::Field error(ErrorRef e) { return blog::display("error", e.text()); }
// Holds the name of an environment variable, not its value. Events about a lab override carry it
// so that a reader of the log knows which variable to look for; where the value matters it gets a
// field of its own.
blog::Field env(std::string_view name) { return blog::text("env", name); }
// Cuts the bytes at PREVIEW_BYTES, so the length of the real data cannot be read from this field.
// Callers that need it log a separate byte count.
blog::Field preview(Bytes received) { return blog::text("rx_preview", hex_preview(received, PREVIEW_BYTES)); }
// Pads to four upper-case digits, so 0x1A is shown as 0x001A and the values line up between log
// lines.
blog::Field hex16_field(std::string_view name, std::uint16_t v) {
    return blog::display(name, fmt::format("0x{:04X}", v));
}
// T is deduced from the span, and a std::vector does not match std::span<const T> in deduction. A
// caller that holds a vector therefore has to build the span itself, as board_topology_loaded does
// for the GPIO lists.
template <class T>
blog::Field numbers(std::string_view name, std::span<const T> values) {
    return blog::display(name, detail::number_list(values));
}

// An event whose optional fields are left out when they have no value; the
// caller has checked that its level is enabled.
void emit(Level level, std::string_view message, std::vector<blog::Field> fields) {
    // Builds the event by hand because the set of fields is known only at run time. There is no
    // level test here, so a caller that leaves out its own blog::enabled check would dispatch the
    // event whatever the log level. The message is copied as it stands, with no {} substitution,
    // and the caller's field vector is moved from.
    blog::Event event;
    event.level = level;
    event.target = TARGET;
    event.message = std::string(message);
    event.fields = std::move(fields);
    blog::detail::dispatch(event);
}

// Tests for presence, not for the number: a value of 0.0 is still logged, while an empty optional
// leaves no field at all. A reader can thus tell "measured as zero" from "not measured".
void push_opt(std::vector<blog::Field>& out, std::string_view name, std::optional<double> v) {
    if (v) out.push_back(blog::display(name, *v));
}

// Shared by mining_loop_alive and mining_loop_shutdown, so that the running and the final summary
// use the same names in the same order. It appends 14 fields, or 15 when there is a best missed
// difficulty; the reserve sizes in both callers count on 15, so raise them when adding a counter.
void push_counters(std::vector<blog::Field>& f, std::uint64_t uptime_s, std::string_view work_codec,
                   const LoopCounters& c) {
    f.push_back(blog::field("uptime_s", uptime_s));
    f.push_back(blog::text("work_codec", work_codec));
    f.push_back(blog::field("total_work", c.total_work));
    f.push_back(blog::field("total_rx_frames", c.total_rx_frames));
    f.push_back(blog::field("total_nonces", c.total_nonces));
    f.push_back(blog::field("non_job_frames", c.non_job_frames));
    f.push_back(blog::field("assumed_job_response_frames", c.assumed_job_response_frames));
    f.push_back(blog::field("shares_submitted", c.shares_submitted));
    f.push_back(blog::field("dup_nonces", c.dup_nonces));
    f.push_back(blog::field("bad_nonces", c.bad_nonces));
    f.push_back(blog::field("target_miss_nonces", c.target_miss_nonces));
    f.push_back(blog::field("unknown_job_nonces", c.unknown_job_nonces));
    f.push_back(blog::field("alternate_decode_pool_hits", c.alternate_decode_pool_hits));
    f.push_back(blog::field("version_metadata_rejects", c.version_metadata_rejects));
    // Left out until a difficulty has been recorded; a 0 here would look like a real result.
    push_opt(f, "best_target_miss_difficulty", c.best_target_miss_difficulty);
}

}  // namespace

// Looks at the general error first, then at the HAL error, and gives an empty string when neither
// pointer is set. The text is made on each call through the stored pointers, so the error they
// point to must still be alive at that moment.
std::string ErrorRef::text() const {
    if (m_error != nullptr) return m_error->display_chain();
    if (m_hal != nullptr) return m_hal->to_string();
    return {};
}

// ============================================================================
// Bring-up and transport
// ============================================================================

// ---- mode entry, in the daemon's mode dispatch ------------------------------

void entering_mode() {
    // The message does not start with "am3-bb:", so a text search for that prefix misses the entry
    // into the mode. Filtering by TARGET finds it.
    BROVAND_INFO(TARGET, "Entering AM335x BB mining mode (--am3-bb-mining) — S19J_IO_BOARD_V2_0 / .79-class");
}

void mining_gate_closed(bool mining_enabled, bool pool_configured) {
    // The two flags tell which condition closed the gate: mining_enabled=true with
    // pool_configured=false means that only the pool is missing. Both can be false at once.
    BROVAND_WARN(TARGET,
                 "am3-bb: mining is disabled or no pool is configured; keeping API/MCP reachable and refusing hardware "
                 "cold-boot",
                 blog::field("mining_enabled", mining_enabled), blog::field("pool_configured", pool_configured));
}

// ---- board topology, chip settings and quiet fan guard ----------------------

void board_topology_loaded(std::string_view board_target, const brovand_hal::platform::beaglebone::BoardTargets& t,
                           const std::vector<ChainUartSpec>& chains, std::string_view voltage_controller) {
    // chain_count comes from the board target, while the "chains" text prints the specs passed in
    // separately. The two can differ if the caller works with other chains than the board target
    // lists, and having both in one event makes that visible.
    BROVAND_INFO(TARGET, "am3-bb: loaded board topology", blog::text("board_target", board_target),
                 blog::field("chain_count", t.uart.chains.size()), blog::display("chains", debug_text(chains)),
                 blog::field("board_enable_gpio", t.gpio.board_enable),
                 numbers("asic_reset_gpios", std::span<const std::uint32_t>(t.gpio.asic_rst)),
                 numbers("plug_detect_gpios", std::span<const std::uint32_t>(t.gpio.plug_detect)),
                 blog::field("eeprom_bus", t.i2c.eeprom_bus), blog::field("psu_bus", t.i2c.psu_bus),
                 hex8_field("psu_addr", t.i2c.psu_addr), blog::field("mining_baud", t.uart.mining_baud),
                 blog::text("voltage_controller", voltage_controller));
}

void chip_count_configured(std::uint32_t expected_chips_per_chain, std::uint16_t configured_freq_mhz,
                           std::uint16_t target_freq_mhz) {
    // Logs the configured and the target frequency side by side, so a difference between the two
    // is visible before the chips are programmed.
    BROVAND_INFO(TARGET, "am3-bb: configured per-chain chip count",
                 blog::field("expected_chips_per_chain", expected_chips_per_chain),
                 blog::field("configured_freq_mhz", configured_freq_mhz), blog::field("target_freq_mhz", target_freq_mhz));
}

void frequency_clamped(std::uint16_t configured_freq_mhz, std::uint16_t clamped_freq_mhz) {
    // Reports a clamp that the caller has done: for the range in the message, 650 MHz would become
    // 597 and 300 MHz would become 400. The limits are plain text here, so they have to be edited
    // by hand if the PLL table changes.
    BROVAND_WARN(TARGET, "am3-bb: BM1362 PLL table only covers 400..=597 MHz; clamping configured frequency",
                 blog::field("configured_freq_mhz", configured_freq_mhz), blog::field("clamped_freq_mhz", clamped_freq_mhz));
}

void quiet_fan_guard_armed(std::uint8_t safe_pwm, std::uint32_t rpm, bool tach_available, std::uint8_t fan_count) {
    // Read rpm together with tach_available: without a tachometer a speed of 0 says nothing about
    // whether the fan turns.
    BROVAND_INFO(TARGET, "am3-bb: quiet fan guard armed", blog::field("safe_pwm", safe_pwm), blog::field("rpm", rpm),
                 blog::field("tach_available", tach_available), blog::field("fan_count", fan_count));
}

void fan_guard_pwm_unavailable(ErrorRef e, std::uint8_t safe_pwm) {
    // A warning and not an error, because according to the message the voltage and reset part of
    // the guard still works. Only the control of the fan speed is missing.
    BROVAND_WARN(TARGET, "am3-bb: fan guard could not open BeagleBone PWM; ASIC voltage/reset guard remains armed",
                 error(e), blog::field("safe_pwm", safe_pwm));
}

// ---- cold boot and power supply -------------------------------------------

void shutdown_before_cold_boot() { BROVAND_INFO(TARGET, "am3-bb: shutdown requested before cold-boot — exiting cleanly"); }

void cold_boot_skips_temporary_uarts(std::size_t chains) {
    // The normal counterpart of temporary_devmem_uart_override: the chains are counted, but no
    // temporary UART is opened for them during the cold boot.
    BROVAND_INFO(TARGET,
                 "am3-bb: S19J_IO_BOARD_V2_0 cold-boot does not touch chain UARTs; skipping temporary DevmemUart opens",
                 blog::field("chains", chains));
}

void temporary_devmem_uart_override() {
    // The same variable is named by devmem_chain_uart_override, so one setting shows up twice in a
    // log: here for the cold boot and later for the UARTs used in mining.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - opening temporary DevmemUart handles for cold-boot shape check",
                 env("BROVA_AM3_BB_USE_DEVMEM_UART"));
}

void temporary_cold_boot_uart_opened(std::string_view device, std::uint32_t baud) {
    BROVAND_INFO(TARGET, "am3-bb: temporary cold-boot UART opened", blog::text("device", device), blog::field("baud", baud));
}

void apw_tunnel_constructed(std::uint8_t psu_bus, std::uint8_t psu_addr) {
    BROVAND_INFO(TARGET, "am3-bb: APW UART-tunnel PSU controller constructed", blog::field("psu_bus", psu_bus),
                 hex8_field("psu_addr", psu_addr));
}

void psu_override_informational(std::string_view model, double rail_v, std::optional<double> efficiency) {
    // The efficiency goes through blog::debug as an optional, so its field is present even when no
    // efficiency was declared. This differs from push_opt, which drops an empty value.
    BROVAND_INFO(TARGET,
                 "am3-bb: PSU OVERRIDE honored as INFORMATIONAL — board-enable is gpio59 + APW writes are non-fatal "
                 "stubs, so there is no blocking smart-PSU probe to bypass; declared model + efficiency recorded for "
                 "telemetry",
                 blog::text("model", model), blog::display("rail_v", rail_v), blog::debug("efficiency", efficiency));
}

void cold_boot_starting() { BROVAND_INFO(TARGET, "am3-bb: starting cold-boot sequence (ColdBootOptsV2 from board-target)"); }

void cold_boot_returned_ok() { BROVAND_INFO(TARGET, "am3-bb: cold-boot sequence returned OK"); }

void cold_boot_complete() { BROVAND_INFO(TARGET, "am3-bb: cold-boot complete with no temporary DevmemUart ownership"); }

void shutdown_after_cold_boot() {
    // Only announces the cut. Its outcome is reported by the guard's own events,
    // guard_teardown_complete or guard_teardown_unconfirmed.
    BROVAND_INFO(TARGET, "am3-bb: shutdown requested after cold-boot - safety guard will leave rails disabled");
}

// ---- hash-board energize gate ---------------------------------------------

void energize_gate_probes(bool strict, bool accept_degraded, Probes probes) {
    // Gives the input of the gate, while the verdict has events of its own: one for acceptance and
    // three for refusals. By their messages, a refusal without the strict setting is telemetry
    // only, and one under the degraded-hardware override proceeds. The probe formatter is shared
    // code with more than one number style, so the decimal style is chosen explicitly.
    BROVAND_INFO(TARGET, "am3-bb: Phase 4b hashboard-SKU energize-gate probes", blog::field("strict", strict),
                 blog::field("accept_degraded", accept_degraded),
                 blog::display("probes", brovand::modes::probes_text(probes, brovand::modes::ProbeNumbers::Decimal)));
}

void energize_gate_accepted(std::size_t chains, Probes bindings) {
    // Uses the same decimal style as energize_gate_probes, so the accepted bindings can be
    // compared as text with the probes.
    BROVAND_INFO(TARGET, "am3-bb: Phase 4b energize gate ACCEPTED", blog::field("chains", chains),
                 blog::display("bindings",
                               brovand::modes::probes_text(bindings, brovand::modes::ProbeNumbers::Decimal)));
}

// The reasons appear twice on purpose: they fill the {} in the message for people reading the log,
// and they form a field of their own for searches. The message means that bring-up goes on as if
// the gate had passed.
void energize_refused_telemetry_only(std::string_view reasons) {
    BROVAND_WARN(TARGET, "am3-bb: [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] {}",
                 reasons, blog::text("reasons", reasons));
}

// Differs from the telemetry-only case in its cause: here the operator has explicitly accepted
// degraded hardware. Both are warnings, because the boards are powered in spite of the refusal.
void energize_refused_proceeding(std::string_view reasons) {
    BROVAND_WARN(TARGET, "am3-bb: [ENERGIZE-REFUSED but proceeding — BROVA_AM2_ACCEPT_DEGRADED_HARDWARE=1 lab override] {}",
                 reasons, blog::text("reasons", reasons));
}

// The one gate outcome logged as an error, since here the refusal holds and is not waived.
void energize_refused(std::string_view reasons) {
    BROVAND_ERROR(TARGET, "am3-bb: [ENERGIZE-REFUSED] {}", reasons, blog::text("reasons", reasons));
}

// ---- dsPIC service, controller bring-up and thermal preflight ----------------

void voltage_outside_dac_range(std::uint16_t config_mv, std::uint16_t fallback_mv, std::uint16_t min_mv,
                               std::uint16_t max_mv) {
    // The fallback is a default, not the nearest limit. A setting just above max_mv is therefore
    // replaced by fallback_mv and not lowered to max_mv, unlike the treatment in
    // frequency_clamped.
    BROVAND_WARN(TARGET, "am3-bb: mining.voltage_mv is outside the fw=0x89 dsPIC DAC range; using S19j Pro default",
                 blog::field("config_mv", config_mv), blog::field("fallback_mv", fallback_mv),
                 blog::field("min_mv", min_mv), blog::field("max_mv", max_mv));
}

// Covers both the controller init and the heartbeat, whereas skip_dspic_heartbeat_override reports
// that only the heartbeat thread is left out.
void skip_dspic_init_override() {
    BROVAND_WARN(TARGET, "am3-bb: lab override active — skipping hashboard dsPIC init/heartbeat",
                 env("BROVA_AM3_BB_SKIP_DSPIC_INIT"));
}

void dspic_service_started(std::uint8_t bus, Bytes denylist) {
    BROVAND_INFO(TARGET, "am3-bb: hashboard dsPIC I2C service started", blog::field("bus", bus),
                 bytes_field("denylist", denylist));
}

void dspic_early_enable_override(std::uint16_t target_voltage_mv) {
    // Marks a change of order: the rail comes up before the chips are enumerated. In the sequence
    // of luxos_dspic_sequence_active it is enabled only after the chip init.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - enabling dsPIC rail before BM1362 enumeration",
                 env("BROVA_AM3_BB_DSPIC_EARLY_ENABLE"), blog::field("target_voltage_mv", target_voltage_mv));
}

void luxos_dspic_sequence_active(std::uint16_t open_core_mv, std::uint16_t steady_mv) {
    // Names both voltages of the two-step sequence early on. open_core_stage_starting reports the
    // moment when the first one is applied, and rail_sequence_complete the arrival at the steady
    // one.
    BROVAND_INFO(TARGET, "am3-bb: LuxOS-style dsPIC sequence active - controller init now, rail enable after BM1362 chip init",
                 blog::field("open_core_mv", open_core_mv), blog::field("steady_mv", steady_mv));
}

void dspic_controllers_initialized(Bytes active_dspic_addrs) {
    BROVAND_INFO(TARGET, "am3-bb: hashboard dsPIC controllers initialized",
                 bytes_field("active_dspic_addrs", active_dspic_addrs));
}

void skip_dspic_heartbeat_override() {
    // Without this thread there are no heartbeat_failed events either, so their absence from such
    // a log does not show that the controllers are answering.
    BROVAND_WARN(TARGET, "am3-bb: lab override active — dsPIC runtime heartbeat thread disabled",
                 env("BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT"));
}

void dspic_heartbeat_started(std::uint64_t interval_ms) {
    BROVAND_INFO(TARGET, "am3-bb: dsPIC runtime heartbeat thread started", blog::field("interval_ms", interval_ms));
}

void skip_thermal_preflight_override() {
    // runtime_thermal_supervisor_disabled_override names the same variable. One setting thus takes
    // away both the check before the start and the supervision while mining.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - thermal preflight/supervisor disabled",
                 env("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR"));
}

void shutdown_after_dspic_init() { BROVAND_INFO(TARGET, "am3-bb: shutdown requested after dsPIC init — exiting cleanly"); }

// ---- link settings ----------------------------------------------------------

void mining_baud_override(std::uint32_t default_baud, std::uint32_t override_baud) {
    // Host side of the link speed only. The register value for the chip side has its own override
    // event, fast_uart_value_override, and the two have to fit together or the replies cannot be
    // read.
    BROVAND_WARN(TARGET, "am3-bb: lab override for host mining baud is active", env("BROVA_AM3_BB_MINING_BAUD"),
                 blog::field("default_baud", default_baud), blog::field("override_baud", override_baud));
}

void fast_uart_value_override(std::uint32_t default_fast_uart, std::uint32_t override_fast_uart) {
    // Register values are shown in hexadecimal, so that changed bits can be compared directly
    // between the default and the override.
    BROVAND_WARN(TARGET, "am3-bb: lab override for BM1362 FastUART register value is active",
                 env("BROVA_AM3_BB_FAST_UART_VALUE"), hex32_field("default_fast_uart", default_fast_uart),
                 hex32_field("override_fast_uart", override_fast_uart));
}

// Serves several integer variables, so the name is a parameter. The value is logged as the
// original text because it did not parse as a number; what applies instead is up to the caller.
void invalid_integer_override(std::string_view name, std::string_view value) {
    BROVAND_WARN(TARGET, "am3-bb: ignoring invalid integer environment override", env(name), blog::text("value", value));
}

void fast_uart_enable_override() {
    // The opposite choice to defaulting_to_115200_mining: with this override the FastUART handoff
    // is carried out.
    BROVAND_WARN(TARGET, "am3-bb: lab override active — enabling BM1362 FastUART handoff despite .79 live evidence",
                 env("BROVA_AM3_BB_ENABLE_FAST_UART"));
}

void defaulting_to_115200_mining() {
    // Uses the keys enable_env and skip_env in place of env, because this event describes the
    // default path and not an override. The two names tell the operator which settings would
    // change it.
    BROVAND_WARN(TARGET,
                 "am3-bb: defaulting to 115200 mining; .79 live runs produced parsed nonce frames only when FastUART was "
                 "skipped",
                 blog::text("enable_env", "BROVA_AM3_BB_ENABLE_FAST_UART"),
                 blog::text("skip_env", "BROVA_AM3_BB_SKIP_FAST_UART"));
}

// Here env is the variable behind the skip, and enable_env the one that asks for the opposite. The
// event has no chain field; the effect on a single chain is reported by skipping_fast_uart_switch.
void skipping_fast_uart_write() {
    BROVAND_WARN(TARGET, "am3-bb: skipping BM1362 FastUART write and keeping chains at 115200",
                 env("BROVA_AM3_BB_SKIP_FAST_UART"), blog::text("enable_env", "BROVA_AM3_BB_ENABLE_FAST_UART"));
}

// ---- chain UARTs and chip initialisation totals -------------------------------

void devmem_chain_uart_override(std::string_view device) {
    BROVAND_WARN(TARGET, "am3-bb: lab override active - using DevmemUart for chain UART mining",
                 env("BROVA_AM3_BB_USE_DEVMEM_UART"), blog::text("device", device));
}

void mining_chain_uart_opened(std::size_t chain, std::string_view device, std::uint32_t baud, std::string_view backend) {
    // The backend tells which UART access the chain uses, so read failures later in the log can be
    // matched with the right driver path.
    BROVAND_INFO(TARGET, "am3-bb: mining chain UART opened", blog::field("chain", chain), blog::text("device", device),
                 blog::field("baud", baud), blog::text("backend", backend));
}

// The chip count alone does not show that a chain has answered, since it is a separate argument
// from the received bytes. Read it together with rx_proven and the byte counts, taken at the
// initial and at the fast baud rate.
void chip_init_complete(std::size_t chain, std::uint32_t chips, std::uint64_t initial_get_address_rx_bytes,
                        std::uint64_t fast_get_address_rx_bytes, bool rx_proven) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 chip-init complete", blog::field("chain", chain), blog::field("chips", chips),
                 blog::field("initial_get_address_rx_bytes", initial_get_address_rx_bytes),
                 blog::field("fast_get_address_rx_bytes", fast_get_address_rx_bytes),
                 blog::field("rx_proven", rx_proven));
}

// Sums up the events of chip_init_complete. With chains=3 and rx_proven_chains=2, one chain has
// not shown that data comes back from it, and the two byte lists help to find which.
void enumeration_complete(std::size_t chains, std::uint32_t total_chips, std::size_t rx_proven_chains,
                          std::span<const std::uint64_t> initial_rx_bytes, std::span<const std::uint64_t> fast_rx_bytes) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 enumeration complete across all chains", blog::field("chains", chains),
                 blog::field("total_chips", total_chips), blog::field("rx_proven_chains", rx_proven_chains),
                 numbers("initial_rx_bytes", initial_rx_bytes), numbers("fast_rx_bytes", fast_rx_bytes));
}

// The evidence is logged along with the override: byte lists such as [0, 0, 0] show that work is
// sent to chains from which nothing was received. An absence of nonces later on is then no
// surprise.
void no_rx_mining_override(std::span<const std::uint64_t> initial_rx_bytes, std::span<const std::uint64_t> fast_rx_bytes) {
    BROVAND_WARN(TARGET, "am3-bb: bench override active - dispatching work despite zero BM1362 RX proof",
                 env("BROVA_AM3_BB_ALLOW_NO_RX_MINING"), numbers("initial_rx_bytes", initial_rx_bytes),
                 numbers("fast_rx_bytes", fast_rx_bytes));
}

// ---- rail stages, transport hand-off and run ----------------------------------

void open_core_stage_starting(Bytes active_dspic_addrs, std::uint16_t open_core_mv, std::uint64_t open_core_hold_ms,
                              std::uint16_t steady_mv) {
    // Gives the plan for the rail: open_core_mv is held for open_core_hold_ms and then followed by
    // steady_mv. The stage must lie before the work dispatch, as the message says, because hashing
    // starts with the first work.
    BROVAND_INFO(TARGET, "am3-bb: starting LuxOS-style dsPIC open-core rail stage before work dispatch",
                 bytes_field("active_dspic_addrs", active_dspic_addrs), blog::field("open_core_mv", open_core_mv),
                 blog::field("open_core_hold_ms", open_core_hold_ms), blog::field("steady_mv", steady_mv));
}

void rail_sequence_complete(std::uint16_t steady_mv) {
    // Marks the end of the stage opened by open_core_stage_starting. If the log has the start but
    // not this event, the rail sequence did not run to its end.
    BROVAND_INFO(TARGET, "am3-bb: dsPIC open-core -> steady rail sequence complete", blog::field("steady_mv", steady_mv));
}

void mining_transport_ready(std::size_t chains, std::uint64_t dispatch_interval_us) {
    BROVAND_INFO(TARGET, "am3-bb: Am335xUartTransport ready", blog::field("chains", chains),
                 blog::field("dispatch_interval_us", dispatch_interval_us));
}

void apw_steady_drop_failed(std::uint16_t target_mv, ErrorRef e) {
    // Setting the rail and reading it back have separate events, so the log shows which of the two
    // went wrong. Both messages say that the run continues, so neither should be taken as the
    // reason for a stop.
    BROVAND_WARN(TARGET, "am3-bb: APW rail steady-drop reported an error (continuing - Phase-D stub)",
                 blog::field("target_mv", target_mv), error(e));
}

void apw_steady_drop_readback_failed(std::uint16_t steady_mv, ErrorRef e) {
    // Here the new voltage could not be confirmed by reading it, which leaves open whether the
    // drop itself took effect.
    BROVAND_WARN(TARGET, "am3-bb: APW rail steady-drop readback failed (continuing - Phase-D stub)",
                 blog::field("steady_mv", steady_mv), error(e));
}

// The variable is named in the message text only, with no env field, so a search for overrides by
// that field does not find this one.
void stub_loop_selected() {
    BROVAND_WARN(TARGET, "am3-bb: BROVA_AM3_BB_STUB_LOOP set — running the cold-boot/enum-only logging stub, NOT the mining loop");
}

void mining_mode_stopped_cleanly() { BROVAND_INFO(TARGET, "am3-bb: mining mode stopped cleanly"); }

// ---- chain UART transport -------------------------------------------------------

void kernel_uart_read_failed(ErrorRef e) { BROVAND_WARN(TARGET, "am3-bb: kernel UART raw read failed", error(e)); }

void kernel_uart_flush_failed(ErrorRef e) { BROVAND_WARN(TARGET, "am3-bb: kernel UART flush failed", error(e)); }

// The stage tells from which point of the bring-up the cleanup was called. If sent bytes are still
// on their way, replies to them can arrive after the receive side has been cleared.
void tx_drain_failed_before_rx_cleanup(std::size_t chain, std::string_view stage, ErrorRef e) {
    BROVAND_WARN(TARGET, "am3-bb: UART TX drain failed before RX cleanup", blog::field("chain", chain),
                 blog::text("stage", stage), error(e));
}

// A warning, because bytes left over from the chip init would otherwise reach the parser of the
// mining transport. The count is separate from the preview: with 200 bytes drained,
// drained_rx_bytes is 200 while the preview shows 96.
void residual_rx_drained(std::size_t chain, std::string_view stage, std::uint64_t drained_rx_bytes, Bytes received) {
    BROVAND_WARN(TARGET, "am3-bb: drained residual BM1362 RX before mining transport handoff", blog::field("chain", chain),
                 blog::text("stage", stage), blog::field("drained_rx_bytes", drained_rx_bytes), preview(received));
}

// The expected result of the cleanup, hence only at debug level.
void no_residual_rx(std::size_t chain, std::string_view stage) {
    BROVAND_DEBUG(TARGET, "am3-bb: no residual BM1362 RX before mining transport handoff", blog::field("chain", chain),
                  blog::text("stage", stage));
}

// ============================================================================
// Chain initialisation, dsPIC controllers, heartbeat and safety guard
// ============================================================================

// ---- chain initialisation, per chain ---------------------------------------------

void legacy_amlogic_values_override() {
    // Has no chain field, so it speaks for the init values in general. What a single chain really
    // uses is in init_values_selected.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - using legacy Amlogic-derived BM1362 init values",
                 env("BROVA_AM3_BB_LEGACY_AMLOGIC_INIT"));
}

// Logs the chosen register values before they are used, so later events can be checked against
// them; misc_post_fast, for example, comes back in misc_ctrl_triple_write_done.
void init_values_selected(std::size_t chain, std::string_view init_plan, bool legacy_init_order,
                          std::uint32_t init_control_bcast, std::uint32_t init_control_per_chip,
                          std::uint32_t misc_pre_baud, std::uint32_t misc_post_fast) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 init values selected", blog::field("chain", chain),
                 blog::text("init_plan", init_plan), blog::field("legacy_init_order", legacy_init_order),
                 hex32_field("init_control_bcast", init_control_bcast),
                 hex32_field("init_control_per_chip", init_control_per_chip), hex32_field("misc_pre_baud", misc_pre_baud),
                 hex32_field("misc_post_fast", misc_post_fast));
}

void get_address_response(std::size_t chain, std::string_view backend, Bytes received, std::uint32_t assigned_chips,
                          std::uint32_t addr_interval) {
    // The byte count is measured against two frame lengths, because the log alone does not tell
    // which one the chips used: 630 bytes give approx_chips 126 and approx_9b_frames 70. The
    // divisions round down, so 12 bytes give 2 and 1, and an empty reply gives 0 for both. These
    // are estimates from the length only; assigned_chips is the number the init works with.
    const std::size_t n = received.size();
    BROVAND_INFO(TARGET, "am3-bb: GetAddress enumeration response", blog::field("chain", chain),
                 blog::text("backend", backend), blog::field("get_address_rx_bytes", n), blog::field("approx_chips", n / 5),
                 blog::field("approx_9b_frames", n / 9), blog::field("assigned_chips", assigned_chips),
                 blog::field("addr_interval", addr_interval), preview(received));
}

void legacy_init_order_active(std::size_t chain) {
    // This order sets the hash count and PLL by broadcast before the single chips are visited. The
    // canonical order does it after the baud stage, so the position of the PLL events in the log
    // depends on this choice.
    BROVAND_WARN(TARGET, "am3-bb: legacy BM1362 init order active; broadcast core/hash-count/PLL before per-chip loop",
                 blog::field("chain", chain));
}

void per_chip_init_starting(std::size_t chain, std::uint32_t chips, std::uint32_t addr_interval, std::string_view stage) {
    // The stage keeps the runs apart when the per-chip loop is used at more than one point of the
    // init. The same text is repeated in per_chip_init_complete to close the pair.
    BROVAND_INFO(TARGET, "am3-bb: BM1362 per-chip init starting", blog::field("chain", chain), blog::field("chips", chips),
                 blog::field("addr_interval", addr_interval), blog::text("stage", stage));
}

// At debug level because it is logged per chip: a chain of 126 chips gives 126 such events in one
// pass. The two register values are named after the register addresses they are written to.
void per_chip_uart_relay_applied(std::size_t chain, std::uint8_t chip_addr, std::string_view stage,
                                 std::uint32_t reg_0x2c, std::uint32_t reg_0x34) {
    BROVAND_DEBUG(TARGET, "am3-bb: BM1362 UART_RELAY per-chip writes applied", blog::field("chain", chain),
                  hex8_field("chip_addr", chip_addr), blog::text("stage", stage), hex32_field("reg_0x2c", reg_0x2c),
                  hex32_field("reg_0x34", reg_0x34));
}

void per_chip_init_complete(std::size_t chain, std::uint32_t chips, std::string_view stage) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 per-chip init complete", blog::field("chain", chain), blog::field("chips", chips),
                 blog::text("stage", stage));
}

void pll0_divider_override(std::size_t chain) {
    // Concerns the order of two writes, divider before parameter, and not only an additional
    // value.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - writing BM1362 PLL0 divider before PLL0 param",
                 blog::field("chain", chain), env("BROVA_AM3_BB_WRITE_PLL0_DIVIDER"));
}

// One event per step of the ramp, hence debug level; legacy_pll_ramp_applied gives the result once
// at info level. pll_param is the register word for the step, and actual_mhz the frequency that
// goes with it.
void legacy_pll_step_applied(std::size_t chain, std::size_t pll_step, std::size_t pll_steps, std::uint16_t actual_mhz,
                             std::uint32_t pll_param) {
    BROVAND_DEBUG(TARGET, "am3-bb: legacy-order BM1362 PLL ramp step applied", blog::field("chain", chain),
                  blog::field("pll_step", pll_step), blog::field("pll_steps", pll_steps),
                  blog::field("actual_mhz", actual_mhz), hex32_field("pll_param", pll_param));
}

// Target and final frequency are separate fields, so a ramp that ends somewhere other than its
// target can be seen without the debug steps.
void legacy_pll_ramp_applied(std::size_t chain, std::uint16_t target_freq_mhz, std::uint16_t final_freq_mhz,
                             std::size_t pll_steps) {
    BROVAND_INFO(TARGET, "am3-bb: legacy-order BM1362 hash-count + PLL ramp applied before baud stage",
                 blog::field("chain", chain), blog::field("target_freq_mhz", target_freq_mhz),
                 blog::field("final_freq_mhz", final_freq_mhz), blog::field("pll_steps", pll_steps));
}

// Concerns the broadcasts to the whole chain. The writes to single chips are reported by
// per_chip_uart_relay_applied.
void skip_uart_relay_override(std::size_t chain, std::string_view stage) {
    BROVAND_WARN(TARGET, "am3-bb: lab override active — skipping BM1362 UART_RELAY 0x2C/0x34 broadcasts",
                 blog::field("chain", chain), blog::text("stage", stage));
}

// The values have the same keys as in per_chip_uart_relay_applied, so a search for reg_0x2c finds
// both the broadcast and the per-chip writes.
void uart_relay_broadcasts_applied(std::size_t chain, std::string_view stage, std::uint32_t reg_0x2c,
                                   std::uint32_t reg_0x34) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 UART_RELAY broadcasts applied", blog::field("chain", chain),
                 blog::text("stage", stage), hex32_field("reg_0x2c", reg_0x2c), hex32_field("reg_0x34", reg_0x34));
}

void skipping_fast_uart_switch(std::size_t chain) {
    // Chips and host both stay at 115200 here. Skipping only one side would break the link, since
    // the two ends must use the same rate.
    BROVAND_WARN(TARGET, "am3-bb: skipping FastUART/host-baud switch; continuing post-init and work dispatch at 115200",
                 blog::field("chain", chain));
}

void misc_ctrl_triple_write_done(std::size_t chain, std::uint32_t misc_post_fast) {
    // Belongs after the FastUART register write, as the message says, and logs the value written.
    BROVAND_INFO(TARGET, "am3-bb: MiscCtrl triple-write done after FastUART register write", blog::field("chain", chain),
                 hex32_field("misc_post_fast", misc_post_fast));
}

void misc_ctrl_triple_write_skipped(std::size_t chain) {
    // Information and not a warning, because the board target itself turns the step off; no lab
    // override is involved.
    BROVAND_INFO(TARGET, "am3-bb: MiscCtrl triple-write SKIPPED (board-target run_miscctrl_triple_write=false)",
                 blog::field("chain", chain));
}

void host_uart_at_mining_baud(std::size_t chain, std::uint32_t mining_baud, std::uint32_t fast_uart_settle_ms,
                              std::uint32_t fast_uart) {
    // From here on the host can read the chips only if they have changed to the same rate.
    // fast_get_address_response and fast_get_address_silent report whether they answer at the new
    // speed.
    BROVAND_INFO(TARGET, "am3-bb: host UART switched to mining baud", blog::field("chain", chain),
                 blog::field("mining_baud", mining_baud), blog::field("fast_uart_settle_ms", fast_uart_settle_ms),
                 hex32_field("fast_uart", fast_uart));
}

void skip_fast_relay_override(std::size_t chain) {
    BROVAND_WARN(TARGET, "am3-bb: lab override active - skipping UART_RELAY broadcast after host baud switch",
                 blog::field("chain", chain), env("BROVA_AM3_BB_SKIP_FAST_RELAY_AFTER_SWITCH"));
}

void fast_relay_tx_drain_failed(std::size_t chain, ErrorRef e) {
    // The liveness probe comes next, so a missing answer after this warning may be due to the
    // broadcast still being sent and not to a wrong baud rate.
    BROVAND_WARN(TARGET, "am3-bb: fast-baud UART_RELAY TX drain failed before liveness probe", blog::field("chain", chain),
                 error(e));
}

void fast_get_address_response(std::size_t chain, std::string_view backend, std::uint32_t mining_baud,
                               std::uint32_t fast_uart, std::uint32_t fast_getaddr_delay_ms,
                               std::uint32_t fast_getaddr_read_ms, Bytes received) {
    // Uses the same two length estimates as get_address_response, here for a probe at the mining
    // baud rate: 45 bytes give approx_chips 9 and approx_9b_frames 5. The delay and the read time
    // are logged because they limit how much of the answer could be counted.
    const std::size_t n = received.size();
    BROVAND_INFO(TARGET, "am3-bb: fast-baud GetAddress liveness response", blog::field("chain", chain),
                 blog::text("backend", backend), blog::field("mining_baud", mining_baud), hex32_field("fast_uart", fast_uart),
                 blog::field("fast_getaddr_delay_ms", fast_getaddr_delay_ms),
                 blog::field("fast_getaddr_read_ms", fast_getaddr_read_ms), blog::field("fast_get_address_rx_bytes", n),
                 blog::field("approx_chips", n / 5), blog::field("approx_9b_frames", n / 9), preview(received));
}

void fast_get_address_silent(std::size_t chain, std::string_view backend, std::uint32_t mining_baud,
                             std::uint32_t fast_uart, std::uint32_t fast_getaddr_delay_ms,
                             std::uint32_t fast_getaddr_read_ms) {
    // The counterpart of fast_get_address_response for a probe without any bytes, so there is no
    // preview and no estimate. The remaining fields list what to check: the host rate, the
    // register value and the two waiting times.
    BROVAND_WARN(TARGET, "am3-bb: fast-baud GetAddress returned no bytes; baud handoff may still be wrong",
                 blog::field("chain", chain), blog::text("backend", backend), blog::field("mining_baud", mining_baud),
                 hex32_field("fast_uart", fast_uart), blog::field("fast_getaddr_delay_ms", fast_getaddr_delay_ms),
                 blog::field("fast_getaddr_read_ms", fast_getaddr_read_ms));
}

void canonical_pll_step_applied(std::size_t chain, std::size_t pll_step, std::size_t pll_steps,
                                std::uint16_t actual_mhz, std::uint32_t pll_param) {
    // Same fields as in legacy_pll_step_applied, so ramps in either order can be compared step by
    // step.
    BROVAND_DEBUG(TARGET, "am3-bb: canonical-order BM1362 PLL ramp step applied", blog::field("chain", chain),
                  blog::field("pll_step", pll_step), blog::field("pll_steps", pll_steps),
                  blog::field("actual_mhz", actual_mhz), hex32_field("pll_param", pll_param));
}

void canonical_pll_ramp_applied(std::size_t chain, std::uint16_t target_freq_mhz, std::uint16_t final_freq_mhz,
                                std::size_t pll_steps) {
    // The words "after baud stage" are the difference from the legacy event: here the ramp
    // commands travel at whatever rate the baud stage has left on the link.
    BROVAND_INFO(TARGET, "am3-bb: canonical-order BM1362 hash-count + PLL ramp applied after baud stage",
                 blog::field("chain", chain), blog::field("target_freq_mhz", target_freq_mhz),
                 blog::field("final_freq_mhz", final_freq_mhz), blog::field("pll_steps", pll_steps));
}

void chip_side_init_done(std::size_t chain, std::uint32_t n_assign, bool legacy_init_order) {
    BROVAND_INFO(TARGET, "am3-bb: BM1362 chip-side init done", blog::field("chain", chain),
                 blog::field("n_assign", n_assign), blog::field("legacy_init_order", legacy_init_order));
}

// ---- dsPIC exchanges, LM75 reads and the thermal supervisor -----------------------

void dspic_short_reply(std::size_t chain, std::uint8_t addr, std::string_view command,
                       std::uint32_t expected_read_bytes, std::size_t actual_read_bytes, Bytes reply) {
    // Both lengths are logged next to the bytes: expected 5 and actual 2, for example, means that
    // the last three bytes are missing. The command name tells which exchange has to be looked at.
    BROVAND_WARN(TARGET, "am3-bb: dsPIC command returned a short reply", blog::field("chain", chain),
                 hex8_field("addr", addr), blog::text("command", command),
                 blog::field("expected_read_bytes", expected_read_bytes),
                 blog::field("actual_read_bytes", actual_read_bytes), bytes_field("reply", reply));
}

// One bridge read ends in one of three events: the transfer failed, the reply was invalid, or it
// gave a temperature. Single failures stay at debug level, because runtime_lm75_poll_bridged and
// the supervisor events report on the poll as a whole.
void lm75_bridge_read_failed(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                             ErrorRef e) {
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC LM75 bridge read failed", blog::field("chain", chain), hex8_field("addr", addr),
                  hex8_field("sensor", sensor), blog::text("stage", stage), error(e));
}

// The transfer worked but the content was not usable, so the raw reply is logged where the failed
// read has an error.
void lm75_bridge_reply_invalid(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                               Bytes reply) {
    BROVAND_DEBUG(TARGET, "am3-bb: invalid dsPIC LM75 bridge reply", blog::field("chain", chain), hex8_field("addr", addr),
                  hex8_field("sensor", sensor), blog::text("stage", stage), bytes_field("reply", reply));
}

// Carries the raw reply beside the decoded temperature, so the decoding can be checked from the
// log.
void lm75_bridge_temperature(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, std::string_view stage,
                             float temp_c, Bytes reply) {
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC LM75 bridge temperature", blog::field("chain", chain), hex8_field("addr", addr),
                  hex8_field("sensor", sensor), blog::text("stage", stage), blog::field("temp_c", temp_c),
                  bytes_field("reply", reply));
}

// Both limits for the use of an old sample are logged next to their current values. For instance,
// 2 misses of 5 allowed and an age of 8000 ms out of 30000 show how much room is left. The
// temperature here is the last good one, not a new measurement.
void runtime_lm75_poll_bridged(std::uint32_t consecutive_misses, std::uint64_t last_good_age_ms,
                               std::uint32_t last_good_samples, float last_good_max_temp_c,
                               std::uint32_t max_consecutive_misses, std::uint64_t max_stale_ms) {
    BROVAND_WARN(TARGET, "am3-bb: runtime LM75 poll was noisy; using fresh last-known-good sample",
                 blog::field("consecutive_misses", consecutive_misses), blog::field("last_good_age_ms", last_good_age_ms),
                 blog::field("last_good_samples", last_good_samples),
                 blog::field("last_good_max_temp_c", last_good_max_temp_c),
                 blog::field("max_consecutive_misses", max_consecutive_misses), blog::field("max_stale_ms", max_stale_ms));
}

void hashboard_temperature_hot(std::uint32_t samples, float max_temp_c, float hot_temp_c, float dangerous_temp_c,
                               std::string_view stage) {
    // The band between the two limits: with hot at 70 and dangerous at 80, a reading of 75 belongs
    // here. The fans do not go beyond their quiet cap in this state, so the protection is the stop
    // at the dangerous limit and not more air.
    BROVAND_WARN(TARGET,
                 "am3-bb: hashboard temperature is hot; quiet guard remains capped and will fail closed at dangerous "
                 "threshold",
                 blog::field("samples", samples), blog::field("max_temp_c", max_temp_c),
                 blog::field("hot_temp_c", hot_temp_c), blog::field("dangerous_temp_c", dangerous_temp_c),
                 blog::text("stage", stage));
}

void thermal_sample_ok(std::uint32_t samples, float max_temp_c, float hot_temp_c, float dangerous_temp_c,
                       std::string_view stage) {
    // Has the same fields as the hot event, so the temperatures of both can be followed as one
    // series.
    BROVAND_INFO(TARGET, "am3-bb: thermal supervisor sample OK", blog::field("samples", samples),
                 blog::field("max_temp_c", max_temp_c), blog::field("hot_temp_c", hot_temp_c),
                 blog::field("dangerous_temp_c", dangerous_temp_c), blog::text("stage", stage));
}

// The frame holds the bytes of the skipped SetVoltage command. The rail keeps whatever voltage the
// controller had before, so voltage_mv is the wish and not the state.
void skip_set_voltage_override(std::size_t chain, std::uint8_t addr, std::uint16_t voltage_mv, std::string_view stage,
                               Bytes frame) {
    BROVAND_WARN(TARGET, "am3-bb: lab override active - skipping dsPIC SetVoltage", blog::field("chain", chain),
                 hex8_field("addr", addr), blog::field("voltage_mv", voltage_mv), blog::text("stage", stage),
                 bytes_field("frame", frame), env("BROVA_AM3_BB_SKIP_DSPIC_SET_VOLTAGE"));
}

// Voltage readings are given from before the set command, after it and at the end of the stage,
// which shows at which step the output changed. They are raw reply bytes and cannot be compared
// directly with voltage_mv.
void dspic_rail_stage_complete(const RailStage& s) {
    BROVAND_INFO(TARGET, "am3-bb: dsPIC rail stage complete", blog::field("chain", s.chain), hex8_field("addr", s.addr),
                 blog::text("stage", s.stage), blog::field("voltage_mv", s.voltage_mv), blog::field("enable", s.enable),
                 bytes_field("set_frame", s.set_frame), bytes_field("enable_ack", s.enable_ack),
                 bytes_field("voltage_before", s.voltage_before), bytes_field("voltage_after_set", s.voltage_after_set),
                 bytes_field("voltage_after", s.voltage_after));
}

void dspic_init_starting(std::size_t chain, std::uint8_t addr) {
    BROVAND_INFO(TARGET, "am3-bb: LuxOS-trace dsPIC init starting", blog::field("chain", chain), hex8_field("addr", addr));
}

// A controller whose echo does not match is treated as absent, so its chain gets no rail control
// from here. The reply is logged because wrong bytes and no bytes point to different causes.
void dspic_reset_echo_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply) {
    BROVAND_WARN(TARGET, "am3-bb: dsPIC reset echo mismatch; treating this chain controller as absent",
                 blog::field("chain", chain), hex8_field("addr", addr), bytes_field("reply", reply));
}

// Same consequence as a failed reset echo, but one step later: the controller has answered the
// reset and not the jump.
void dspic_jump_echo_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply) {
    BROVAND_WARN(TARGET, "am3-bb: dsPIC jump echo mismatch; treating this chain controller as absent",
                 blog::field("chain", chain), hex8_field("addr", addr), bytes_field("reply", reply));
}

void dspic_version_reply_too_short(std::size_t chain, std::uint8_t addr, Bytes reply) {
    // With too few bytes there is no firmware number to decide on, so this case is kept apart from
    // dspic_firmware_not_traced, which logs the number it found.
    BROVAND_WARN(TARGET, "am3-bb: dsPIC version reply too short", blog::field("chain", chain), hex8_field("addr", addr),
                 bytes_field("reply", reply));
}

void dspic_firmware_not_traced(std::size_t chain, std::uint8_t addr, std::uint8_t firmware, Bytes reply) {
    // The init sequence is known for firmware 0x89 only. A controller that reports another number,
    // such as 0x86, is skipped rather than sent commands that may mean something else to it.
    BROVAND_WARN(TARGET, "am3-bb: dsPIC firmware is not the LuxOS-traced fw=0x89 path; skipping controller",
                 blog::field("chain", chain), hex8_field("addr", addr), hex8_field("firmware", firmware),
                 bytes_field("reply", reply));
}

// Unlike a wrong reset or jump echo, this mismatch does not drop the controller, and the sequence
// goes on. The rail may therefore not be confirmed off at this point.
void dspic_disable_ack_mismatch(std::size_t chain, std::uint8_t addr, Bytes reply) {
    BROVAND_WARN(TARGET, "am3-bb: dsPIC disable-voltage ACK mismatch; continuing with LuxOS trace sequence",
                 blog::field("chain", chain), hex8_field("addr", addr), bytes_field("reply", reply));
}

void dspic_probe_reply(std::size_t chain, std::uint8_t addr, Bytes reply) {
    // Logged as raw bytes without a judgement, for comparison with other controllers.
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC 0x3b/0x48 probe reply", blog::field("chain", chain), hex8_field("addr", addr),
                  bytes_field("reply", reply));
}

void dspic_initial_heartbeat_reply(std::size_t chain, std::uint8_t addr, Bytes reply) {
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC initial heartbeat reply", blog::field("chain", chain), hex8_field("addr", addr),
                  bytes_field("reply", reply));
}

void dspic_lm75_bridge_reply(std::size_t chain, std::uint8_t addr, std::uint8_t sensor, Bytes reply) {
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC LM75 bridge reply", blog::field("chain", chain), hex8_field("addr", addr),
                  hex8_field("sensor", sensor), bytes_field("reply", reply));
}

void dspic_initialized_dcdc_disabled(std::size_t chain, std::uint8_t addr, std::uint16_t target_voltage_mv) {
    // States the intended order: controller ready, output still off, then enumeration and chip
    // init, then the rail. target_voltage_mv is a value for later and is not yet on the board.
    BROVAND_INFO(TARGET,
                 "am3-bb: dsPIC controller initialized with DC/DC disabled; BM1362 enum/init will run before rail enable",
                 blog::field("chain", chain), hex8_field("addr", addr), blog::field("target_voltage_mv", target_voltage_mv));
}

// Gathers the answers of the separate init steps in one event, so a whole run can be compared with
// a known good one from a single record. Acknowledgements and voltages are raw bytes; only the
// firmware number and the target voltage are decoded.
void dspic_init_complete(const DspicInitTrace& t) {
    BROVAND_INFO(TARGET, "am3-bb: LuxOS-trace dsPIC init complete", blog::field("chain", t.chain),
                 hex8_field("addr", t.addr), hex8_field("firmware", t.firmware), bytes_field("reset_ack", t.reset_ack),
                 bytes_field("jump_ack", t.jump_ack), bytes_field("version", t.version),
                 bytes_field("disable_ack", t.disable_ack), bytes_field("enable_ack", t.enable_ack),
                 blog::field("target_voltage_mv", t.target_voltage_mv),
                 bytes_field("set_voltage_frame", t.set_voltage_frame), bytes_field("voltage_before", t.voltage_before),
                 bytes_field("voltage_after_set", t.voltage_after_set), bytes_field("voltage_after", t.voltage_after),
                 bytes_field("heartbeat_after", t.heartbeat_after));
}

void dspic_init_failed(std::size_t chain, std::uint8_t addr, ErrorRef e) {
    // For failures that come with an error, while the echo and version events cover controllers
    // that answered with unexpected bytes.
    BROVAND_WARN(TARGET, "am3-bb: dsPIC init failed on this chain controller", blog::field("chain", chain),
                 hex8_field("addr", addr), error(e));
}

// ---- dsPIC heartbeat thread ---------------------------------------------------------

void heartbeat_supervisor_disabled_override() {
    // With this setting heartbeat failures no longer lead to the stop described in
    // heartbeat_supervisor_cancelling, so lost contact with a controller does not cut the voltage
    // by that path.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - dsPIC heartbeat failures will not cancel mining",
                 env("BROVA_AM3_BB_DISABLE_HEARTBEAT_SUPERVISOR"));
}

// The number counts failures in a row, which is what matters for the supervisor: its limit appears
// as max_failures in heartbeat_supervisor_cancelling.
void heartbeat_failed(std::size_t chain, std::uint8_t addr, std::uint32_t consecutive_failures, ErrorRef e) {
    BROVAND_WARN(TARGET, "am3-bb: dsPIC runtime heartbeat failed", blog::field("chain", chain), hex8_field("addr", addr),
                 blog::field("consecutive_failures", consecutive_failures), error(e));
}

// Two steps follow each other here: the supervisor cancels the mining run, and the safety guard
// then cuts the voltage during teardown. The cut is confirmed only by the guard's own events.
void heartbeat_supervisor_cancelling(std::size_t chain, std::uint8_t addr, std::uint32_t consecutive_failures,
                                     std::uint32_t max_failures) {
    BROVAND_WARN(TARGET, "am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage",
                 blog::field("chain", chain), hex8_field("addr", addr),
                 blog::field("consecutive_failures", consecutive_failures), blog::field("max_failures", max_failures));
}

void supply_output_lost(const std::vector<std::uint8_t>& addrs, std::uint8_t silent_passes) {
    std::string list;
    // The separator depends on whether the list is still empty: for 0x20 and 0x21 the first pass
    // adds "0x20" and the second ",0x21", giving "0x20,0x21". An empty vector gives an empty text,
    // and the event is logged all the same.
    for (const std::uint8_t a : addrs) list += fmt::format("{}0x{:02X}", list.empty() ? "" : ",", a);
    // The text is passed as an argument to "{}" and not as the format itself, so braces in it
    // would stay plain text. The cast hands over silent_passes as a plain integer, since
    // std::uint8_t is a character type.
    BROVAND_ERROR(TARGET, "{}", SUPPLY_LOST_MESSAGE, blog::text("controllers", list),
                  blog::field("silent_passes", static_cast<unsigned>(silent_passes)));
}

void heartbeat_ok(std::size_t chain, std::uint8_t addr, Bytes reply) {
    // Comes with each good heartbeat, so at info level it would flood the log of a long run.
    BROVAND_DEBUG(TARGET, "am3-bb: dsPIC runtime heartbeat OK", blog::field("chain", chain), hex8_field("addr", addr),
                  bytes_field("reply", reply));
}

void heartbeat_thread_panicked() { BROVAND_WARN(TARGET, "am3-bb: dsPIC heartbeat thread panicked during shutdown"); }

// ---- GPIO lines and safety teardown --------------------------------------------------

void safety_guard_attached(Bytes active_dspic_addrs) {
    // The listed addresses are the controllers the guard will switch off in its teardown. An
    // address missing here should not be expected among the later guard events.
    BROVAND_INFO(TARGET, "am3-bb: quiet safety guard attached to dsPIC voltage controllers",
                 bytes_field("active_dspic_addrs", active_dspic_addrs));
}

void asic_resets_repulsed(std::span<const std::uint32_t> reset_gpios, std::uint32_t assert_ms,
                          std::uint32_t release_settle_ms) {
    // The reset is held for assert_ms, and after its release the chips get release_settle_ms
    // before they are used. The pulse has to come after the rail enable, because a reset given
    // without core power does not put the cores into a defined state.
    BROVAND_INFO(TARGET, "am3-bb: ASIC resets re-pulsed after dsPIC rail enable", numbers("reset_gpios", reset_gpios),
                 blog::field("assert_ms", assert_ms), blog::field("release_settle_ms", release_settle_ms));
}

void active_low_write_failed(std::uint32_t gpio, bool active_low, ErrorRef e) {
    // The sysfs active_low setting inverts the meaning of the value written to a line: with it on,
    // writing 1 drives the pin low. The polarity therefore matters for the reset and board-enable
    // writes of the teardown.
    BROVAND_DEBUG(TARGET, "am3-bb: active_low sysfs write failed during safety teardown", blog::field("gpio", gpio),
                  blog::field("active_low", active_low), error(e));
}

void guard_disabled_dspic_voltage(std::size_t chain, std::uint8_t addr, Bytes reply) {
    BROVAND_INFO(TARGET, "am3-bb: safety guard disabled dsPIC voltage", blog::field("chain", chain),
                 hex8_field("addr", addr), bytes_field("reply", reply));
}

void guard_dspic_disable_failed(std::size_t chain, std::uint8_t addr, ErrorRef e) {
    // A failure here does not mean that the board stays on, since the board-enable line is a
    // separate cut. It does keep the teardown from counting as fully confirmed.
    BROVAND_WARN(TARGET, "am3-bb: safety guard dsPIC disable-voltage failed", blog::field("chain", chain),
                 hex8_field("addr", addr), error(e));
}

void guard_reset_assert_failed(std::uint32_t gpio, ErrorRef e) {
    // The resets are active-low, so asserting one means driving the line low. A line that could
    // not be driven may leave its chain out of reset.
    BROVAND_WARN(TARGET, "am3-bb: safety guard failed to assert active-low ASIC reset", blog::field("gpio", gpio), error(e));
}

void guard_board_enable_off_failed(std::uint32_t gpio, std::string_view off_level, ErrorRef e) {
    // The off level is logged as text because it depends on the polarity of the board-enable line.
    // This is the main power cut, so its failure weighs more than that of a reset line.
    BROVAND_WARN(TARGET, "am3-bb: safety guard failed to drive board-enable off", blog::field("gpio", gpio),
                 blog::text("off_level", off_level), error(e));
}

void guard_fans_held_over_unconfirmed_cut(std::uint8_t held_pwm, bool board_enable_off, bool dspic_disable_ok) {
    // The fans keep running on purpose: a board that may still have power goes on producing heat,
    // and stopping the air would let it build up. The two flags show which proof is missing.
    BROVAND_WARN(TARGET,
                 "am3-bb: safety guard could not prove every hash board off — fans held at the mode's cap over boards "
                 "that may still be powered",
                 blog::field("fan_pwm", held_pwm), blog::field("board_enable_off", board_enable_off),
                 blog::field("dspic_disable_ok", dspic_disable_ok));
}

void guard_teardown_complete(std::span<const std::uint32_t> reset_gpios, std::uint32_t board_enable_gpio,
                             std::string_view board_enable_off_level, std::uint8_t safe_pwm) {
    // Carries no success flags because the message already claims the legs as done. A teardown
    // with any doubt belongs to guard_teardown_unconfirmed, or this claim would be wrong.
    BROVAND_INFO(TARGET, "am3-bb: safety guard teardown complete (voltage off, resets asserted, quiet fan cap preserved)",
                 numbers("reset_gpios", reset_gpios), blog::field("board_enable_gpio", board_enable_gpio),
                 blog::text("board_enable_off_level", board_enable_off_level), blog::field("safe_pwm", safe_pwm));
}

void guard_teardown_unconfirmed(std::span<const std::uint32_t> reset_gpios, std::uint32_t board_enable_gpio,
                                std::string_view board_enable_off_level, std::uint8_t safe_pwm, bool dspic_disable_ok,
                                bool resets_asserted_ok) {
    // Here the board-enable line was driven off, but another leg was not confirmed.
    // dspic_disable_ok=false with resets_asserted_ok=true, for example, leaves only the
    // controllers in doubt; the details are in the guard's earlier warnings.
    BROVAND_WARN(TARGET,
                 "am3-bb: safety guard drove board-enable OFF (the load-bearing power cut + quiet fan cap), but did NOT "
                 "confirm all legs — dsPIC-disable and/or reset-assert reported errors above. Board-enable-off remains "
                 "the safety net.",
                 numbers("reset_gpios", reset_gpios), blog::field("board_enable_gpio", board_enable_gpio),
                 blog::text("board_enable_off_level", board_enable_off_level), blog::field("safe_pwm", safe_pwm),
                 blog::field("dspic_disable_ok", dspic_disable_ok), blog::field("resets_asserted_ok", resets_asserted_ok));
}

// ============================================================================
// Mining loop, pool events and stub loop
// ============================================================================

// ---- work codec choice ---------------------------------------------------------

void asic86_codec_override() {
    BROVAND_WARN(TARGET, "am3-bb: lab override active - using W4 86-byte AsicWorkFrame dispatch",
                 env("BROVA_AM3_BB_WORK_CODEC"));
}

void unknown_codec_override(std::string_view value) {
    // The value is logged as it was given, so a typing error can be seen. It selects nothing, and
    // the serial88 encoding is used as if the variable were not set.
    BROVAND_WARN(TARGET, "am3-bb: unknown work codec override; falling back to serial88", env("BROVA_AM3_BB_WORK_CODEC"),
                 blog::text("value", value));
}

// ---- thermal guard and fan PID set-up ----------------------------------------------

void runtime_thermal_supervisor_disabled_override() {
    BROVAND_WARN(TARGET, "am3-bb: lab override active - runtime LM75 thermal supervisor disabled",
                 env("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR"));
}

void fan_pid_not_started() {
    // One of three events for a fan PID that does not run: no supervisor to supply validated
    // temperatures, parked by an override, or no PWM output. This one names no variable, because
    // it follows from the disabled supervisor, whose event does.
    BROVAND_WARN(TARGET,
                 "am3-bb: fan PID not started - the fail-closed LM75 supervisor is disabled, so there is no validated "
                 "thermal proof to drive a PID from");
}

void fan_pid_parked_override() {
    // The temperature stop stays active in this case; only the continuous adjustment is given up,
    // and the fan keeps the fixed speed set by the run guard.
    BROVAND_WARN(TARGET,
                 "am3-bb: lab override active - continuous fan PID parked; fan stays pinned at the quiet safe floor by "
                 "the run guard (fail-closed LM75 supervisor still fully active)",
                 env("BROVA_AM3_BB_DISABLE_FAN_PID"));
}

void fan_pid_armed(std::uint8_t target_temp_c, std::uint8_t start_pwm) {
    // start_pwm is where the control begins, not a limit. The limits are logged by
    // quiet_thermal_guard_active.
    BROVAND_INFO(TARGET, "am3-bb: continuous fan PID armed (clamped to the quiet home cap)",
                 blog::field("target_temp_c", target_temp_c), blog::field("start_pwm", start_pwm));
}

void fan_stall_unwatched() {
    // Without a speed signal a blocked fan shows itself only through rising temperatures, which
    // makes the LM75 limits the last line of protection.
    BROVAND_WARN(TARGET,
                 "am3-bb: no fan tachometer is armed - a stalled fan cannot be detected; the fail-closed LM75 "
                 "supervisor is the only thermal stop");
}

void fan_pid_pwm_unavailable() {
    BROVAND_WARN(TARGET,
                 "am3-bb: continuous fan PID requested but BeagleBone PWM is unavailable; fail-closed LM75 supervisor + "
                 "run-guard quiet cap remain in force");
}

void quiet_thermal_guard_active(const ThermalGuard& g) {
    // The message text is fixed, so supervisor_enabled and fan_pid_enabled have to be read to know
    // what is really running. The fan limits and the temperature limits are logged together, since
    // a low fan cap makes it more likely that the dangerous limit ends the run.
    BROVAND_INFO(TARGET, "am3-bb: quiet thermal guard active (fail-closed LM75 hard-stop + continuous capped fan PID)",
                 blog::field("fan_min_pwm", g.fan_min_pwm), blog::field("fan_max_pwm", g.fan_max_pwm),
                 blog::field("fan_hard_cap_pwm", g.fan_hard_cap_pwm), blog::field("target_temp_c", g.target_temp_c),
                 blog::field("hot_temp_c", g.hot_temp_c), blog::field("dangerous_temp_c", g.dangerous_temp_c),
                 blog::field("thermal_poll_ms", g.thermal_poll_ms), blog::field("supervisor_enabled", g.supervisor_enabled),
                 blog::field("fan_pid_enabled", g.fan_pid_enabled));
}

// ---- loop start --------------------------------------------------------------------

void assume_job_response_override() {
    // Bit 7 of the flags (0x80) normally marks a job response: 0x85 has it, 0x05 does not. Under
    // this override frames like the second are validated too, which serial88_nonce_not_validated
    // shows in its assumed_job_response field.
    BROVAND_WARN(TARGET, "am3-bb: lab override active - validating parsed BM1362 frames even when flags bit7 is clear",
                 env("BROVA_AM3_BB_ASSUME_JOB_RESPONSE_FLAGS"));
}

void mining_active(std::size_t chains, std::uint32_t total_chips, std::uint64_t dispatch_interval_us,
                   std::string_view work_codec, std::string_view pool_url) {
    // The pool URL goes through redact_url because such URLs can contain a user name and password.
    // Any new event that logs the URL has to do the same.
    BROVAND_INFO(TARGET,
                 "=== am3-bb MINING ACTIVE (Option B2) — Stratum + paced BM1362 serial-work dispatch + "
                 "nonce-validate/dedup/submit ===",
                 blog::field("chains", chains), blog::field("total_chips", total_chips),
                 blog::field("dispatch_interval_us", dispatch_interval_us), blog::text("work_codec", work_codec),
                 blog::text("pool", brovand_stratum::redact_url(pool_url)));
}

// ---- jobs and work dispatch -----------------------------------------------------------

void new_block(std::string_view job_id) {
    BROVAND_INFO(TARGET, "am3-bb: NEW BLOCK — flush stale work + dedup set", blog::text("job_id", job_id));
}

void pool_switch_flush(std::string_view job_id) {
    // Differs from new_block in what follows: here no work is sent until the pool gives its next
    // notify, so a pause in the dispatch after this event is expected.
    BROVAND_INFO(TARGET, "am3-bb: pool-switch flush — dispatch paused until next notify", blog::text("job_id", job_id));
}

void job_channel_closed() { BROVAND_WARN(TARGET, "am3-bb: Stratum job channel closed — exiting mining loop"); }

void dispatch_chain_out_of_range(std::size_t chain) {
    // The frame is skipped and the loop goes on, so a wrong chain index costs work but does not
    // end mining.
    BROVAND_WARN(TARGET, "am3-bb: dispatch chain out of range — skipping", blog::field("chain", chain));
}

void dispatch_write_failed(std::size_t chain) {
    // Has no error field, as the caller passes only the chain. For details look for the events of
    // the UART itself.
    BROVAND_WARN(TARGET, "am3-bb: chain UART write failed during dispatch", blog::field("chain", chain));
}

void dispatch_frame_too_long() { BROVAND_WARN(TARGET, "am3-bb: dispatch reported FrameTooLong — unexpected for raw send"); }

void first_work_frame_dispatched(std::size_t chain, std::string_view work_codec) {
    // Nothing here limits the event to one occurrence; the caller has to keep track of whether the
    // first frame has been sent.
    BROVAND_INFO(TARGET, "am3-bb: first BM1362 work frame dispatched", blog::field("chain", chain),
                 blog::text("work_codec", work_codec));
}

// ---- responses of the serial88 encoding -----------------------------------------------

void non_job_frame_ignored(std::size_t chain, const Bm1362Response& r) {
    // The decoded fields are logged although the frame is not treated as a nonce, so that a wrong
    // classification can be recognised from the flags and the other values.
    BROVAND_INFO(TARGET, "am3-bb: non-job BM1362 serial frame ignored", blog::field("chain", chain),
                 blog::field("job_id", r.job_id()), hex8_field("result", r.result()),
                 blog::field("small_core", r.small_core()), blog::field("midstate_idx", r.midstate_idx()),
                 hex8_field("flags", r.flags()), hex16_field("vbits", r.vbits()), hex32_field("nonce", r.nonce()));
}

void serial88_unknown_job_slot(std::size_t chain, const Bm1362Response& r) {
    // A late answer to work whose slot has since been cleared or reused is normal, so this is only
    // a debug event. Frequent cases show up in the counter unknown_job_nonces.
    BROVAND_DEBUG(TARGET, "am3-bb: nonce for unknown job_id slot — dropped (stale / reused slot)",
                  blog::field("chain", chain), blog::field("job_id", r.job_id()), hex8_field("result", r.result()),
                  blog::field("small_core", r.small_core()), hex8_field("flags", r.flags()),
                  hex32_field("nonce", r.nonce()));
}

void alternate_decode_hit(std::size_t chain, const Bm1362Response& r, const AlternateHit& a) {
    // A warning because it puts the normal decoding in doubt: the same raw bytes, read with
    // another nonce or version layout, would have been good enough for the pool. The raw response
    // and the names of both decodings are logged, so the hit can be recomputed. The nonce field is
    // the alternative reading, not r.nonce().
    BROVAND_WARN(TARGET, "am3-bb: alternate BM1362 nonce decode would meet pool target", blog::field("chain", chain),
                 blog::field("job_id", r.job_id()), blog::text("raw", hex_preview(r.raw, PREVIEW_BYTES)),
                 blog::text("alt_pool_job", a.alt_pool_job), blog::text("nonce_decode", nonce_decode_name(a.nonce_decode)),
                 blog::text("version_decode", version_decode_name(a.version_decode)), hex32_field("nonce", a.nonce),
                 hex32_field("rolled_version", a.version), blog::display("achieved_difficulty", a.difficulty));
}

void serial88_nonce_not_validated(std::size_t chain, const Bm1362Response& r, std::size_t history_len,
                                  std::optional<double> best_current_pool_diff, std::optional<double> best_any_decode,
                                  std::uint64_t version_rejects, bool assumed_job_response) {
    // emit does not test the level, so it is done here, before the many fields are formatted for
    // nothing. The vector is needed because two of the fields can be missing.
    if (!blog::enabled(Level::Info, TARGET)) return;
    std::vector<blog::Field> f;
    // Room for 15 fixed fields and the two optional ones, so the vector does not have to grow.
    f.reserve(17);
    f.push_back(blog::field("chain", chain));
    f.push_back(blog::field("job_id", r.job_id()));
    // These two are other readings of the job id from the same response. Logged next to job_id,
    // they help to see whether a nonce failed because it was matched with the wrong job.
    f.push_back(blog::field("job_id_bm1366", r.job_id_bm1366()));
    f.push_back(blog::field("job_id_no_shift", r.job_id_no_shift()));
    f.push_back(hex8_field("result", r.result()));
    f.push_back(blog::field("small_core", r.small_core()));
    f.push_back(hex8_field("flags", r.flags()));
    f.push_back(hex16_field("vbits", r.vbits()));
    // Given beside vbits, as nonce_be is beside nonce further down, so that a mistake in the byte
    // order can be spotted: 0x1234 in one order is 0x3412 in the other.
    f.push_back(hex16_field("vbits_le", r.vbits_le()));
    f.push_back(hex32_field("nonce", r.nonce()));
    f.push_back(hex32_field("nonce_be", r.nonce_be()));
    f.push_back(blog::text("raw", hex_preview(r.raw, PREVIEW_BYTES)));
    f.push_back(blog::field("history_len", history_len));
    // Both difficulties are left out when no candidate gave one, which happens for instance when
    // there was nothing to compare with.
    push_opt(f, "best_current_pool_diff", best_current_pool_diff);
    push_opt(f, "best_any_decode", best_any_decode);
    f.push_back(blog::field("version_rejects", version_rejects));
    f.push_back(blog::field("assumed_job_response", assumed_job_response));
    emit(Level::Info, "am3-bb: nonce did not validate against recent work history", std::move(f));
}

void serial88_share_channel_closed() {
    // The text differs from that of asic86_share_channel_closed only in the dash, so an exact
    // search for one message does not find the other.
    BROVAND_WARN(TARGET, "am3-bb: Stratum share channel closed — exiting mining loop");
}

void serial88_valid_share(std::size_t chain, std::string_view job_id, std::uint8_t small_core, std::uint32_t nonce,
                          std::uint32_t version, std::optional<double> achieved_difficulty) {
    // The level has to be tested before emit. "Submitted" means handed on to the pool and not
    // accepted by it; the answer comes later as share_accepted or share_rejected.
    if (!blog::enabled(Level::Info, TARGET)) return;
    std::vector<blog::Field> f;
    // Five fixed fields and the optional difficulty.
    f.reserve(6);
    f.push_back(blog::field("chain", chain));
    f.push_back(blog::text("job_id", job_id));
    f.push_back(blog::field("small_core", small_core));
    f.push_back(hex32_field("nonce", nonce));
    f.push_back(hex32_field("version", version));
    push_opt(f, "achieved_difficulty", achieved_difficulty);
    emit(Level::Info, "am3-bb: VALID SHARE submitted to pool", std::move(f));
}

// ---- responses of the asic86 encoding ---------------------------------------------------

void asic86_unknown_job_slot(std::size_t chain, const Asic86Response& r) {
    // chain is where the frame was read and response_chain is what the frame itself says. Both are
    // logged so that a mismatch between them can be seen.
    BROVAND_DEBUG(TARGET, "am3-bb: asic86 nonce for unknown job_id slot - dropped", blog::field("chain", chain),
                  blog::field("response_chain", r.response_chain()), blog::field("job_id", r.job_id()),
                  hex32_field("nonce", r.nonce()));
}

void asic86_nonce_not_validated(std::size_t chain, const Asic86Response& r, std::size_t history_len) {
    // Each field here has a value, so the macro is enough and no vector is needed, unlike in the
    // serial88 version with its optional difficulties.
    BROVAND_INFO(TARGET, "am3-bb: asic86 nonce did not validate against recent work history", blog::field("chain", chain),
                 blog::field("response_chain", r.response_chain()), blog::field("job_id", r.job_id()),
                 hex32_field("nonce", r.nonce()), blog::field("history_len", history_len));
}

void asic86_share_channel_closed() { BROVAND_WARN(TARGET, "am3-bb: Stratum share channel closed - exiting mining loop"); }

void asic86_valid_share(std::size_t chain, std::uint8_t response_chain, std::string_view job_id, std::uint32_t nonce,
                        std::uint32_t version, std::optional<double> achieved_difficulty) {
    // Same pattern as serial88_valid_share: test the level, collect the fields, leave out a
    // missing difficulty. response_chain takes the place of small_core.
    if (!blog::enabled(Level::Info, TARGET)) return;
    std::vector<blog::Field> f;
    f.reserve(6);
    f.push_back(blog::field("chain", chain));
    f.push_back(blog::field("response_chain", response_chain));
    f.push_back(blog::text("job_id", job_id));
    f.push_back(hex32_field("nonce", nonce));
    f.push_back(hex32_field("version", version));
    push_opt(f, "achieved_difficulty", achieved_difficulty);
    emit(Level::Info, "am3-bb: VALID asic86 SHARE submitted to pool", std::move(f));
}

// ---- summaries -------------------------------------------------------------------------

void mining_loop_alive(std::uint64_t uptime_s, std::string_view work_codec, const LoopCounters& c, std::size_t chains,
                       const brovand_asic::bm1362::Bm1362UartTransport& reader, std::optional<FanPidReading> fan_pid) {
    // Returns before the reader is asked for anything, so a periodic call costs next to nothing
    // when info logging is off.
    if (!blog::enabled(Level::Info, TARGET)) return;
    // Bytes received but still waiting in the parser, by chain. Pending data of 0, 4 and 0 bytes
    // gives [0, 4, 0]; a number that stays high from one summary to the next suggests that the
    // parser finds no complete frame.
    std::vector<std::uint64_t> buffered;
    buffered.reserve(reader.chain_count());
    for (std::size_t i = 0; i < reader.chain_count(); ++i) buffered.push_back(reader.pending(i).size());
    std::vector<blog::Field> f;
    // The largest case: 15 from push_counters, the chain count, six receive lists and two fan
    // values make 24.
    f.reserve(24);
    push_counters(f, uptime_s, work_codec, c);
    f.push_back(blog::field("chains", chains));
    // The receive lists together show where data gets lost: raw bytes without parsed frames point
    // to the link or framing, and parsed frames without job responses to the work or its format.
    f.push_back(numbers("rx_raw_bytes", reader.bytes_read()));
    f.push_back(numbers("rx_parsed_frames", reader.frames()));
    f.push_back(numbers("rx_job_response_frames", reader.nonce_frames()));
    // The log key and the reader use different words: non-job frames are those the reader counts
    // as register frames, and job responses those it counts as nonce frames.
    f.push_back(numbers("rx_non_job_frames", reader.register_frames()));
    f.push_back(numbers("rx_resync_bytes", reader.skipped_bytes()));
    f.push_back(numbers("rx_buffered_bytes", std::span<const std::uint64_t>(buffered)));
    // Both fan values are present or absent together. Without a reading nothing is logged, so a
    // speed of 0 in the log is a real reading.
    if (fan_pid) {
        f.push_back(blog::field("fan_pid_pwm", fan_pid->pwm));
        f.push_back(blog::field("fan_pid_rpm", fan_pid->rpm));
    }
    emit(Level::Info, "am3-bb: mining loop alive", std::move(f));
}

void mining_loop_shutdown(std::uint64_t uptime_s, std::string_view work_codec, const LoopCounters& c) {
    // The final totals, with the same counters as mining_loop_alive but without the per-chain
    // receive lists, so look at the last alive event for those.
    if (!blog::enabled(Level::Info, TARGET)) return;
    std::vector<blog::Field> f;
    // 14 fixed counters and the optional best missed difficulty.
    f.reserve(15);
    push_counters(f, uptime_s, work_codec, c);
    emit(Level::Info, "am3-bb: shutdown requested — exiting mining loop", std::move(f));
}

// ---- pool-event task ----------------------------------------------------------------------

void pool_state(std::string_view state) { BROVAND_INFO(TARGET, "am3-bb: pool state", blog::display("state", state)); }

void pool_difficulty(double difficulty) {
    // Log this value next to the achieved_difficulty of a share to see by how much the share
    // passed.
    BROVAND_INFO(TARGET, "am3-bb: pool difficulty", blog::display("difficulty", difficulty));
}

void share_accepted(std::string_view job_id) {
    // The job id is the link back to the share events; several shares of one job cannot be told
    // apart by it.
    BROVAND_INFO(TARGET, "am3-bb: SHARE ACCEPTED", blog::text("job_id", job_id));
}

void share_rejected(std::string_view job_id, std::string_view reason) {
    // The pool's reason is stored under the key "error", the same key the hardware failures use,
    // so a search by that key also finds rejected shares.
    BROVAND_WARN(TARGET, "am3-bb: SHARE REJECTED", blog::text("job_id", job_id), blog::text("error", reason));
}

// ---- enumeration-only stub loop --------------------------------------------------------------

void stub_loop_started(std::size_t chains, std::uint32_t total_chips) {
    // Explains in the log itself why no shares will appear, and which variable to remove to get
    // the mining loop. total_chips is the result of interest, since this loop sends no work.
    BROVAND_INFO(TARGET,
                 "am3-bb: BROVA_AM3_BB_STUB_LOOP — cold-boot complete, transport ready. This is the enum-only "
                 "diagnostic stub: no pool, no work dispatch. Idling; will log any nonce frames the chain returns from "
                 "residual state. Unset BROVA_AM3_BB_STUB_LOOP for the mining loop.",
                 blog::field("chains", chains), blog::field("total_chips", total_chips));
}

void stub_nonce_frame(std::size_t chain, std::uint8_t job_id, std::uint8_t small_core, std::uint8_t flags,
                      std::uint16_t vbits, std::uint32_t nonce) {
    // Takes decoded values and not the response object of the serial88 events. As no work is sent
    // here, a nonce can only come from what the chips still held, so it says something about the
    // link and nothing about mining.
    BROVAND_INFO(TARGET, "am3-bb: nonce frame received (stub loop — not submitted to any pool)",
                 blog::field("chain", chain), blog::field("job_id", job_id), blog::field("small_core", small_core),
                 hex8_field("flags", flags), hex16_field("vbits", vbits), hex32_field("nonce", nonce));
}

void stub_loop_alive(std::uint64_t uptime_s, std::uint64_t total_nonces, std::uint64_t job_response_nonces,
                     std::uint64_t non_job_frames, std::size_t chains) {
    // Splits the frames into job responses and others, so an idle chain, a chain that sends only
    // register answers and one with leftover nonces can be told apart.
    BROVAND_INFO(TARGET, "am3-bb: stub loop alive (no pool, no work dispatch — BROVA_AM3_BB_STUB_LOOP set)",
                 blog::field("uptime_s", uptime_s), blog::field("total_nonces", total_nonces),
                 blog::field("job_response_nonces", job_response_nonces), blog::field("non_job_frames", non_job_frames),
                 blog::field("chains", chains));
}

void stub_loop_shutdown(std::uint64_t uptime_s, std::uint64_t total_nonces, std::uint64_t job_response_nonces,
                        std::uint64_t non_job_frames) {
    // Repeats the counters of stub_loop_alive under the same keys as final values; only the number
    // of chains is left out.
    BROVAND_INFO(TARGET, "am3-bb: shutdown requested — exiting stub loop", blog::field("uptime_s", uptime_s),
                 blog::field("total_nonces", total_nonces), blog::field("job_response_nonces", job_response_nonces),
                 blog::field("non_job_frames", non_job_frames));
}

}  // namespace brovand::am3_bb_mining::events

#pragma once
// The state one hybrid run shares between its phases, and the phase steps
// the run entry calls in order. Private to the mode.
//
// Every bring-up step is a blocking call on the run's own worker: pauses
// sleep on the hardware clock; only the run's await points use the async
// clock.

#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand/modes/s19j_hybrid/fpga_diag.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand/modes/s19j_hybrid/psu.hpp>
#include <brovand/modes/s19j_hybrid/run.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu_bypass_gate.hpp>
#include <brovand_hal/serial_chain.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::s19j_hybrid_mining::detail {

using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;
using brovand_common::runtime::Task;

inline constexpr std::uint8_t ALL_DSPIC_SLOTS = 0b111;
inline constexpr std::uint16_t CHIP_RAIL_MV = 13700;

struct PlannedChainContext {
    std::string planned_serial_device;
    std::uint8_t planned_am2_slot = 0;
    std::uint8_t planned_dspic_addr = 0;
    std::uint8_t planned_chain_id = 0;
};

// The WAKE-DSPIC-BEFORE-RAIL record: the rail assert moved to Phase 2b.
struct DeferredRailAssert {
    std::optional<std::string> spec;
    std::string model;
    double voltage_v = 0.0;
};

struct RunFrame {
    explicit RunFrame(HybridLaunch launch_in);
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;
    // The drop path: the token cancelled, both heartbeat threads joined, the
    // PSU session and gates released, the run-scope guard last.
    ~RunFrame();

    HybridLaunch launch;
    const brovand::config::BrovandConfig& config() const { return launch.config; }
    const brovand_hal::HwEnv& env() const { return launch.hw; }
    const std::shared_ptr<brovand_hal::HwClock>& hw_clock() const { return launch.hw.clock; }
    const brovand_common::sync::CancellationToken& cancel() const { return launch.cancel; }
    [[nodiscard]] bool cancelled() const { return launch.cancel.is_cancelled(); }
    // The token as the blocking chip and controller steps look at it.
    [[nodiscard]] brovand_hal::StopCheck stop_check() const {
        return [token = launch.cancel] { return token.is_cancelled(); };
    }

    brovand_hal::HwClock::Instant origin{};
    // Milliseconds since the cold-boot origin.
    [[nodiscard]] std::uint64_t t_ms() const;
    // A bring-up pause that a stop ends early, in slices of at most one
    // second; false when the token was cancelled.
    bool pause(std::chrono::milliseconds length) const;
    // A settle while something is switched on: `length` slept in pieces of
    // at most 500 ms, ended early by a stop; false when the token was
    // cancelled.
    bool settle(std::chrono::milliseconds length) const;

    std::vector<PlannedChainContext> plan;
    std::string selected_serial_device;
    std::uint8_t expected_chips = 126;
    std::uint16_t frequency_mhz = 650;
    bool passthrough = false;

    std::uint64_t fpga_chain_base = 0x43C00000;
    std::uint8_t fpga_chain_id = 1;
    std::uint8_t phys_idx = 2;

    std::optional<brovand_hal::i2c::I2cServiceHandle> i2c;
    std::uint8_t active_mask = ALL_DSPIC_SLOTS;
    // The controllers besides the selected one whose rail this run switched
    // on. An active board that was never powered has no heartbeat and need
    // not answer, so it is no sign of a blind board or a lost supply.
    std::vector<std::uint8_t> other_powered_dspic_addrs;

    SharedPsuSession psu;
    std::optional<HeartbeatThread> psu_heartbeat;
    std::optional<brovand_hal::psu_bypass_gate::PsuBypassGate> bypass_gate;
    std::optional<DeferredRailAssert> deferred_rail;
    bool psu_override = false;
    bool heartbeat_pause_due = false;

    bool early_fan_gate_cleared = false;
    std::uint8_t selected_pic_addr = 0x20;
    std::string chain_uart_device;
    std::optional<std::uint8_t> effective_chain_dspic_addr;
    std::uint8_t fan_gate_pwm = 30;

    bool bare_warmup_did_run = false;
    bool pic_identified = false;
    std::uint8_t pic_fw = 0;
    bool trust_rail = false;

    // The chip-rail target of Phase 3: 13700 mV, or the open-core value
    // until the ramp-down after enumeration.
    std::uint16_t target_mv = CHIP_RAIL_MV;
    bool open_core_armed = false;

    std::optional<HeartbeatThread> pic_heartbeat;
    std::optional<HybridFpgaChain> fpga;
    // The passthrough serial probe, or the chain link kept after init.
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> serial;
    std::uint32_t unique_chips = 0;

    std::optional<Am2ThermalSupervisor> thermal;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness = std::make_shared<std::atomic<std::uint64_t>>(0);

    RunScopeGuard guard;
};

// The ERROR text a heartbeat thread recorded when its dead rule cancelled
// the run, if any.
[[nodiscard]] std::optional<std::string> heartbeat_failure(const RunFrame& frame);
// Where a cancelled bring-up ends: what exists torn down in the graceful
// order, then success for an operator stop or the heartbeat's text.
[[nodiscard]] Status stop_on_cancel(RunFrame& frame);

// ---- run_config --------------------------------------------------------------
[[nodiscard]] Status proof_run_gates(const RunFrame& frame);
[[nodiscard]] Result<std::vector<PlannedChainContext>> build_chain_plan(const std::vector<std::string>& devices);
[[nodiscard]] Status apply_chain_plan(RunFrame& frame);
[[nodiscard]] Status select_route(RunFrame& frame);
void arm_guard_full(RunFrame& frame);

// ---- power ---------------------------------------------------------------------
[[nodiscard]] Status start_am2_i2c_service(RunFrame& frame);
[[nodiscard]] Status phase0_psu_bring_up(RunFrame& frame);
[[nodiscard]] Task<void> post_eeprom_dspic_grace(RunFrame* frame);
[[nodiscard]] Status assert_deferred_rail(RunFrame& frame);

// ---- gates ----------------------------------------------------------------------
[[nodiscard]] Status energize_step(RunFrame& frame);
[[nodiscard]] Status early_fan_gate(RunFrame& frame);
[[nodiscard]] Status fans_ok_gate(RunFrame& frame);
void steady_fan_cap(RunFrame& frame);

// ---- dspic_bringup ----------------------------------------------------------------
[[nodiscard]] Status phase1_pic_init(RunFrame& frame);
// Two lone reads of the controller's echo byte, three attempts: the byte
// when both agree on a known firmware byte.
[[nodiscard]] Result<std::uint8_t> dumy_read(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                             brovand_hal::HwClock& clock, std::uint8_t addr);

// A re-verify rung's maximum from its switch: a plain decimal with one
// optional "+", anything else 0 (the rung off), at most 16.
[[nodiscard]] std::uint32_t reverify_max(std::string_view name);

// ---- rail -------------------------------------------------------------------------
[[nodiscard]] Status reset_sequencing(RunFrame& frame);
[[nodiscard]] Status chip_rail_energize(RunFrame& frame);
void verify_chip_rail(RunFrame& frame);
// After a chain enumeration that found chips, an armed open-core run brings
// the rail back to 13700 mV; a failure leaves it at the open-core value.
void open_core_ramp_down(RunFrame& frame);
// The four cold_boot_init options of Phase 3, each only with its switch
// exactly "1" (white space around it allowed) on the ".25"-class board.
void resolve_cold_boot_options(const brovand_common::fs::Root& root, brovand_asic::dspic::DspicHandle& handle);
// The LM75 rail proxy's verdict from a first and a second board reading
// (NaN when a reading had no valid sensor).
struct RailProxy {
    double lm75_c = 0;
    double delta_c = 0;
    bool above_ambient = false;
    bool delta_up = false;
    std::string_view verdict;
};
[[nodiscard]] RailProxy rail_proxy_verdict(double read1, double read2);

// ---- heartbeats ---------------------------------------------------------------------
[[nodiscard]] Status start_pic_heartbeat(RunFrame& frame);
void post_enable_settle(RunFrame& frame);
[[nodiscard]] Status check_pic_heartbeat(RunFrame& frame);

// ---- glitch_mirror -------------------------------------------------------------------
void early_glitch_monitor_init(RunFrame& frame);
void pre_gate_glitch_mirror(RunFrame& frame);
void phase9_glitch_mirror(RunFrame& frame);

// ---- chain_handover ---------------------------------------------------------------------
[[nodiscard]] Status chain_uart_gates(RunFrame& frame);
[[nodiscard]] Status chain_initialisation(RunFrame& frame);

// ---- fpga_setup ---------------------------------------------------------------------------
void unbind_chain1_work_tx_uart(const RunFrame& frame);
[[nodiscard]] Status parse_fpga_chain_params(RunFrame& frame);
void start_passthrough_serial_probe(RunFrame& frame);
[[nodiscard]] Status open_fpga_chain(RunFrame& frame);
void program_fpga_chain(RunFrame& frame);
void reset_work_fifos(RunFrame& frame);

// ---- pool_start / fpga_loop -----------------------------------------------------------------
[[nodiscard]] Task<Status> mine(RunFrame* frame);

// ---- shutdown -------------------------------------------------------------------------------
// The graceful teardown, in its fixed order; never fails.
void graceful_teardown(RunFrame& frame);

// ---- teardown -------------------------------------------------------------------------------
enum class Ladder : std::uint8_t {
    FailureInit,       // F, list form
    FailureUartGate,   // F, single selected-PIC form
    Diagnostic,        // D
    TrustRail,         // R
    Preflight,         // P
    TargetDspic,       // T
    FanAndRail,        // HF
    RailOnly,          // H
    Thermal,           // TH
};
enum class DiagStop : std::uint8_t { AfterPsu, AfterDspicEnable, AfterBm1362Enum };

// Runs the ladder for `reason` and gives back `error` as the run's result.
[[nodiscard]] Error fail_with_ladder(RunFrame& frame, Ladder ladder, std::string_view reason, Error error,
                                     std::vector<std::uint8_t> target_addrs = {});
// The diagnostic stop's ladder; always the stop's error.
[[nodiscard]] Error diagnostic_stop(RunFrame& frame, DiagStop stop);
// Addresses of the active slots, with `selected` added, ascending, once each.
[[nodiscard]] std::vector<std::uint8_t> active_with_selected(std::uint8_t mask, std::uint8_t selected);

}  // namespace brovand::s19j_hybrid_mining::detail

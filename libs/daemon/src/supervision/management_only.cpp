#include <brovand/supervision/management_only.hpp>

#include <brovand/modes/default/boot_api.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/supervision/background_tasks.hpp>
#include <brovand_common/log.hpp>

#include <utility>

namespace brovand::main {
namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand::main";

}  // namespace

brovand_common::runtime::Task<void> run_management_only_idle(std::string mode, bool mining_enabled,
                                                             bool pool_configured, bool is_am2,
                                                             std::uint8_t fan_idle_pwm, std::uint8_t fan_max_pwm,
                                                             brovand_common::sync::CancellationToken shutdown,
                                                             MainSeams seams) {
    BROVAND_INFO(TARGET,
                 "mining startup gated by config (no pool configured and/or mining not enabled) — starting "
                 "API/dashboard/onboarding wizard only and SKIPPING all hardware bring-up (no PIC preflight, no PSU, "
                 "no chain). This is the production-correct first-boot state for a fresh, unconfigured unit. Mining "
                 "starts after the operator configures a pool and enables mining (then restarts the daemon).",
                 blog::text("mode", mode), blog::field("mining_enabled", mining_enabled),
                 blog::field("pool_configured", pool_configured));
    if (is_am2) {
        brovand::s19j_hybrid_mining::park_fans_low_idle(
            seams.root, fan_idle_pwm, fan_max_pwm, "management-only-idle (fresh/unconfigured am2 unit, not mining)");
    }
    co_await fan_hold_task(mode, is_am2, fan_idle_pwm, fan_max_pwm, std::move(shutdown), seams.clock, seams.root);
    BROVAND_INFO(TARGET, "brovand ({} idle/API-only — unconfigured unit) stopped cleanly", mode,
                 blog::text("mode", mode));
}

void show_config_gate(brovand_api::MinerState& state, bool mining_enabled, std::string_view config_source) {
    state.mining_stopped_reason = std::string(brovand::daemon::config_gate_reason(mining_enabled, config_source));
    state.pool.status = "Disabled";
}

brovand_common::runtime::Task<void> run_management_only_after_failure(
    std::string mode, brovand_common::Error error, bool is_am2, std::uint8_t fan_idle_pwm, std::uint8_t fan_max_pwm,
    brovand_common::sync::CancellationToken shutdown, MainSeams seams,
    std::function<void(const brovand_api::FanState&)> parked, HardwareLeft left) {
    const bool rails_confirmed_off = left != HardwareLeft::NotConfirmedOff;
    if (left == HardwareLeft::Untouched) {
        BROVAND_ERROR(TARGET,
                      "mining init failed — entering MANAGEMENT-ONLY mode. This mode touched none of the hardware: the "
                      "hash boards, supply and fans stay as the other firmware's miner has them. Mining is disabled "
                      "until operator action; the process will NOT exit and will NOT re-attempt the mode.",
                      blog::text("mode", mode), blog::display("error", error.display_chain()));
    } else if (rails_confirmed_off) {
        BROVAND_ERROR(TARGET,
                      "mining init failed — entering MANAGEMENT-ONLY mode. Hardware was already safely powered down by "
                      "the mode's pre-bail teardown (voltage cut, fans ≤ PWM 30, resets asserted). The "
                      "API/dashboard/onboarding wizard stay reachable so the operator can configure, skip, or re-flash "
                      "the unit. Mining is disabled until operator action; the process will NOT exit and will NOT "
                      "re-attempt hardware bring-up.",
                      blog::text("mode", mode), blog::display("error", error.display_chain()));
    } else if (is_am2) {
        BROVAND_ERROR(TARGET,
                      "mining init failed — entering MANAGEMENT-ONLY mode. The mode's teardown could NOT confirm every "
                      "hash-board rail off: the fans stay at fan_max_pwm, and the voltage controllers' own watchdogs "
                      "are the remaining cut. The API/dashboard/onboarding wizard stay reachable. Mining is disabled "
                      "until operator action; the process will NOT exit and will NOT re-attempt hardware bring-up.",
                      blog::text("mode", mode), blog::display("error", error.display_chain()),
                      blog::field("fan_max_pwm", fan_max_pwm));
    } else {
        // Only the am2 boards are held at fan_max_pwm from here; the other
        // modes' teardowns leave their fans at their own cap.
        BROVAND_ERROR(TARGET,
                      "mining init failed — entering MANAGEMENT-ONLY mode. The mode's teardown could NOT confirm every "
                      "hash-board rail off: the fans stay at the mode's own cap, where its teardown left them, and "
                      "the voltage controllers' own watchdogs are the remaining cut. The API/dashboard/onboarding "
                      "wizard stay reachable. Mining is disabled until operator action; the process will NOT exit and "
                      "will NOT re-attempt hardware bring-up.",
                      blog::text("mode", mode), blog::display("error", error.display_chain()));
    }
    // A mode that touched nothing leaves the fans to the other firmware too.
    const bool holds_fans = is_am2 && left != HardwareLeft::Untouched;
    if (holds_fans) {
        brovand::s19j_hybrid_mining::park_fans_after_stop(
            seams.root, fan_idle_pwm, fan_max_pwm, rails_confirmed_off,
            rails_confirmed_off ? "management-only after mining-init failure (am2, hardware already off)"
                                : "management-only after mining-init failure (am2, a rail not confirmed off)");
        if (parked) parked(brovand::s19j_hybrid_mining::read_am2_fan_state(seams.root));
    }
    if (left == HardwareLeft::Untouched) {
        BROVAND_INFO(TARGET,
                     "brovand is alive in management-only mode (mining disabled, hardware untouched). Waiting for "
                     "SIGTERM.",
                     blog::text("mode", mode));
    } else if (rails_confirmed_off) {
        BROVAND_INFO(TARGET,
                     "brovand is alive in management-only mode (mining disabled, hardware off). Waiting for SIGTERM.",
                     blog::text("mode", mode));
    } else {
        BROVAND_INFO(TARGET,
                     "brovand is alive in management-only mode (mining disabled, a rail not confirmed off). Waiting "
                     "for SIGTERM.",
                     blog::text("mode", mode));
    }
    co_await fan_hold_task(mode, holds_fans, fan_idle_pwm, fan_max_pwm, std::move(shutdown), seams.clock, seams.root,
                           std::move(parked), rails_confirmed_off);
}

void log_management_only_stopped(std::string_view mode) {
    BROVAND_INFO(TARGET, "brovand (management-only after mining-init failure) stopped cleanly",
                 blog::text("mode", mode));
}

}  // namespace brovand::main

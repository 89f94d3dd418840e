#pragma once
// The two states in which a unit that must not mine stays reachable: the API
// (started by the caller) keeps running, nothing else happens until the
// shutdown token is cancelled. On an AM2 control board, whose fans revert to
// full speed unless something keeps commanding them, the fans are parked at
// the idle duty on entry and re-parked every 5 s while the state lasts.
//
// Neither state can end the process by itself: both return normally once the
// token is cancelled, so the caller's shutdown runs.

#include <brovand/entry/main.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brovand::main {

// A mode the configuration keeps from mining: the state says why, in the
// default mode's idle-first words, and shows a pool it does not use.
// `config_source` is where the configuration came from (a path or a
// management-only label).
void show_config_gate(brovand_api::MinerState& state, bool mining_enabled, std::string_view config_source);

// Entered before any hardware bring-up when mining is gated off (no pool
// and/or mining disabled), and by start-up gates that keep a unit API-only.
[[nodiscard]] brovand_common::runtime::Task<void> run_management_only_idle(
    std::string mode, bool mining_enabled, bool pool_configured, bool is_am2, std::uint8_t fan_idle_pwm,
    std::uint8_t fan_max_pwm, brovand_common::sync::CancellationToken shutdown, MainSeams seams);

// What a failed mode left of the hardware: what the log says of it, and
// what becomes of the AM2 fans (the idle park, the maximum, or nothing).
enum class HardwareLeft : std::uint8_t {
    // Its own teardown powered everything down.
    Off,
    // The teardown could not prove every rail off.
    NotConfirmedOff,
    // The tap, the relay and the stock FPGA mode's refusal: the mode never
    // touched the hardware, which stays as the other firmware's miner has it.
    Untouched,
};

// Entered when a mode's bring-up failed after its own teardown powered the
// hardware down (or never touched it, as in the modes beside another miner).
// The process neither exits nor retries the bring-up. `parked`, when given,
// is told what the AM2 fans read once they are parked and after each
// refresh, for the state the API shows. When the teardown could not prove
// every rail off, the AM2 fans are held at `fan_max_pwm` instead of the idle
// park.
[[nodiscard]] brovand_common::runtime::Task<void> run_management_only_after_failure(
    std::string mode, brovand_common::Error error, bool is_am2, std::uint8_t fan_idle_pwm, std::uint8_t fan_max_pwm,
    brovand_common::sync::CancellationToken shutdown, MainSeams seams,
    std::function<void(const brovand_api::FanState&)> parked = {}, HardwareLeft left = HardwareLeft::Off);

// The stop line of a unit parked after a failed run, logged once everything
// the branch started (the watchdog's kicker, the alert task, the API) has
// stopped, so that nothing logs after it.
void log_management_only_stopped(std::string_view mode);

}  // namespace brovand::main

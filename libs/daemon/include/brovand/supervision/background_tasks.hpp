#pragma once
// Two small tasks of the daemon's entry: the fan-hold refresh that keeps a
// non-mining AM2 unit quiet while it sits in a management-only state, and the
// task that runs the gRPC API server for the life of the daemon.

#include <brovand_api/grpc.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brovand::main {

inline constexpr std::chrono::seconds FAN_HOLD_PERIOD{5};

// Awaited inside a management-only state; returns once `shutdown` is
// cancelled. Not AM2: writes nothing. AM2: re-asserts the idle fan duty
// (min(idle, max, 30)) at once and then every 5 s, because the AM2 board
// returns its fans to full speed when nothing keeps commanding them.
// `parked`, when given, is told what the fans read after each refresh, so
// the state the API shows follows them (a fan that stops shows 0 rpm).
// After a stop that could not prove its rails off, each refresh holds
// `fan_max_pwm` instead.
[[nodiscard]] brovand_common::runtime::Task<void> fan_hold_task(
    std::string mode_label, bool is_am2, std::uint8_t fan_idle_pwm, std::uint8_t fan_max_pwm,
    brovand_common::sync::CancellationToken shutdown, std::shared_ptr<brovand_common::clock::Clock> clock,
    brovand_common::fs::Root root, std::function<void(const brovand_api::FanState&)> parked = {},
    bool rails_confirmed_off = true);

// Runs the gRPC server to its end; an error is logged once and the daemon
// goes on without gRPC.
[[nodiscard]] brovand_common::runtime::Task<void> grpc_server_task(brovand_api_grpc::ServeArgs args);

}  // namespace brovand::main

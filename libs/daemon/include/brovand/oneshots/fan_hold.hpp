#pragma once
// "--hold-fan <0-100> [--allow-loud]": the persistent fan custodian. On am2
// boards the fans return to full speed as soon as nothing keeps commanding
// the fan block, so this parks the requested duty and writes it again every
// 5 s (first re-assert at once) until SIGINT or SIGTERM.

#include <cstdint>
#include <optional>
#include <string>

#include <brovand/oneshots/fan_oneshots.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/signals.hpp>

namespace brovand::main {

// One re-assert: on am2 the low-idle park (which caps at 30), elsewhere a
// fresh open of the fan controller and a plain write. Never fails; a missing
// or unopenable device only logs at DEBUG.
void reassert_held_fan_pwm(const brovand_common::fs::Root& root, std::uint8_t duty, bool is_am2);

// 0 after SIGINT or SIGTERM; 1 no or unopenable fan-control device; 2
// argument missing or invalid. `clock` and `signals` must outlive the task.
[[nodiscard]] brovand_common::runtime::Task<int> cmd_hold_fan(OneShotIo io, std::optional<std::string> requested,
                                                              bool allow_loud, brovand_common::clock::Clock* clock,
                                                              brovand_common::runtime::SignalSource* signals);

}  // namespace brovand::main

#pragma once
// Pieces the fan one-shots, the safe power-off fan step and the fan hold
// custodian share.

#include <optional>
#include <string>
#include <string_view>

#include <brovand/oneshots/fan_oneshots.hpp>

namespace brovand::main::detail {

// Opening the fan controller as the one-shots do it: `found` empty means no
// "fan-control" block; `found` with `error` means it could not be opened.
struct OpenOutcome {
    std::optional<brovand_hal::fan::FanControlUio> found;
    std::optional<brovand_hal::fan::FanController> controller;
    std::optional<brovand_hal::HalError> error;
};
[[nodiscard]] OpenOutcome open_fan_controller(const brovand_common::fs::Root& root);

// "brovand <command>: clamped requested PWM ..." with its line feed.
[[nodiscard]] std::string clamp_line(std::string_view command, std::uint8_t requested, std::uint8_t commanded,
                                     bool allow_loud);

// The am2 board keeps its fans loud below ~10 % whatever the register holds.
[[nodiscard]] bool am2_low_pwm_floor(brovand_hal::fan::FanVariant variant, const FanSnapshot& snapshot);

}  // namespace brovand::main::detail

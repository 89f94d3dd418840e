#pragma once
// Setting the fan PWM by hand: resolving a fan mode (or a custom duty) into
// one duty inside the operating mode's safety window, then opening the
// board's fan block, writing both PWM channels (and the front-fan surface
// when there is one) and reading them back.

#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The duty window of an operating mode, percent.
struct FanSafetyWindow {
    std::uint8_t min_pwm = 0;
    std::uint8_t max_pwm = 0;
    friend bool operator==(const FanSafetyWindow&, const FanSafetyWindow&) = default;
};

// Home 10..30, standard 20..30 (60 with allow_loud), hacker 0..30 (100 with
// allow_loud).
[[nodiscard]] FanSafetyWindow fan_safety_window(brovand_api_types::OperatingMode mode, bool allow_loud);

struct FanMode {
    // The duty a mode text asks for before the window: quiet 10, balanced
    // 50, performance 100, custom the custom duty (capped at 100) or 10; any
    // other text (compared exactly) is quiet.
    [[nodiscard]] static std::uint8_t requested_pwm(std::string_view mode, std::optional<std::uint8_t> custom_pwm);
    // The final duty: the window's minimum for a request below it, else the
    // request capped at the window's maximum. A custom duty below the
    // minimum outside the hacker mode is refused with "Custom PWM {} is below
    // safety minimum {} for {mode} mode. Switch to Hacker mode to override.".
    [[nodiscard]] static std::expected<std::uint8_t, std::string> parse(brovand_api_types::OperatingMode operating_mode,
                                                                       std::string_view mode,
                                                                       std::optional<std::uint8_t> custom_pwm,
                                                                       bool allow_loud);
};

struct FanApplyReadback {
    // "Am1S9" or "Am2Uio16".
    std::string variant;
    // N of the /dev/uioN that was opened.
    std::uint8_t uio = 0;
    // The larger of the two read-back duties.
    std::uint8_t commanded_pwm = 0;
    // Low 7 bits of the PWM registers at 0x10 and 0x14 after the write.
    std::uint8_t commanded_pwm0 = 0;
    std::uint8_t commanded_pwm1 = 0;
    // The fastest fan right after the write; 0 with no fan reporting.
    std::uint32_t max_rpm = 0;

    friend bool operator==(const FanApplyReadback&, const FanApplyReadback&) = default;
};

// The answer to a fan write once the daemon has begun to stop.
inline constexpr std::string_view FAN_REFUSED_STOPPING =
    "Fan control refused: the daemon is stopping and runs its own cool-down";

// The start of the answer to a fan write that would lower the fans while a
// protective stop (a thermal emergency, a fan failure, a lost supply) holds
// the boards off; what the fans run at and the stop's reason follow.
inline constexpr std::string_view FAN_REFUSED_PROTECTIVE_STOP =
    "Fan control refused while a protective stop holds the hash boards off: ";

// Where a fan write must not lower the fans, what `applied` would write
// set against the duty they run at:
// - while a protective stop (a thermal emergency, a fan failure, a lost
//   supply) holds the boards off, which may still be hot: any write below
//   that duty (FAN_REFUSED_PROTECTIVE_STOP, the duties and the stop's reason);
// - a request for at least that duty (`requested`) whose window capped it
//   to `applied` below it: a hot unit's thermal control may run the fans
//   faster than any cap (FAN_REFUSED_CAPPED_FORMAT: requested, applied,
//   running duty).
// None otherwise, or when the block cannot be read (the write then fails on
// its own). Read only: a refusal writes nothing, not even the fan-mode switch.
inline constexpr std::string_view FAN_REFUSED_CAPPED_FORMAT =
    "Fan control refused: PWM {} is capped at {} on this path, below the {} % the fans run at; they keep their duty";
[[nodiscard]] std::optional<std::string> fan_lowering_refusal(const AppState& state, std::uint8_t requested,
                                                              std::uint8_t applied);

// `percent` limited to the controller's maximum and to 100. Fails with
// "open fan-control UIO failed: <cause>" when the block cannot be opened.
// The controller is opened for this call only.
[[nodiscard]] std::expected<FanApplyReadback, std::string> apply_fan_mode(const brovand_common::fs::Root& root,
                                                                          std::uint8_t percent);

}  // namespace brovand_api::rest

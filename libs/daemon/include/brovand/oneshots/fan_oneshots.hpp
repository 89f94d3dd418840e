#pragma once
// The fan one-shots a technician runs on a unit without starting the miner:
// "--set-fan", "--get-fan" and "--fan-sweep" (the resident "--hold-fan" is in
// fan_hold.hpp). They drive the "fan-control" UIO block only: no
// configuration, no hash boards. They run before logging is set up, so what a
// user sees is their text: errors and warnings on `err`, the key=value
// snapshot lines on `out`. Each returns the process exit status.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand::main {

// The home cap: the highest duty a fan one-shot commands without
// "--allow-loud".
inline constexpr std::uint8_t PWM_SAFETY_MAX = 30;
// The cap with "--allow-loud".
inline constexpr std::uint8_t PWM_MAX = 100;

// What every one-shot needs from its surroundings. `out` and `err` stand for
// standard output and standard error; `pause` is the blocking wait (the sweep
// dwell, sysfs export settling).
struct OneShotIo {
    brovand_common::fs::Root root;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    brovand_hal::Pause pause = brovand_hal::real_pause;
};

// A requested PWM word: optional "+", then decimal digits, value 0-255;
// anything else (blanks, "-", another flag) is none.
[[nodiscard]] std::optional<std::uint8_t> parse_requested_pwm(std::string_view word);
// min(requested, PWM_MAX when allow_loud, else PWM_SAFETY_MAX).
[[nodiscard]] std::uint8_t commanded_pwm(std::uint8_t requested, bool allow_loud);
// The sweep dwell from the word after "--dwell-ms": optional "+" and digits
// fitting 64 bits, clamped to 250..60000; missing or unreadable: 8000.
[[nodiscard]] std::uint64_t sweep_dwell_ms(std::optional<std::string_view> word);

// "i:v,i:v"; the empty list gives "".
[[nodiscard]] std::string join_indexed_values(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);

struct FanSnapshot {
    std::uint8_t commanded_pwm = 0;
    std::uint32_t max_rpm = 0;
};

// Reads the controller back and prints one snapshot line to `out`.
FanSnapshot print_fan_snapshot(std::ostream& out, std::string_view command, std::uint8_t uio,
                               brovand_hal::fan::FanVariant variant, const brovand_hal::fan::FanController& controller,
                               std::optional<std::uint8_t> requested_pwm, bool include_raw_regs);

// "--set-fan <0-100> [--allow-loud]": 0 done; 1 no or unopenable
// fan-control device; 2 argument missing or invalid.
[[nodiscard]] int cmd_set_fan(const OneShotIo& io, std::optional<std::string_view> requested, bool allow_loud);
// "--get-fan": 0 done; 1 no or unopenable fan-control device.
[[nodiscard]] int cmd_get_fan(const OneShotIo& io);
// "--fan-sweep <list> [--dwell-ms N] [--allow-loud]": `dwell_ms` is clamped
// to 250..60000 here as well. 0 done; 1 controller not found or openable;
// 2 list missing or invalid.
[[nodiscard]] int cmd_fan_sweep(const OneShotIo& io, std::optional<std::string_view> list, std::uint64_t dwell_ms,
                                bool allow_loud);

}  // namespace brovand::main

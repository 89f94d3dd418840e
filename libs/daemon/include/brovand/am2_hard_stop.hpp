#pragma once
// The am2 home hard-stop: force the PWR_CONTROL line (the APW supply's output
// switch, GPIO 907 by default) to its OFF level and prove it by read-back, and
// park the fans at a quiet duty. Every step is best effort and never stops the
// next one. Synchronous file I/O; callable from any thread, the panic hook
// included.

#include <cstdint>
#include <optional>
#include <string_view>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::uint32_t DEFAULT_PWR_CONTROL_GPIO = 907;
// A stopping unit is never blasted: parks cap at this duty.
inline constexpr std::uint8_t PARK_PWM_CAP = 30;

// A polarity switch is on for exactly "1", "on", "ON", "yes", "YES", "true",
// "TRUE".
[[nodiscard]] bool env_flag(std::string_view name);

// The PWR_CONTROL line from the `psu.pwr_control_gpio` setting: absent, blank,
// "PWR_CONTROL" or "label:PWR_CONTROL" (any case) give 907; "gpio:N" or "N"
// give N; anything else none.
[[nodiscard]] std::optional<std::uint32_t> parse_pwr_control_gpio(std::optional<std::string_view> spec);

// Drives the line to its OFF level ("1" active-low, "0" active-high),
// exporting it first when needed, and confirms by read-back. For line 907
// exactly one polarity switch must be on. The error's message is the
// operator text; an I/O failure is kept as its cause.
[[nodiscard]] brovand_common::Status force_pwr_control_off(const brovand_common::fs::Root& root,
                                                           std::optional<std::string_view> spec,
                                                           std::string_view reason,
                                                           const brovand_hal::Pause& pause = brovand_hal::real_pause);
// force_pwr_control_off; a failure becomes a WARN event.
void hard_stop_pwr_control(const brovand_common::fs::Root& root, std::optional<std::string_view> spec,
                           std::string_view reason, const brovand_hal::Pause& pause = brovand_hal::real_pause);

// The fan controller when it has the am2 layout; none (with a WARN) otherwise.
[[nodiscard]] std::optional<brovand_hal::fan::FanController> open_am2_fan_controller(
    const brovand_common::fs::Root& root, std::string_view reason);
// Commands min(idle, max, 30) to both PWM channels of the am2 fan block and
// logs what reads back; leaves the fans as they are (WARN) when the block is
// missing or not am2.
void park_fans_low_idle(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                        std::string_view reason);

}  // namespace brovand::s19j_hybrid_mining

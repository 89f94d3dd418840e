#pragma once
// Sysfs GPIO steps of the BeagleBone mode: its safety teardown, its reset
// re-pulse and the process-wide panic hook all drive the chip resets and the
// hash-board enable through these three.

#include <cstdint>
#include <string_view>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/gpio.hpp>

namespace brovand::am3_bb_mining {

// The raw level a line takes the moment it becomes an output. The kernel's
// plain "out" drives the raw level low, which on an active-low board enable
// is "on": the direction is therefore written as "low" or "high", the line's
// off level, so that making a line an output never switches the boards on.
enum class OutputLevel : std::uint8_t { Low, High };

// "low" or "high".
[[nodiscard]] std::string_view direction_text(OutputLevel level);

// Exports the line when "/sys/class/gpio/gpioN" does not exist (then waits
// 10 ms), writes its direction with `initial` as the level and then
// `active_low` ("1" or "0"). A failed active_low write is only logged.
[[nodiscard]] brovand_common::Status export_gpio_output(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                        bool active_low, OutputLevel initial,
                                                        const brovand_hal::Pause& pause);
// Writes `value` to "/sys/class/gpio/gpioN/<attr>".
[[nodiscard]] brovand_common::Status write_gpio_attr(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                     std::string_view attr, std::string_view value);
// Writes "1" (assert) or "0" (release) to the value file of a line already
// exported as an active-low output.
[[nodiscard]] brovand_common::Status write_gpio_value(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                      bool assert);

// The text that switches the board enable off: "0" for an active-high line,
// "1" for an active-low one (the line runs with active_low "0").
[[nodiscard]] std::string_view board_enable_off_level(bool active_high);
// The raw level of that off state.
[[nodiscard]] OutputLevel board_enable_off_output(bool active_high);
// "low" (after trimming, any case) means active-low; anything else active-high.
[[nodiscard]] bool board_enable_active_high(std::string_view board_enable_active);

}  // namespace brovand::am3_bb_mining

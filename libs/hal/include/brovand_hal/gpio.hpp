#pragma once
// Sysfs GPIO lines ("/sys/class/gpio/gpioN/{direction,value,active_low}") and
// the short blocking waits their export needs. Lines are reached through the
// root; a write to a line that is not exported fails like on the board
// (the attribute file is missing), it never creates a regular file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <expected>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal {

// A blocking wait of the calling thread (settling after a sysfs export, the
// dwell of a fan sweep). Production passes real_pause; tests pass a recorder
// so no test sleeps.
using Pause = std::function<void(std::chrono::milliseconds)>;
void real_pause(std::chrono::milliseconds duration);

}  // namespace brovand_hal

namespace brovand_hal::gpio {

// "/sys/class/gpio/gpio{n}"
[[nodiscard]] std::string line_dir(std::uint32_t gpio);
// "/sys/class/gpio/gpio{n}/{attr}"
[[nodiscard]] std::string attr_path(std::uint32_t gpio, std::string_view attr);
inline constexpr std::string_view EXPORT_PATH = "/sys/class/gpio/export";

// Whether the line's directory exists (the line is exported).
[[nodiscard]] bool is_exported(const brovand_common::fs::Root& root, std::uint32_t gpio);
using OsStatus = std::expected<void, OsError>;

// Writes `bytes` to an existing file (a sysfs attribute): no creation, so a
// line that is not exported fails with ENOENT, as on the board.
[[nodiscard]] OsStatus write_existing(const brovand_common::fs::Root& root, std::string_view path,
                                      std::string_view bytes);
// Writes `value` to the line's attribute file.
[[nodiscard]] OsStatus write_attr(const brovand_common::fs::Root& root, std::uint32_t gpio, std::string_view attr,
                                  std::string_view value);
// Writes the decimal number (no line feed) to the export file.
[[nodiscard]] OsStatus export_line(const brovand_common::fs::Root& root, std::uint32_t gpio);
// The line's "value" file, trimmed; the OS error when it cannot be read.
[[nodiscard]] std::expected<std::string, OsError> read_value(const brovand_common::fs::Root& root,
                                                             std::uint32_t gpio);

}  // namespace brovand_hal::gpio

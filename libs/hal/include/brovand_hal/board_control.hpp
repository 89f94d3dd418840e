#pragma once
// Hash-board reset lines of the am2 (Zynq) control board. Slot n (0..3) has
// the active-low line "HBn_RESET". A single-slot pulse reaches the line in
// the first way that works on this unit: the GPIO character device by the
// device tree's line name, the character device by global GPIO number, a
// read-modify-write of the programmable-logic GPIO bank at 0x41210000
// through physical memory, or sysfs GPIO. Multi-slot holds and the split
// assert/release (resets held while the rail comes up) build on the same
// line operations.
//
// Every call blocks its thread for its holds (10 ms to at least 1800 ms)
// through the machine's HwClock. Environment switches are read at each call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::board_control {

inline constexpr std::uint8_t RESET_SLOT_COUNT = 4;
// Fallback global GPIO of slot n: 897 + n.
inline constexpr std::uint32_t RESET_GPIO_BASE = 897;
// The programmable-logic GPIO bank carrying GPIOs 897..=901.
inline constexpr std::uint64_t PL_GPIO_BANK_PHYS = 0x41210000;
inline constexpr std::uint32_t PL_GPIO_BANK_LEN = 4096;
inline constexpr std::uint32_t PL_GPIO_DATA = 0x00;
inline constexpr std::uint32_t PL_GPIO_TRI = 0x04;
inline constexpr std::uint32_t PL_GPIO_FIRST = 897;
inline constexpr std::uint32_t PL_GPIO_LAST = 901;
// GPIO 901, kept high in every data write and included in every direction
// clear.
inline constexpr std::uint32_t PL_GPIO_BIT4 = 0x10;
inline constexpr std::uint64_t REPOINT_HOLD_FLOOR_MS = 1800;

inline constexpr std::string_view SET_TRI_ENV = "BROVA_AM2_HB_RESET_SET_TRI";
inline constexpr std::string_view REPOINT_ENV = "BROVA_AM2_HB_RESET_REPOINT";

struct DtLineNames {
    std::string_view path;
    std::uint32_t base;
};
// Device-tree gpio-line-names files, in search order, with their controller's
// first global GPIO number.
inline constexpr DtLineNames DT_LINE_NAME_FILES[] = {
    {"/sys/firmware/devicetree/base/amba/gpio@41220000/gpio-line-names", 895},
    {"/sys/firmware/devicetree/base/amba/gpio@41210000/gpio-line-names", 897},
    {"/sys/firmware/devicetree/base/amba/gpio@41200000/gpio-line-names", 902},
    {"/sys/firmware/devicetree/base/gpio@e000a000/gpio-line-names", 906},
    {"/sys/firmware/devicetree/base/amba_ps/gpio@e000a000/gpio-line-names", 906},
};

// "HB{slot}_RESET"
[[nodiscard]] std::string reset_label(std::uint8_t slot);

// Switches: on for "1", "on", "ON", "yes", "YES", "true", "TRUE" only.
[[nodiscard]] bool hb_reset_set_tri_enabled();
[[nodiscard]] bool hb_reset_repoint_enabled();

// Pulses slot's reset line low (10 ms through the bank, 20 ms otherwise) and
// back high. Platform "board-control: reset slot N out of range (0..4)" for
// a slot above 3, before anything is touched.
[[nodiscard]] HalResult<void> pulse_hashboard_reset(const HwEnv& env, std::uint8_t slot);

struct ChipLine {
    std::string chip;  // "/dev/gpiochipN"
    std::uint32_t offset = 0;
    friend bool operator==(const ChipLine&, const ChipLine&) = default;
};
// The character device and line offset serving global GPIO `gpio`, from the
// "/sys/class/gpio/gpiochipN/{base,ngpio}" entries. Nothing when no chip
// covers it or the covering chip has no device node.
[[nodiscard]] HalResult<std::optional<ChipLine>> find_gpio_chip(const brovand_common::fs::Root& root,
                                                                std::uint32_t gpio);

// Requests the line as an output driven low (consumer "brovand-" + `label`),
// closes the chip, holds 20 ms, drives it high and releases it. Gpio errors.
[[nodiscard]] HalResult<void> pulse_gpio_line(const HwEnv& env, std::string_view chip_path, std::uint32_t offset,
                                              std::string_view label);

// Sysfs line operations (Platform errors). export_gpio does nothing for an
// exported line, else writes the export file and settles 50 ms.
[[nodiscard]] HalResult<void> export_gpio(const HwEnv& env, std::uint32_t gpio);
[[nodiscard]] HalResult<void> set_gpio_direction_out(const brovand_common::fs::Root& root, std::uint32_t gpio);
[[nodiscard]] HalResult<void> write_gpio_value(const brovand_common::fs::Root& root, std::uint32_t gpio, bool high);
[[nodiscard]] HalResult<bool> read_gpio_value(const brovand_common::fs::Root& root, std::uint32_t gpio);
// An unsigned decimal (optional leading "+") from a sysfs file. Gpio errors.
[[nodiscard]] HalResult<std::uint32_t> read_sysfs_u32(const brovand_common::fs::Root& root, std::string_view path);

// Holds the slots' resets low together for `hold_ms` and releases them
// together: through sysfs with readback and a 1800 ms floor when the
// re-point switch is on, else one read-modify-write of the bank. A `stop`
// that answers true cuts the hold short (asked every 500 ms); the release
// follows as usual.
[[nodiscard]] HalResult<void> hold_am2_reset_sysfs(const HwEnv& env, std::span<const std::uint8_t> slots,
                                                   std::uint64_t hold_ms, const std::function<bool()>& stop = {});
// Split reset (re-point switch required): export, direction out and drive
// low with readback ...
[[nodiscard]] HalResult<void> assert_resets_low(const HwEnv& env, std::span<const std::uint8_t> slots);
// ... then, once the rail is up, drive high with readback.
[[nodiscard]] HalResult<void> release_resets_high(const HwEnv& env, std::span<const std::uint8_t> slots);

}  // namespace brovand_hal::board_control

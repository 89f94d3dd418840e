#pragma once
// The Amlogic control board (am3-aml family: S19k Pro, S19 XP, S21 class):
// which machine profile applies, the PSU enable line (GPIO 437) with the APW
// PMBus enable sequence, the board temperature sensors, the pinmux inputs and
// the I2C service of bus 0 with the hash-board EEPROMs write-protected.
//
// Detection refuses to guess: a missing, unknown or not yet supported model
// is a Platform error, never a default profile. Every operation blocks its
// caller (the PSU enable takes about 2.3 s) and sleeps through the
// environment's clock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/platform/subtype.hpp>

namespace brovand_hal::i2c {
class I2cServiceHandle;
}

namespace brovand_hal::platform::amlogic {

// The PSU-enable GPIO, active high.
inline constexpr std::uint32_t PSU_ENABLE_GPIO = 437;
// Inputs exported so the pinmux leaves them to GPIO.
inline constexpr std::array<std::uint32_t, 2> PINMUX_INPUT_GPIOS = {476, 477};
// The APW supply's PMBus side.
inline constexpr std::uint8_t PSU_I2C_BUS = 1;
inline constexpr std::uint8_t PSU_I2C_ADDR = 0x1F;
// STATUS_WORD's OFF bit: the supply is not giving power to its output.
inline constexpr std::uint16_t PMBUS_STATUS_OFF = 0x0040;
// Hash-board EEPROMs on bus 0, never written.
inline constexpr std::array<std::uint8_t, 8> EEPROM_WRITE_DENYLIST = {0x50, 0x51, 0x52, 0x53,
                                                                     0x54, 0x55, 0x56, 0x57};
// LM75-class sensors: 0x48..0x4A at the inlet, 0x4C..0x4E at the outlet.
inline constexpr std::array<std::uint8_t, 6> BOARD_TEMP_SENSORS = {0x48, 0x49, 0x4A, 0x4C, 0x4D, 0x4E};

inline constexpr std::string_view S19K_PRO_NAME = "Antminer S19K Pro NoPic (Amlogic)";
inline constexpr std::string_view S21_NAME = "Antminer S21 (Amlogic)";

struct PlatformChain {
    std::uint8_t index = 0;
    std::string uart_path;
    std::uint32_t baud = 0;
    std::optional<std::uint32_t> plug_detect_gpio;
    std::optional<std::uint32_t> reset_gpio;
    std::optional<std::uint8_t> pic_addr;

    friend bool operator==(const PlatformChain&, const PlatformChain&) = default;
};

// True when "/sys/class/gpio/gpio437/value" reads exactly "1" (trimmed);
// false on any read error or other content.
[[nodiscard]] bool psu_gpio_reads_high(const brovand_common::fs::Root& root);

// Exports GPIO 476 and 477 as inputs when their directories are missing; a
// line that exists is left alone. Never fails (a failed export is logged).
void export_pinmux_inputs(const brovand_common::fs::Root& root);

// Starts the I2C service of bus 0 with 0x50..0x57 write-denied. The error is
// the thread spawn's, unchanged.
[[nodiscard]] HalResult<i2c::I2cServiceHandle> spawn_i2c_service_with_eeprom_denylist(const HwEnv& env);

struct AmlogicPlatform {
    std::string name;
    std::vector<PlatformChain> chains;
    std::string hwmon_path = "/sys/class/hwmon/hwmon0";
    bool has_pic = false;
    subtype::VoltageControllerKind voltage_controller = subtype::VoltageControllerKind::NoPic;

    friend bool operator==(const AmlogicPlatform&, const AmlogicPlatform&) = default;

    // The machine profile from local files: the serial ports, the platform
    // marker, the other vendor's configuration, then the device-tree model
    // (the only step that can refuse). Then the voltage controller from the
    // platform subtype.
    [[nodiscard]] static HalResult<AmlogicPlatform> detect(const HwEnv& env);

    // GPIO 437 high and confirmed, then the APW PMBus enable writes on bus 1
    // (0x1F) and a 2 s settle. A PMBus failure drives the line back low and
    // returns the I2C error.
    [[nodiscard]] static HalResult<void> psu_enable(const HwEnv& env);
    // The same with the settle taken by the caller's pause, so that a caller
    // with a stop to honour can end it early: the supply is on either way.
    [[nodiscard]] static HalResult<void> psu_enable(const HwEnv& env, const Pause& settle);

    // Drives GPIO 437 low, waits 50 ms and reads it back. Platform errors:
    // "PSU GPIO disable: <os error>", "PSU GPIO 437 readback stayed HIGH after
    // disable".
    [[nodiscard]] static HalResult<void> psu_disable(const HwEnv& env);
    // The same for callers that hold only a root and a pause (the safe-off
    // command, the panic hook).
    [[nodiscard]] static HalResult<void> psu_disable(const brovand_common::fs::Root& root, const Pause& pause);

    // (address, °C) of the sensors on `bus` that answered with a plausible
    // value, in sensor order; empty when the bus cannot be opened. Uses its
    // own handle with forced selects, so it works beside the I2C service.
    [[nodiscard]] static std::vector<std::pair<std::uint8_t, float>> read_board_temps(const HwEnv& env,
                                                                                     std::uint8_t bus);

    // The supply's PMBus STATUS_WORD (0x79, low byte first) at 0x1F on bus 1,
    // through its own handle with a forced select like the sensors; none
    // when the bus cannot be opened or the supply does not answer.
    [[nodiscard]] static std::optional<std::uint16_t> psu_status_word(const HwEnv& env);

    // The board's fan backend (brovand_hal/platform/amlogic_fan.hpp). Fails
    // only when a PWM duty file is missing.
    [[nodiscard]] static HalResult<std::unique_ptr<FanBackend>> open_fan_backend(const HwEnv& env);
};

// The profile tables, as detection returns them before the controller kind
// is set.
[[nodiscard]] AmlogicPlatform s19k_pro_profile();
[[nodiscard]] AmlogicPlatform s21_profile();

// Temperature of an LM75 reading (big-endian raw word): the 9-bit value in
// 0.5 °C steps.
[[nodiscard]] float lm75_celsius(std::uint16_t raw);

}  // namespace brovand_hal::platform::amlogic

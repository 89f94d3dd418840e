#pragma once
// Owner of the supply's PWR_CONTROL line on am2 boards (GPIO 907 unless a
// gate setting names another). Opening the gate exports the line when
// needed, records its direction and value, drives it to the asserted level
// (polarity from BROVA_AM2_PWR_CONTROL_ACTIVE_LOW / _ACTIVE_HIGH) and checks
// the level read back; restoring puts the recorded direction and value back
// and unexports a line the gate exported. Releasing an active gate restores
// it (a failure is logged).
//
// Nothing coordinates a gate with other code driving the same line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::psu_gpio_gate {

inline constexpr std::uint32_t PWR_CONTROL_GPIO = 907;
inline constexpr std::string_view PWR_CONTROL_LABEL = "PWR_CONTROL";
inline constexpr std::string_view ENV_ACTIVE_LOW = "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW";
inline constexpr std::string_view ENV_ACTIVE_HIGH = "BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH";

// The value, trimmed, is one of "1", "on", "ON", "yes", "YES", "true",
// "TRUE".
[[nodiscard]] bool env_flag(std::string_view name);

// Line number from an optional gate setting: blank/absent is the label
// PWR_CONTROL; "gpio:N", "label:NAME", all digits, or a label. A label equal
// to "pwr_control" in any case is 907; others are looked up in the device
// tree's gpio-line-names files. Gpio errors with the fixed texts.
[[nodiscard]] HalResult<std::uint32_t> resolve_gpio_spec(const brovand_common::fs::Root& root,
                                                         std::optional<std::string_view> spec);

// Sysfs line routines; errors are HalError::Gpio.
[[nodiscard]] HalResult<void> set_gpio_direction(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                                 std::string_view direction);
[[nodiscard]] HalResult<void> set_gpio_value(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                             std::uint8_t value);
// True when the value file's trimmed text is exactly "1".
[[nodiscard]] HalResult<bool> read_gpio_value(const brovand_common::fs::Root& root, std::uint32_t gpio);
[[nodiscard]] HalResult<std::string> read_sysfs_trimmed(const brovand_common::fs::Root& root,
                                                        std::string_view path);

class PwrControlGate {
public:
    // Resolves, checks the polarity (line 907 needs exactly one switch)
    // before touching the line, exports, records, asserts and reads back.
    // A failure after the line was touched puts the recorded state back and
    // unexports a line this open exported before the error is returned.
    [[nodiscard]] static HalResult<PwrControlGate> open(const HwEnv& env, std::optional<std::string_view> spec);

    PwrControlGate(PwrControlGate&& other) noexcept;
    PwrControlGate& operator=(PwrControlGate&& other) noexcept;
    PwrControlGate(const PwrControlGate&) = delete;
    PwrControlGate& operator=(const PwrControlGate&) = delete;
    // Restores an active gate; WARN "Failed to restore PWR_CONTROL on drop".
    ~PwrControlGate();

    // Puts the recorded direction/value back, unexports when exported_by_us.
    // A line found driven at the asserted level (left on by someone else) is
    // put back as an output at the other level: a stop never switches the
    // supply on. The gate stays active when a write fails. Idempotent once it
    // succeeded.
    [[nodiscard]] HalResult<void> restore();

    [[nodiscard]] std::uint32_t gpio() const { return m_gpio; }
    [[nodiscard]] bool active() const { return m_active; }
    [[nodiscard]] bool exported_by_us() const { return m_exported_by_us; }
    [[nodiscard]] const std::string& recorded_direction() const { return m_recorded_direction; }
    // 0/1, or none when the value could not be read at open.
    [[nodiscard]] std::optional<std::uint8_t> recorded_value() const { return m_recorded_value; }

private:
    PwrControlGate() = default;
    void release_on_drop();

    brovand_common::fs::Root m_root;
    std::string m_recorded_direction;
    std::uint32_t m_gpio = 0;
    bool m_exported_by_us = false;
    bool m_active = false;
    std::optional<std::uint8_t> m_recorded_value;
    // The level that switches the supply on.
    std::uint8_t m_asserted_value = 1;
};

}  // namespace brovand_hal::psu_gpio_gate

#pragma once
// Settings of the sensor that measures the supply voltage in off-grid
// operation: an INA226 monitor on I2C, a raw ADC value read from a sysfs file,
// or fixed readings for lab work. The same record is read from the
// configuration file and exchanged by the off-grid routes, both keyed by the
// tag "type"; the key names of each variant are defined here once so that
// every reader matches them alike.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brovand_hal::adc {

struct AdcBackendConfig {
    // INA226 current and voltage monitor on an I2C bus.
    struct Ina226 {
        std::uint8_t i2c_bus = 0;
        std::uint8_t i2c_addr = 0x40;
        std::uint16_t shunt_mohm = 10;
        float voltage_divider = 1.0F;
        friend bool operator==(const Ina226&, const Ina226&) = default;
    };
    // Raw ADC counts read from a file; `voltage_path` has no default.
    struct Sysfs {
        std::string voltage_path;
        float vref = 1.8F;
        std::uint8_t bits = 12;
        float voltage_divider = 1.0F;
        friend bool operator==(const Sysfs&, const Sysfs&) = default;
    };
    // Fixed readings; `voltage_v` has no default.
    struct Simulated {
        float voltage_v = 0.0F;
        float current_a = 0.0F;
        friend bool operator==(const Simulated&, const Simulated&) = default;
    };

    // The key that names the variant, and its values in variant order.
    static constexpr std::string_view TAG_KEY = "type";
    static constexpr std::array<std::string_view, 3> TAG_NAMES = {"ina226", "sysfs", "simulated"};

    // Key names of each variant, in declaration order (also the order of the
    // positional form).
    static constexpr std::array<std::string_view, 4> INA226_KEYS = {"i2c_bus", "i2c_addr", "shunt_mohm",
                                                                    "voltage_divider"};
    static constexpr std::array<std::string_view, 4> SYSFS_KEYS = {"voltage_path", "vref", "bits", "voltage_divider"};
    static constexpr std::array<std::string_view, 2> SIMULATED_KEYS = {"voltage_v", "current_a"};

    // Which key of a variant's table a key text names; `Skip` marks a key the
    // variant does not have (another variant's keys included), which readers
    // pass over together with its value.
    enum class Ina226Key : std::uint8_t { I2cBus, I2cAddr, ShuntMohm, VoltageDivider, Skip };
    enum class SysfsKey : std::uint8_t { VoltagePath, Vref, Bits, VoltageDivider, Skip };
    enum class SimulatedKey : std::uint8_t { VoltageV, CurrentA, Skip };

    // Exact, case-sensitive comparisons; they never fail.
    [[nodiscard]] static Ina226Key match_ina226_key(std::string_view key);
    [[nodiscard]] static SysfsKey match_sysfs_key(std::string_view key);
    [[nodiscard]] static SimulatedKey match_simulated_key(std::string_view key);

    // Each variant converts implicitly, so `AdcBackendConfig cfg = Sysfs{...}`.
    AdcBackendConfig(Ina226 v) : backend(std::move(v)) {}
    AdcBackendConfig(Sysfs v) : backend(std::move(v)) {}
    AdcBackendConfig(Simulated v) : backend(std::move(v)) {}

    std::variant<Ina226, Sysfs, Simulated> backend;

    friend bool operator==(const AdcBackendConfig&, const AdcBackendConfig&) = default;
};

}  // namespace brovand_hal::adc

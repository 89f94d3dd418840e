#pragma once
// TI INA226 current and voltage monitor on a kernel I2C bus, as an
// AdcBackend. The chip is identified by its manufacturer ID (0x5449) and
// configured once at open (16-sample averaging, 1.1 ms conversions,
// continuous; calibration from the shunt). Current is computed from the
// shunt voltage and the configured shunt, not read from the chip.
//
// A chip that is absent or answers another ID does not fail the open: every
// read then fails with "INA226 not configured" on the configured bus and
// address.
//
// On the bus the I2C service owns (bus 0) the chip is reached through the
// service instead of a handle of its own, so its register reads never
// interleave with the voltage controllers' frames.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand_hal/adc.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>

#include <optional>

namespace brovand_hal::ina226 {

inline constexpr std::uint8_t REG_CONFIG = 0x00;
inline constexpr std::uint8_t REG_SHUNT_VOLTAGE = 0x01;
inline constexpr std::uint8_t REG_BUS_VOLTAGE = 0x02;
inline constexpr std::uint8_t REG_CALIBRATION = 0x05;
inline constexpr std::uint8_t REG_MANUFACTURER_ID = 0xFE;
inline constexpr std::uint16_t TI_MANUFACTURER_ID = 0x5449;
inline constexpr std::uint16_t CONFIG_VALUE = 0x4527;
inline constexpr float FULL_SCALE_A = 50.0F;
inline constexpr float CURRENT_LSB_A = 50.0F / 32768.0F;

// 0.00512 / (current_lsb * shunt_ohm), truncated and limited to 0..=65535.
[[nodiscard]] std::uint16_t calibration_for(std::uint16_t shunt_mohm);

class Ina226Backend final : public adc::AdcBackend {
public:
    // Opens the bus, identifies and configures the chip.
    [[nodiscard]] static HalResult<std::unique_ptr<Ina226Backend>> open(const HwEnv& env,
                                                                        const adc::AdcBackendConfig::Ina226& config);
    // The same over the I2C service: every register read is one
    // transaction (pointer write, 1 ms, two-byte read), every register
    // write one write request. Fails only when a configuration write fails.
    [[nodiscard]] static HalResult<std::unique_ptr<Ina226Backend>> open_via_service(
        const HwEnv& env, i2c::I2cServiceHandle service, const adc::AdcBackendConfig::Ina226& config);

    [[nodiscard]] HalResult<adc::AdcReading> read() override;
    [[nodiscard]] std::string_view name() const override { return "INA226"; }
    [[nodiscard]] bool has_current() const override { return m_configured; }

    // Select, write the register number, 500 us, read two bytes (MSB first).
    [[nodiscard]] HalResult<std::uint16_t> read_register(std::uint8_t reg);

    [[nodiscard]] bool configured() const { return m_configured; }

private:
    Ina226Backend(HwEnv env, std::optional<i2c::I2cBus> bus, std::optional<i2c::I2cServiceHandle> service,
                  const adc::AdcBackendConfig::Ina226& config);
    [[nodiscard]] HalResult<void> write_register(std::uint8_t reg, std::uint16_t value);
    // Identifies the chip and, when it is one, configures it.
    [[nodiscard]] HalResult<void> identify_and_configure();

    HwEnv m_env;
    // Exactly one of the two.
    std::optional<i2c::I2cBus> m_bus;
    std::optional<i2c::I2cServiceHandle> m_service;
    std::uint8_t m_bus_number;
    std::uint8_t m_addr;
    std::uint16_t m_shunt_mohm;
    float m_shunt_ohm;
    float m_voltage_divider;
    bool m_configured = false;
};

}  // namespace brovand_hal::ina226

/*
 * Measures supply voltage, current and power with an INA226 monitor on I2C, either over a bus the
 * backend owns or through a service handle. The two factories give the backend exactly one of
 * these transports, then check the chip's ID and write its configuration before handing it out. A
 * chip that does not answer does not fail the open: the backend comes back unconfigured and read()
 * reports the error on each call. Register traffic goes through read_register and write_register,
 * which hide the transport from the rest of the class.
 */
#include <brovand_hal/ina226.hpp>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <brovand_common/hex.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::ina226 {

using brovand_common::hex2;
namespace {
constexpr std::string_view TARGET = "brovand_hal::ina226";
constexpr std::string_view ADC_TARGET = "brovand_hal::adc";
constexpr auto REGISTER_PAUSE = std::chrono::microseconds(500);
// The service pauses in whole milliseconds.
constexpr std::uint64_t SERVICE_REGISTER_PAUSE_MS = 1;
}  // namespace

// The shunt is converted to ohms first, so 2 mΩ enters the formula as 0.002. The result grows as
// the shunt shrinks: halving the shunt doubles it, which is why the conversion to the 16-bit
// register saturates.
std::uint16_t calibration_for(std::uint16_t shunt_mohm) {
    const float shunt_ohm = static_cast<float>(shunt_mohm) / 1000.0F;
    const float cal = 0.00512F / (CURRENT_LSB_A * shunt_ohm);
    return brovand_common::num::saturating_cast<std::uint16_t>(cal);
}

Ina226Backend::Ina226Backend(HwEnv env, std::optional<i2c::I2cBus> bus, std::optional<i2c::I2cServiceHandle> service,
                             const adc::AdcBackendConfig::Ina226& config)
    : m_env(std::move(env)),
      m_bus(std::move(bus)),
      m_service(std::move(service)),
      m_bus_number(config.i2c_bus),
      m_addr(config.i2c_addr),
      m_shunt_mohm(config.shunt_mohm),
      m_shunt_ohm(static_cast<float>(config.shunt_mohm) / 1000.0F),
      m_voltage_divider(config.voltage_divider) {}

HalResult<std::unique_ptr<Ina226Backend>> Ina226Backend::open(const HwEnv& env,
                                                              const adc::AdcBackendConfig::Ina226& config) {
    auto bus = i2c::I2cBus::open(env, config.i2c_bus);
    if (!bus) return std::unexpected(std::move(bus.error()));
    std::unique_ptr<Ina226Backend> backend(new Ina226Backend(env, std::move(*bus), std::nullopt, config));
    // A failed configuration write fails the open; the bus closes with the
    // backend.
    if (auto ready = backend->identify_and_configure(); !ready) return std::unexpected(std::move(ready.error()));
    return backend;
}

HalResult<std::unique_ptr<Ina226Backend>> Ina226Backend::open_via_service(const HwEnv& env,
                                                                          i2c::I2cServiceHandle service,
                                                                          const adc::AdcBackendConfig::Ina226& config) {
    std::unique_ptr<Ina226Backend> backend(new Ina226Backend(env, std::nullopt, std::move(service), config));
    if (auto ready = backend->identify_and_configure(); !ready) return std::unexpected(std::move(ready.error()));
    return backend;
}

// Success here means "no write failed", not "the chip is ready". A missing chip returns success
// with m_configured still false, and read() turns that flag into an error later.
HalResult<void> Ina226Backend::identify_and_configure() {
    const auto id = read_register(REG_MANUFACTURER_ID);
    // A failed read and a foreign ID are treated alike. The test of id must come first, since *id
    // is only valid when the read succeeded.
    if (!id || *id != TI_MANUFACTURER_ID) {
        BROVAND_WARN(ADC_TARGET, "INA226 not found — voltage readings will be unavailable",
                     blog::display("addr", hex2(m_addr)), blog::display("bus", m_bus_number));
        return {};
    }
    BROVAND_INFO(TARGET, "INA226 detected (TI manufacturer ID 0x5449)", blog::display("addr", hex2(m_addr)));
    if (auto configured = write_register(REG_CONFIG, CONFIG_VALUE); !configured) return configured;
    const std::uint16_t cal = calibration_for(m_shunt_mohm);
    // read() works out the current from the shunt voltage itself, so its results do not depend on
    // this value.
    if (auto calibrated = write_register(REG_CALIBRATION, cal); !calibrated) return calibrated;
    BROVAND_INFO(TARGET, "INA226 configured", blog::display("addr", hex2(m_addr)),
                 blog::field("shunt_mohm", m_shunt_mohm), blog::field("cal", cal),
                 blog::field("current_lsb_ua", CURRENT_LSB_A * 1000000.0F));
    // Set only after both writes have succeeded, so read() never scales values from a
    // half-configured chip.
    m_configured = true;
    return {};
}

HalResult<void> Ina226Backend::write_register(std::uint8_t reg, std::uint16_t value) {
    // Register number first, then the value with its high byte leading: 0x1234 goes out as reg,
    // 0x12, 0x34.
    const std::array<std::uint8_t, 3> bytes = {reg, static_cast<std::uint8_t>(value >> 8),
                                               static_cast<std::uint8_t>(value & 0xFF)};
    if (m_service) {
        if (auto written = m_service->write(m_addr, bytes); !written) return written;
    } else {
        // The address is selected before each direct transfer, so it does not matter which device
        // this bus handle talked to before.
        if (auto selected = m_bus->set_slave_address(m_addr); !selected) return selected;
        if (auto written = m_bus->write(bytes); !written) return std::unexpected(std::move(written.error()));
    }
    m_env.clock->sleep(REGISTER_PAUSE);
    return {};
}

HalResult<std::uint16_t> Ina226Backend::read_register(std::uint8_t reg) {
    std::array<std::uint8_t, 2> value{};
    if (m_service) {
        // Pointer and read in one transaction: nothing else reaches the
        // chip between them.
        std::vector<i2c::I2cStep> steps;
        steps.emplace_back(i2c::I2cStep::Write{{reg}});
        // The 500 µs used on the direct path cannot be expressed in this unit, so it is rounded up
        // to 1 ms.
        steps.emplace_back(i2c::I2cStep::DelayMs{SERVICE_REGISTER_PAUSE_MS});
        steps.emplace_back(i2c::I2cStep::Read{2});
        auto frames = m_service->transaction(m_addr, std::move(steps));
        if (!frames) return std::unexpected(std::move(frames.error()));
        // The script holds a single Read step of two bytes, so one frame of length two is the only
        // valid reply. Checking this first keeps the indexing below in range.
        if (frames->size() != 1 || frames->front().size() != 2)
            return std::unexpected(HalError::i2c(m_bus_number, m_addr, "INA226 register read: short reply"));
        value = {frames->front()[0], frames->front()[1]};
    } else {
        if (auto selected = m_bus->set_slave_address(m_addr); !selected)
            return std::unexpected(std::move(selected.error()));
        const std::array<std::uint8_t, 1> pointer = {reg};
        if (auto written = m_bus->write(pointer); !written) return std::unexpected(std::move(written.error()));
        m_env.clock->sleep(REGISTER_PAUSE);
        if (auto got = m_bus->read(value); !got) return std::unexpected(std::move(got.error()));
    }
    // The chip sends the high byte first: 0x12, 0x34 becomes 0x1234.
    return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

HalResult<adc::AdcReading> Ina226Backend::read() {
    if (!m_configured) {
        return std::unexpected(
            HalError::i2c(m_bus_number, m_addr, "INA226 not configured — sensor not detected on I2C bus"));
    }
    const auto bus_raw = read_register(REG_BUS_VOLTAGE);
    if (!bus_raw) return std::unexpected(bus_raw.error());
    const auto shunt_raw = read_register(REG_SHUNT_VOLTAGE);
    if (!shunt_raw) return std::unexpected(shunt_raw.error());
    // One count is 1.25 mV, so a raw value of 9600 is 12.0 V at the chip's pin, before the divider
    // is applied.
    const float bus_v = static_cast<float>(*bus_raw) * 0.00125F;
    // The shunt register is signed, so it must pass through int16_t: 0xFFFF is -1, not 65535. One
    // count is 0.0025 mV, so 4000 counts are 10 mV, or 0.01 V, and across 0.002 Ω that makes 5 A.
    const float current = static_cast<float>(static_cast<std::int16_t>(*shunt_raw)) * 0.0025F / 1000.0F / m_shunt_ohm;
    // The sign is dropped, so a shunt wired the other way round gives the same reading. The
    // divider scales voltage and power but not current: 12 V, 5 A and a divider of 1 give 60 W.
    return adc::AdcReading{bus_v * m_voltage_divider, std::fabs(current),
                           m_voltage_divider * std::fabs(bus_v * current)};
}

}  // namespace brovand_hal::ina226

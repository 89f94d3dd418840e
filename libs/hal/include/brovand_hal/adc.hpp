#pragma once
// Power sensors and the SoC temperature.
//
// AdcBackend is the one interface of the DC sensors the off-grid controller
// and the power-calibration probe read: an INA226 on a kernel I2C bus, a raw
// ADC count in a sysfs file, or fixed lab values. open_adc_backend builds
// the one a configuration names.
//
// The SoC temperature is the Zynq's XADC die temperature through IIO
// ("/sys/bus/iio/devices/iio:device0").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/adc_config.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::adc {

struct AdcReading {
    float volts = 0.0F;
    // Never negative; 0 where the backend measures no current.
    float amps = 0.0F;
    float watts = 0.0F;
    friend bool operator==(const AdcReading&, const AdcReading&) = default;
};

class AdcBackend {
public:
    virtual ~AdcBackend() = default;
    [[nodiscard]] virtual HalResult<AdcReading> read() = 0;
    // "INA226", "Sysfs ADC" or "Simulated".
    [[nodiscard]] virtual std::string_view name() const = 0;
    // Whether amps and watts carry a measurement.
    [[nodiscard]] virtual bool has_current() const = 0;
};

// Largest sysfs ADC file read; a longer one is refused.
inline constexpr std::size_t SYSFS_ADC_MAX_BYTES = 4096;

// Raw counts from a file, scaled by vref * divider / 2^min(bits, 24).
class SysfsAdcBackend final : public AdcBackend {
public:
    SysfsAdcBackend(brovand_common::fs::Root root, const AdcBackendConfig::Sysfs& config);
    // The file is read whole (a regular file of at most 4096 bytes). An
    // unreadable or non-regular file is DeviceOpen with its path; text that
    // is not an unsigned 32-bit count is Other naming the path.
    [[nodiscard]] HalResult<AdcReading> read() override;
    [[nodiscard]] std::string_view name() const override { return "Sysfs ADC"; }
    [[nodiscard]] bool has_current() const override { return false; }
    [[nodiscard]] float scale() const { return m_scale; }

private:
    brovand_common::fs::Root m_root;
    std::string m_path;
    float m_scale;
};

class SimulatedAdcBackend final : public AdcBackend {
public:
    explicit SimulatedAdcBackend(const AdcBackendConfig::Simulated& config);
    [[nodiscard]] HalResult<AdcReading> read() override;
    [[nodiscard]] std::string_view name() const override { return "Simulated"; }
    [[nodiscard]] bool has_current() const override { return m_current_a > 0.0F; }

private:
    float m_voltage_v;
    float m_current_a;
};

// Only the INA226 variant touches hardware while opening (and fails only
// when its bus cannot be opened or a configuration write fails).
[[nodiscard]] HalResult<std::unique_ptr<AdcBackend>> open_adc_backend(const HwEnv& env,
                                                                      const AdcBackendConfig& config);

inline constexpr std::string_view IIO_DEVICE_DIR = "/sys/bus/iio/devices/iio:device0";

// "/sys/bus/iio/devices/iio:device0/<name>" as a finite float; Xadc errors.
[[nodiscard]] HalResult<float> read_iio_attribute(const brovand_common::fs::Root& root, std::string_view name);
// (raw + offset) * scale / 1000 in degrees Celsius.
[[nodiscard]] HalResult<float> read_soc_temperature_c(const brovand_common::fs::Root& root);

}  // namespace brovand_hal::adc

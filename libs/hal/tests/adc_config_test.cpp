#include <brovand_hal/adc_config.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <variant>

namespace brovand_hal::adc {
namespace {

using A = AdcBackendConfig;

TEST(AdcConfig, KeyMatchersNameTheirVariantsKeysOnly) {
    struct Case {
        std::string_view key;
        A::Ina226Key ina226;
        A::SysfsKey sysfs;
        A::SimulatedKey simulated;
    };
    const Case cases[] = {
        {"i2c_bus", A::Ina226Key::I2cBus, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"i2c_addr", A::Ina226Key::I2cAddr, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"shunt_mohm", A::Ina226Key::ShuntMohm, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"voltage_divider", A::Ina226Key::VoltageDivider, A::SysfsKey::VoltageDivider, A::SimulatedKey::Skip},
        {"voltage_path", A::Ina226Key::Skip, A::SysfsKey::VoltagePath, A::SimulatedKey::Skip},
        {"vref", A::Ina226Key::Skip, A::SysfsKey::Vref, A::SimulatedKey::Skip},
        {"bits", A::Ina226Key::Skip, A::SysfsKey::Bits, A::SimulatedKey::Skip},
        {"voltage_v", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::VoltageV},
        {"current_a", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::CurrentA},
        // Exact bytes only: no case folding, trimming, prefix or hyphen matching.
        {"type", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"I2C_BUS", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"i2c-bus", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"vref ", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"bit", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {"", A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
        {std::string_view("bits\0", 5), A::Ina226Key::Skip, A::SysfsKey::Skip, A::SimulatedKey::Skip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(A::match_ina226_key(c.key), c.ina226);
        EXPECT_EQ(A::match_sysfs_key(c.key), c.sysfs);
        EXPECT_EQ(A::match_simulated_key(c.key), c.simulated);
    }
}

TEST(AdcConfig, ComparesVariantAndSettings) {
    const A sysfs = A::Sysfs{"/sys/bus/iio/in_voltage0_raw"};
    EXPECT_TRUE(std::holds_alternative<A::Sysfs>(sysfs.backend));
    EXPECT_EQ(sysfs, A(A::Sysfs{"/sys/bus/iio/in_voltage0_raw"}));
    EXPECT_NE(sysfs, A(A::Sysfs{"/other"}));
    // Same settings under another variant differ.
    EXPECT_NE(A(A::Ina226{}), A(A::Simulated{}));
}

}  // namespace
}  // namespace brovand_hal::adc

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/ina226.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/ina226_model.hpp>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using brovand_hal::adc::AdcBackendConfig;
using brovand_hal::adc::AdcReading;
using brovand_hal::adc::open_adc_backend;
using namespace brovand_hal::sim;

struct Ina226Board {
    TempRoot temp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<SimI2cBus> bus = std::make_shared<SimI2cBus>(clock);
    std::shared_ptr<SimI2cAdapter> adapter = std::make_shared<SimI2cAdapter>(clock);
    std::shared_ptr<Ina226Model> chip = std::make_shared<Ina226Model>();

    explicit Ina226Board(std::uint8_t bus_number = 2, std::uint8_t addr = 0x41) {
        bus->attach(addr, chip);
        adapter->add_bus(bus_number, bus);
    }
    [[nodiscard]] HwEnv env() const {
        HwEnv e;
        e.root = temp.root();
        e.clock = clock;
        e.i2c = adapter;
        return e;
    }
};

AdcBackendConfig ina(std::uint16_t shunt_mohm, std::uint8_t bus = 2, std::uint8_t addr = 0x41) {
    return AdcBackendConfig::Ina226{bus, addr, shunt_mohm, 1.0F};
}

TEST(Ina226CalibrationTest, TruncatesAndLimits) {
    struct Case {
        std::uint16_t shunt_mohm;
        std::uint16_t cal;
    };
    for (const auto& c : {Case{2, 1677}, Case{1, 3355}, Case{1000, 3}, Case{65535, 0}, Case{0, 65535}}) {
        SCOPED_TRACE(c.shunt_mohm);
        EXPECT_EQ(brovand_hal::ina226::calibration_for(c.shunt_mohm), c.cal);
    }
}

TEST(SimPowerSensorTest, Ina226IsIdentifiedConfiguredAndRead) {
    Ina226Board board;
    CaptureSubscriber logs;
    auto backend = open_adc_backend(board.env(), ina(2));
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
    EXPECT_EQ((*backend)->name(), "INA226");
    EXPECT_TRUE((*backend)->has_current());
    EXPECT_EQ(board.chip->register_writes(),
              (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x00, 0x4527}, {0x05, 0x068D}}));
    const auto configured = logs.with_message("INA226 configured");
    ASSERT_EQ(configured.size(), 1U);
    EXPECT_EQ(configured[0].field("addr"), "0x41");
    EXPECT_EQ(configured[0].field("cal"), "1677");

    board.chip->set_register(0x02, 0x2EE0);  // 12000 * 1.25 mV
    board.chip->set_register(0x01, 0xFC18);  // -1000 * 2.5 uV
    auto reading = (*backend)->read();
    ASSERT_TRUE(reading.has_value());
    EXPECT_FLOAT_EQ(reading->volts, 15.0F);
    EXPECT_FLOAT_EQ(reading->amps, 1.25F);
    EXPECT_FLOAT_EQ(reading->watts, 18.75F);
    // Each register read: pointer write, 500 us, two-byte read.
    EXPECT_EQ(board.bus->writes_to(0x41).back(), std::vector<std::uint8_t>{0x01});
}

// "INA226 not configured" used to name bus 0, address 0x40 whatever the
// configuration said, sending the operator to the wrong device.
TEST(SimPowerSensorTest, MissingIna226OpensButEveryReadNamesTheConfiguredDevice) {
    for (const bool answers_other_id : {true, false}) {
        SCOPED_TRACE(answers_other_id);
        Ina226Board board;
        if (answers_other_id) {
            board.chip->set_register(0xFE, 0x1234);
        } else {
            board.bus->nack_address(0x41, true);
        }
        CaptureSubscriber logs;
        auto backend = open_adc_backend(board.env(), ina(2));
        ASSERT_TRUE(backend.has_value());
        EXPECT_FALSE((*backend)->has_current());
        EXPECT_TRUE(board.chip->register_writes().empty());
        const auto warned = logs.with_message("INA226 not found — voltage readings will be unavailable");
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_EQ(warned[0].field("bus"), "2");
        EXPECT_EQ(warned[0].field("addr"), "0x41");
        auto reading = (*backend)->read();
        ASSERT_FALSE(reading.has_value());
        EXPECT_EQ(reading.error(), HalError::i2c(2, 0x41, "INA226 not configured — sensor not detected on I2C bus"));
    }
}

TEST(SimPowerSensorTest, Ina226OpenFailures) {
    {
        Ina226Board board;
        auto absent_bus = open_adc_backend(board.env(), ina(2, 7));
        ASSERT_FALSE(absent_bus.has_value());
        EXPECT_EQ(absent_bus.error().kind(), HalError::Kind::DeviceOpen);
    }
    {
        // The ID read goes through; the configuration write is refused.
        Ina226Board board;
        board.bus->nack_transfer(3);
        auto refused = open_adc_backend(board.env(), ina(2));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), HalError::Kind::I2c);
    }
}

// On bus 0 the I2C service owns the bus: the INA226 is reached through it
// (one transaction per register read), and nothing else opens the bus.
TEST(SimPowerSensorTest, Ina226ThroughTheI2cServiceReadsAsOnItsOwnBus) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        Ina226Board board(0, 0x40);
        if (!present) board.bus->nack_address(0x40, true);
        auto service = brovand_hal::i2c::spawn_i2c_service(board.env(), false, {});
        ASSERT_TRUE(service.has_value());
        const auto config = std::get<AdcBackendConfig::Ina226>(ina(2, 0, 0x40).backend);
        auto backend = brovand_hal::ina226::Ina226Backend::open_via_service(board.env(), *service, config);
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ((*backend)->has_current(), present);
        board.chip->set_register(0x02, 0x2EE0);
        board.chip->set_register(0x01, 0xFC18);
        auto reading = (*backend)->read();
        if (present) {
            EXPECT_EQ(board.chip->register_writes(),
                      (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x00, 0x4527}, {0x05, 0x068D}}));
            ASSERT_TRUE(reading.has_value()) << reading.error().to_string();
            EXPECT_FLOAT_EQ(reading->volts, 15.0F);
            EXPECT_FLOAT_EQ(reading->amps, 1.25F);
            EXPECT_FLOAT_EQ(reading->watts, 18.75F);
        } else {
            ASSERT_FALSE(reading.has_value());
            EXPECT_EQ(reading.error(), HalError::i2c(0, 0x40, "INA226 not configured — sensor not detected on I2C bus"));
        }
        EXPECT_EQ(board.adapter->opens(), 1);
    }
}

TEST(SimPowerSensorTest, SysfsAdcScalesTheCount) {
    TempRoot temp;
    HwEnv env;
    env.root = temp.root();
    temp.write("/sys/bus/iio/devices/iio:device1/in_voltage0_raw", "2048\n");
    struct Case {
        std::uint8_t bits;
        float volts;
    };
    for (const auto& c : {Case{12, 9.0F}, Case{30, 2048.0F * 18.0F / 16777216.0F}}) {
        SCOPED_TRACE(int(c.bits));
        auto backend = open_adc_backend(
            env, AdcBackendConfig::Sysfs{"/sys/bus/iio/devices/iio:device1/in_voltage0_raw", 1.8F, c.bits, 10.0F});
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ((*backend)->name(), "Sysfs ADC");
        EXPECT_FALSE((*backend)->has_current());
        auto reading = (*backend)->read();
        ASSERT_TRUE(reading.has_value());
        EXPECT_FLOAT_EQ(reading->volts, c.volts);
        EXPECT_EQ(reading->amps, 0.0F);
        EXPECT_EQ(reading->watts, 0.0F);
    }
}

// Unparsable text used to read as 0 V, which the off-grid controller takes
// for a dead battery. Now it is a sensor fault naming the path, never the
// content; and only small regular files are read.
TEST(SimPowerSensorTest, SysfsAdcRefusesWhatIsNotACount) {
    TempRoot temp;
    HwEnv env;
    env.root = temp.root();
    const std::string path = "/tmp/adc";
    const auto open = [&env, &path] {
        auto backend = open_adc_backend(env, AdcBackendConfig::Sysfs{path, 1.8F, 12, 1.0F});
        EXPECT_TRUE(backend.has_value());
        return std::move(*backend);
    };
    for (const std::string text : {"abc", "", "-1", "4294967296", "secret-token"}) {
        SCOPED_TRACE(text);
        temp.write(path, text);
        auto reading = open()->read();
        ASSERT_FALSE(reading.has_value());
        EXPECT_EQ(reading.error(), HalError::other("sysfs ADC value in /tmp/adc is not an unsigned 32-bit count"));
    }

    temp.write(path, std::string(5000, '1'));
    auto large = open()->read();
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), HalError::other("sysfs ADC file /tmp/adc is larger than 4096 bytes"));

    temp.mkdir("/tmp/dir");
    auto dir = open_adc_backend(env, AdcBackendConfig::Sysfs{"/tmp/dir", 1.8F, 12, 1.0F});
    ASSERT_TRUE(dir.has_value());
    auto not_regular = (*dir)->read();
    ASSERT_FALSE(not_regular.has_value());
    EXPECT_EQ(not_regular.error(), HalError::other("sysfs ADC path /tmp/dir is not a regular file"));

    ::mkfifo(temp.path("/tmp/fifo").c_str(), 0600);
    auto fifo = open_adc_backend(env, AdcBackendConfig::Sysfs{"/tmp/fifo", 1.8F, 12, 1.0F});
    ASSERT_TRUE(fifo.has_value());
    auto fifo_read = (*fifo)->read();
    ASSERT_FALSE(fifo_read.has_value());
    EXPECT_EQ(fifo_read.error(), HalError::other("sysfs ADC path /tmp/fifo is not a regular file"));

    auto missing = open_adc_backend(env, AdcBackendConfig::Sysfs{"/tmp/missing", 1.8F, 12, 1.0F});
    ASSERT_TRUE(missing.has_value());
    auto missing_read = (*missing)->read();
    ASSERT_FALSE(missing_read.has_value());
    EXPECT_EQ(missing_read.error().to_string(),
              "failed to open device /tmp/missing: No such file or directory (os error 2)");
}

TEST(PowerSensorTest, SimulatedSource) {
    HwEnv env;
    auto idle = open_adc_backend(env, AdcBackendConfig::Simulated{48.0F, 0.0F});
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ((*idle)->name(), "Simulated");
    EXPECT_FALSE((*idle)->has_current());
    EXPECT_EQ((*idle)->read().value(), (AdcReading{48.0F, 0.0F, 0.0F}));
    auto loaded = open_adc_backend(env, AdcBackendConfig::Simulated{48.0F, 2.5F});
    EXPECT_TRUE((*loaded)->has_current());
    EXPECT_EQ((*loaded)->read().value(), (AdcReading{48.0F, 2.5F, 120.0F}));
}

TEST(SocTemperatureTest, ReadsTheXadcThroughIio) {
    TempRoot temp;
    const auto put = [&temp](const char* name, const char* value) {
        temp.write(std::string("/sys/bus/iio/devices/iio:device0/") + name, value);
    };
    put("in_temp0_raw", "2500\n");
    put("in_temp0_offset", "-2219\n");
    put("in_temp0_scale", "123.040771\n");
    auto celsius = brovand_hal::adc::read_soc_temperature_c(temp.root());
    ASSERT_TRUE(celsius.has_value());
    EXPECT_NEAR(*celsius, 34.574, 0.001);

    put("in_temp0_raw", "warm");
    auto bad = brovand_hal::adc::read_soc_temperature_c(temp.root());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), HalError::xadc("failed to parse in_temp0_raw ('warm'): invalid float literal"));

    put("in_temp0_raw", "inf");
    auto infinite = brovand_hal::adc::read_soc_temperature_c(temp.root());
    ASSERT_FALSE(infinite.has_value());
    EXPECT_EQ(infinite.error(), HalError::xadc("in_temp0_raw produced non-finite value (inf)"));

    put("in_temp0_raw", "1e38");
    put("in_temp0_scale", "1e38");
    auto overflow = brovand_hal::adc::read_soc_temperature_c(temp.root());
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), HalError::xadc("in_temp0_celsius produced non-finite value (inf)"));

    TempRoot empty;
    auto missing = brovand_hal::adc::read_soc_temperature_c(empty.root());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              HalError::xadc("failed to read in_temp0_raw: No such file or directory (os error 2)"));
}

}  // namespace

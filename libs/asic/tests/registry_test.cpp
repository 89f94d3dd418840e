#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_asic/error.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

namespace {

using brovand_asic::AsicError;
using brovand_asic::drivers::build_driver_registry;
using brovand_asic::drivers::classify_chip_id_conflict;
using brovand_asic::drivers::DriverRegistry;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

TEST(AsicErrorText, DisplayAndDebugForms) {
    struct Case {
        AsicError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {AsicError::hal(brovand_hal::HalError::platform("no board")), "HAL error: platform error: no board",
         nullptr},
        {AsicError::unknown_chip(0x1373), "unknown chip ID: 0x1373", "UnknownChip { chip_id: 4979 }"},
        {AsicError::unknown_chip(0x00AB), "unknown chip ID: 0x00AB", nullptr},
        {AsicError::no_chips_detected(7), "no chips detected on chain 7", "NoChipsDetected { chain_id: 7 }"},
        {AsicError::pic(0x20, "I2C write failed: nack"), "PIC error on addr 0x20: I2C write failed: nack",
         "Pic { addr: 32, detail: \"I2C write failed: nack\" }"},
        {AsicError::crc_mismatch(2, 0x3, 0x1F), "CRC error on chain 2: expected 0x03, got 0x1F",
         "CrcMismatch { chain_id: 2, expected: 3, actual: 31 }"},
        {AsicError::fifo_timeout(1, "BM1362 PLL0 readback timed out for chip 0x02"),
         "FIFO timeout on chain 1: BM1362 PLL0 readback timed out for chip 0x02", nullptr},
        {AsicError::init_failed(3, "no \"ack\""), "chip init failed on chain 3: no \"ack\"",
         "InitFailed { chain_id: 3, detail: \"no \\\"ack\\\"\" }"},
        {AsicError::invalid_parameter("no midstates provided"), "invalid parameter: no midstates provided",
         "InvalidParameter(\"no midstates provided\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        if (c.debug != nullptr) {
            EXPECT_EQ(c.error.debug(), c.debug);
        }
    }
    const AsicError hal = AsicError::hal(brovand_hal::HalError::platform("x"));
    ASSERT_NE(hal.hal_error(), nullptr);
    EXPECT_EQ(*hal.hal_error(), brovand_hal::HalError::platform("x"));
    EXPECT_TRUE(hal.debug().starts_with("Hal(")) << hal.debug();
}

TEST(DriverRegistry, ProductionDriversUnderTheirIds) {
    const DriverRegistry r = DriverRegistry::with_production_drivers();
    EXPECT_EQ(r.size(), 7u);
    for (std::uint16_t id : {0x1387, 0x1397, 0x1398, 0x1362, 0x1366, 0x1368, 0x1370}) {
        const auto driver = r.get(id);
        ASSERT_NE(driver, nullptr) << std::hex << id;
        EXPECT_EQ(driver->chip_id(), id);
    }
    EXPECT_EQ(r.get(0x1373), nullptr);
    EXPECT_EQ(r.get(0), nullptr);
}

struct ScaffoldCase {
    std::optional<std::string> allow;
    std::optional<std::string> confirm;
    bool registered;
    bool warned;
};

EnvOverride env_or_unset(std::string_view name, const std::optional<std::string>& value) {
    return value ? EnvOverride(std::string(name), *value) : EnvOverride::unset(std::string(name));
}

TEST(DriverRegistry, ScaffoldsOnlyBehindBothExactSwitches) {
    const ScaffoldCase cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {"1", "1", true, false},
        {"1", "true", false, true},
        {"1", std::nullopt, false, true},
        {std::nullopt, "1", false, false},
        {"true", "1", false, false},
        {" 1", "1", false, false},
        {"01", "1", false, false},
        {"1", "1 ", false, true},
        {std::string("\xFF", 1), "1", false, false},
    };
    for (const ScaffoldCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.allow.value_or("<unset>") << " / " << c.confirm.value_or("<unset>"));
        const EnvOverride a = env_or_unset(brovand_asic::drivers::ALLOW_SCAFFOLD_ENV, c.allow);
        const EnvOverride b = env_or_unset(brovand_asic::drivers::CONFIRM_SCAFFOLD_ENV, c.confirm);
        CaptureSubscriber logs;
        const DriverRegistry r = build_driver_registry();
        EXPECT_EQ(r.size(), c.registered ? 11u : 7u);
        for (std::uint16_t id : {0x1373, 0x1372, 0x1489, 0x1391}) {
            EXPECT_EQ(r.get(id) != nullptr, c.registered) << std::hex << id;
        }
        const auto events = logs.events();
        std::size_t warns = 0;
        for (const auto& e : events) {
            if (e.level == brovand_common::log::Level::Warn && e.target == "brovand_asic::drivers") {
                ++warns;
                EXPECT_NE(e.message.find("BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS"), std::string::npos);
                EXPECT_NE(e.message.find("BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS=1"), std::string::npos);
            }
        }
        EXPECT_EQ(warns, c.warned ? 1u : 0u);
        if (c.registered) {
            EXPECT_EQ(r.get(0x1372), r.get(0x1373));
            EXPECT_EQ(r.get(0x1372)->chip_id(), 0x1373);
            EXPECT_EQ(r.get(0x1489)->name(), "BM1489");
            EXPECT_EQ(r.get(0x1391)->name(), "BM1391");
            EXPECT_EQ(brovand_asic::drivers::chip_spec_for(0x1391), nullptr);
        }
    }
}

TEST(DriverRegistry, ChipIdConflictCodes) {
    struct Case {
        std::uint16_t configured, detected;
        bool soft;
        std::uint8_t code;
    };
    const Case cases[] = {
        {0x1362, 0x1398, false, 1}, {0x1362, 0x1398, true, 2}, {0x1362, 0x1362, false, 0},
        {0x1362, 0x1362, true, 0},  {0, 0x1398, false, 0},      {0x1398, 0, true, 0},
        {0x1373, 0x1398, false, 0}, {0x1398, 0x1489, true, 0},  {0x1387, 0x1370, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.configured << " " << c.detected << " " << c.soft);
        EXPECT_EQ(classify_chip_id_conflict(c.configured, c.detected, c.soft), c.code);
    }
}

}  // namespace

#include <brovand_hal/platform/amlogic.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand_hal::platform::amlogic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using subtype::VoltageControllerKind;
using namespace std::chrono_literals;

constexpr std::string_view VALUE_437 = "/sys/class/gpio/gpio437/value";

// A simulated Amlogic board: sysfs with GPIO export, I2C buses 0 and 1, the
// fake hardware clock.
class SimAmlogicBoard : public ::testing::Test {
protected:
    SimAmlogicBoard() {
        adapter->add_bus(0, bus0);
        adapter->add_bus(1, bus1);
        env.root = sysfs->root();
        env.clock = clock;
        env.i2c = adapter;
    }

    [[nodiscard]] std::vector<HwClock::Duration> sleeps() const { return clock->sleeps(); }

    CaptureSubscriber capture;
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    std::shared_ptr<sim::SimI2cBus> bus0 = std::make_shared<sim::SimI2cBus>(clock);
    std::shared_ptr<sim::SimI2cBus> bus1 = std::make_shared<sim::SimI2cBus>(clock);
    std::shared_ptr<sim::SimI2cAdapter> adapter = std::make_shared<sim::SimI2cAdapter>(clock);
    HwEnv env;
};

// ---- detection -----------------------------------------------------------

struct DetectCase {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    // Profile name, or the refusal's display text.
    std::variant<std::string_view, std::string> expected;
};

TEST_F(SimAmlogicBoard, DetectionTable) {
    const std::string_view S19K = S19K_PRO_NAME;
    const std::string_view S21 = S21_NAME;
    using Files = std::vector<std::pair<std::string_view, std::string_view>>;
    const Files tty = {{"/dev/ttyS1", ""}};
    auto with = [&tty](Files more) {
        Files all = tty;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<DetectCase> cases = {
        {"no serial port", {{"/etc/brovaos-platform", "am3-aml-s21"}},
         std::string("platform error: Amlogic: no ttyS1/ttyS2/ttyS4 device found")},
        {"ttyS4 alone is enough", {{"/dev/ttyS4", ""}, {"/etc/brovaos-platform", "am3-aml-s21"}}, S21},
        {"marker with whitespace", with({{"/etc/brovaos-platform", "  am3-aml-s19xp\n"}}), S19K},
        {"marker s19k", with({{"/etc/brovaos-platform", "am3-aml-s19k"}}), S19K},
        {"bare marker", with({{"/etc/brovaos-platform", "am3-aml"}}), S21},
        {"marker in upper case falls through",
         with({{"/etc/brovaos-platform", "AM3-AML-S19XP"}, {"/proc/device-tree/model", "Antminer S21"}}), S21},
        {"marker beats a refusing device tree",
         with({{"/etc/brovaos-platform", "am3-aml-s21"}, {"/proc/device-tree/model", "Antminer S19j Pro"}}), S21},
        {"vendor config without model is ignored",
         with({{"/etc/bosminer.toml", "note = \"s19k pro\"\n"}, {"/proc/device-tree/model", "Antminer S21"}}), S21},
        {"vendor config s19k pro", with({{"/etc/bosminer.toml", "[hw]\nModel = \"Antminer S19K Pro\"\n"}}), S19K},
        {"vendor config s19 xp", with({{"/etc/bosminer.toml", "model = \"Antminer S19 XP\"\n"}}), S19K},
        {"vendor config beats device tree",
         with({{"/etc/bosminer.toml", "model=s19xp"}, {"/proc/device-tree/model", "Antminer S19j Pro"}}), S19K},
        {"s19j pro refused", with({{"/proc/device-tree/model", std::string_view("Antminer S19j Pro\0\0", 19)}}),
         std::string("platform error: Amlogic S19j Pro profile is not implemented yet; refusing to guess a "
                     "serial platform profile for 'Antminer S19j Pro'")},
        {"model quoted untrimmed", with({{"/proc/device-tree/model", " Antminer S19j Pro \n"}}),
         std::string("platform error: Amlogic S19j Pro profile is not implemented yet; refusing to guess a "
                     "serial platform profile for ' Antminer S19j Pro \n'")},
        {"s19j refused", with({{"/proc/device-tree/model", "Antminer S19j"}}),
         std::string("platform error: Amlogic S19j profile is not implemented yet; refusing to use the S19k "
                     "profile for 'Antminer S19j'")},
        {"plain s19 ambiguous", with({{"/proc/device-tree/model", "Antminer S19"}}),
         std::string("platform error: Unsupported/ambiguous Amlogic S19 model 'Antminer S19'; refusing to guess an "
                     "unsafe platform profile")},
        {"s21 xp", with({{"/proc/device-tree/model", "Antminer S21 XP"}}), S21},
        {"t21", with({{"/proc/device-tree/model", "Antminer T21"}}), S21},
        {"s21+", with({{"/proc/device-tree/model", "Antminer S21+"}}), S21},
        {"s19 xp", with({{"/proc/device-tree/model", "Antminer S19 XP"}}), S19K},
        {"s19-K punctuation dropped", with({{"/proc/device-tree/model", "ANTMINER s19-K pro"}}), S19K},
        {"only NULs", with({{"/proc/device-tree/model", std::string_view("\0\0\0", 3)}}),
         std::string("platform error: Missing Amlogic model string; refusing to guess an unsafe platform profile")},
        {"only spaces", with({{"/proc/device-tree/model", "   "}}),
         std::string("platform error: Missing Amlogic model string; refusing to guess an unsafe platform profile")},
        {"no model file", tty,
         std::string("platform error: Missing Amlogic model string; refusing to guess an unsafe platform profile")},
        {"unknown model", with({{"/proc/device-tree/model", "Whatsminer M30"}}),
         std::string("platform error: Unknown Amlogic model 'Whatsminer M30'; refusing to guess an unsafe platform "
                     "profile")},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot board;
        for (const auto& [path, content] : c.files) board.write(path, content);
        HwEnv e = env;
        e.root = board.root();
        auto detected = AmlogicPlatform::detect(e);
        if (const auto* name = std::get_if<std::string_view>(&c.expected)) {
            ASSERT_TRUE(detected.has_value()) << detected.error().to_string();
            EXPECT_EQ(detected->name, *name);
        } else {
            ASSERT_FALSE(detected.has_value());
            EXPECT_EQ(detected.error().kind(), HalError::Kind::Platform);
            EXPECT_EQ(detected.error().to_string(), std::get<std::string>(c.expected));
        }
    }
}

TEST_F(SimAmlogicBoard, DetectedRecordAndItsLog) {
    temp.write("/dev/ttyS2", "");
    temp.write("/proc/device-tree/model", "Antminer S21");
    temp.write("/etc/subtype", "AMLCtrl_BHB68606\n");
    auto detected = AmlogicPlatform::detect(env);
    ASSERT_TRUE(detected.has_value());
    EXPECT_EQ(detected->hwmon_path, "/sys/class/hwmon/hwmon0");
    EXPECT_FALSE(detected->has_pic);
    EXPECT_EQ(detected->voltage_controller, VoltageControllerKind::NoPic);
    const std::vector<PlatformChain> chains = {
        {0, "/dev/ttyS1", 115200, 439, 454, std::nullopt},
        {1, "/dev/ttyS2", 115200, 440, 455, std::nullopt},
        {2, "/dev/ttyS4", 115200, 441, 456, std::nullopt},
    };
    EXPECT_EQ(detected->chains, chains);
    EXPECT_EQ(s19k_pro_profile().chains, chains);

    const auto logged = capture.with_message("Amlogic platform initialized");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "brovand_hal::platform::amlogic");
    EXPECT_EQ(logged[0].field("platform"), "Antminer S21 (Amlogic)");
    EXPECT_EQ(logged[0].field("chains"), "3");
    EXPECT_EQ(logged[0].field("has_pic"), "false");
    EXPECT_EQ(logged[0].field("subtype"), "AMLCtrl_BHB68606");
    EXPECT_EQ(logged[0].field("voltage_controller"), "nopic");
    const auto dt = capture.with_message("Device tree model");
    ASSERT_EQ(dt.size(), 1u);
    EXPECT_EQ(dt[0].field("normalized"), "antminers21");

    // Pinmux inputs were exported on the way.
    EXPECT_TRUE(sysfs->gpio_exported(476));
    EXPECT_EQ(sysfs->gpio_attr(477, "direction"), "in");
}

TEST_F(SimAmlogicBoard, MissingSubtypeTakesTheDefaultController) {
    temp.write("/dev/ttyS1", "");
    temp.write("/etc/brovaos-platform", "am3-aml-s19k");
    auto detected = AmlogicPlatform::detect(env);
    ASSERT_TRUE(detected.has_value());
    EXPECT_EQ(detected->voltage_controller, VoltageControllerKind::Dspic33Ep);
    EXPECT_EQ(capture.with_message("Amlogic platform initialized")[0].field("subtype"), "<missing>");
}

TEST_F(SimAmlogicBoard, PinmuxExportsMissingLinesOnly) {
    sysfs->add_gpio(477, "0", "out");
    sysfs->fail_export(476, EBUSY);
    export_pinmux_inputs(env.root);
    EXPECT_FALSE(sysfs->gpio_exported(476));
    EXPECT_EQ(sysfs->gpio_attr(477, "direction"), "out");  // left untouched
    EXPECT_TRUE(capture.contains("Pinmux: failed to export GPIO 476: Device or resource busy (os error 16)"));
    EXPECT_TRUE(sysfs->writes_under("/sys/class/gpio/gpio477").empty());
}

// ---- PSU enable and disable ----------------------------------------------

TEST_F(SimAmlogicBoard, PsuEnableDrivesTheLineThenThePmbusSequence) {
    auto apw = std::make_shared<sim::AckStub>();
    apw->queue_read({0x42, 0x08});
    bus1->attach(PSU_I2C_ADDR, apw);

    ASSERT_TRUE(AmlogicPlatform::psu_enable(env).has_value());
    EXPECT_EQ(sysfs->gpio_attr(437, "direction"), "out");
    EXPECT_EQ(sysfs->gpio_attr(437, "value"), "1");
    EXPECT_TRUE(psu_gpio_reads_high(env.root));
    // Export settle, readback, PMBus gap, PMBus settle, rail settle: 2.36 s.
    EXPECT_EQ(sleeps(), (std::vector<HwClock::Duration>{100ms, 50ms, 10ms, 200ms, 2000ms}));
    EXPECT_EQ(bus1->writes_to(PSU_I2C_ADDR), (std::vector<std::vector<std::uint8_t>>{
                                                 {0x03, 0x00, 0x00}, {0x01, 0xFC, 0xFC}, {0x79}}));
    EXPECT_EQ(adapter->open_nodes(), 0);  // the bus is closed again

    EXPECT_TRUE(capture.contains("PSU GPIO 437 driven HIGH and read back HIGH (PSU enabled)"));
    const auto done = capture.with_message("Amlogic APW PMBus enable sequence completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("bus"), "1");
    EXPECT_EQ(done[0].field("addr"), "0x1F");
    EXPECT_EQ(done[0].field("status"), "0x0842");
}

TEST_F(SimAmlogicBoard, PsuEnableWithoutStatusWordStillSucceeds) {
    sysfs->add_gpio(437);
    bus1->attach(PSU_I2C_ADDR, std::make_shared<sim::AckStub>());
    bus1->nack_transfer(3);  // the two writes pass, the status read fails
    ASSERT_TRUE(AmlogicPlatform::psu_enable(env).has_value());
    EXPECT_EQ(sleeps(), (std::vector<HwClock::Duration>{50ms, 10ms, 200ms, 2000ms}));
    const auto warned = capture.with_message("Amlogic APW PMBus enable writes completed; STATUS_WORD read unavailable");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("addr"), "0x1F");
    EXPECT_TRUE(warned[0].field("error").has_value());
    EXPECT_EQ(sysfs->gpio_attr(437, "value"), "1");
}

TEST_F(SimAmlogicBoard, PsuEnableLineThatStaysLowFailsWithoutI2c) {
    sysfs->add_gpio(437);
    sysfs->pin_read(VALUE_437, "0");
    auto r = AmlogicPlatform::psu_enable(env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "platform error: PSU GPIO 437 readback stayed LOW after enable");
    EXPECT_EQ(adapter->opens(), 0);
    EXPECT_EQ(bus1->transfers(), 0u);
}

TEST_F(SimAmlogicBoard, PsuEnableGpioStepFailuresNameTheirStep) {
    struct Case {
        std::string_view attr;
        std::string_view expected;
    };
    for (const Case& c : {Case{"direction", "platform error: PSU GPIO direction: Permission denied (os error 13)"},
                          Case{"value", "platform error: PSU GPIO enable: Permission denied (os error 13)"}}) {
        SCOPED_TRACE(c.attr);
        sysfs->add_gpio(437);
        sysfs->fail_writes(fmt::format("/sys/class/gpio/gpio437/{}", c.attr), EACCES, 1);
        auto r = AmlogicPlatform::psu_enable(env);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.expected);
        EXPECT_EQ(adapter->opens(), 0);
    }
}

TEST_F(SimAmlogicBoard, PsuEnableWithoutTheSupplyDrivesTheLineBackLow) {
    sysfs->add_gpio(437);
    // Nothing answers at 0x1F: the first PMBus write is NACKed.
    auto r = AmlogicPlatform::psu_enable(env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HalError::Kind::I2c);
    EXPECT_EQ(sysfs->gpio_attr(437, "value"), "0");
    EXPECT_FALSE(psu_gpio_reads_high(env.root));
    EXPECT_TRUE(capture.contains("PSU GPIO 437 driven LOW and read back LOW (PSU disabled)"));
    EXPECT_EQ(bus1->writes_to(PSU_I2C_ADDR).size(), 1u);
    EXPECT_EQ(adapter->open_nodes(), 0);
    // The rail settle never comes; the disable's readback wait does.
    EXPECT_EQ(sleeps(), (std::vector<HwClock::Duration>{50ms, 50ms}));

    // The second write failing is handled the same way.
    auto apw = std::make_shared<sim::AckStub>();
    bus1->attach(PSU_I2C_ADDR, apw);
    bus1->nack_transfer(2);
    clock->clear_sleeps();
    auto second = AmlogicPlatform::psu_enable(env);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), HalError::Kind::I2c);
    EXPECT_EQ(sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(sleeps(), (std::vector<HwClock::Duration>{50ms, 10ms, 50ms}));
}

TEST_F(SimAmlogicBoard, PsuDisableThroughTheEnvironment) {
    sysfs->add_gpio(437, "1", "out");
    ASSERT_TRUE(AmlogicPlatform::psu_disable(env).has_value());
    EXPECT_EQ(sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(sleeps(), (std::vector<HwClock::Duration>{50ms}));

    sysfs->pin_read(VALUE_437, "1");
    auto stuck = AmlogicPlatform::psu_disable(env);
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().to_string(), "platform error: PSU GPIO 437 readback stayed HIGH after disable");

    for (std::string_view text : {" 1\n", "1"}) {
        sysfs->pin_read(VALUE_437, std::string(text));
        EXPECT_TRUE(psu_gpio_reads_high(env.root));
    }
    for (std::string_view text : {"0", "11", "high", ""}) {
        sysfs->pin_read(VALUE_437, std::string(text));
        EXPECT_FALSE(psu_gpio_reads_high(env.root));
    }
}

// ---- board temperatures and the I2C service ------------------------------

TEST(AmlogicLm75, RawWordsToCelsius) {
    struct Case {
        std::uint16_t raw;
        float celsius;
    };
    for (const Case& c : {Case{0x1900, 25.0F}, Case{0xE700, -25.0F}, Case{0x7D00, 125.0F}, Case{0xFF80, -0.5F},
                          Case{0x0080, 0.5F}, Case{0x197F, 25.0F}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(lm75_celsius(c.raw), c.celsius);
    }
}

TEST_F(SimAmlogicBoard, BoardTempsKeepPlausibleAnswersInSensorOrder) {
    bus1->attach(0x48, std::make_shared<sim::Lm75Model>(0x1900));
    bus1->attach(0x49, std::make_shared<sim::Lm75Model>(0xE700));
    bus1->attach(0x4A, std::make_shared<sim::Lm75Model>(0x7D00));  // 125.0: dropped
    bus1->attach(0x4C, std::make_shared<sim::Lm75Model>(0xFF80));
    // 0x4D absent (NACK); 0x4E reads -55.0: dropped.
    bus1->attach(0x4E, std::make_shared<sim::Lm75Model>(0xC900));
    capture.set_level(brovand_common::log::Level::Trace);
    const auto temps = AmlogicPlatform::read_board_temps(env, 1);
    EXPECT_EQ(temps, (std::vector<std::pair<std::uint8_t, float>>{{0x48, 25.0F}, {0x49, -25.0F}, {0x4C, -0.5F}}));
    const auto logged = capture.with_message("Board temp");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].field("name"), "inlet");
    EXPECT_EQ(logged[2].field("name"), "outlet");
    EXPECT_EQ(logged[2].field("addr"), "0x4C");
    const auto selects = adapter->ioctls();
    std::size_t forced = 0;
    for (const auto& r : selects) forced += r.kind == sim::I2cIoctlRecord::Kind::SlaveForce ? 1 : 0;
    EXPECT_EQ(forced, 6u);
    EXPECT_EQ(adapter->open_nodes(), 0);

    EXPECT_TRUE(AmlogicPlatform::read_board_temps(env, 7).empty());  // no such bus
}

TEST_F(SimAmlogicBoard, I2cServiceRefusesEepromWrites) {
    auto eeprom = std::make_shared<sim::EepromModel>();
    auto pic = std::make_shared<sim::AckStub>();
    bus0->attach(0x50, eeprom);
    bus0->attach(0x20, pic);
    {
        auto service = spawn_i2c_service_with_eeprom_denylist(env);
        ASSERT_TRUE(service.has_value()) << service.error().to_string();
        const std::vector<std::uint8_t> bytes = {0x00, 0x11};
        EXPECT_FALSE(service->write(0x50, bytes).has_value());
        EXPECT_TRUE(service->write(0x20, bytes).has_value());
    }
    EXPECT_TRUE(bus0->writes_to(0x50).empty());
    EXPECT_EQ(pic->writes(), (std::vector<std::vector<std::uint8_t>>{{0x00, 0x11}}));
    const auto logged = capture.with_message(
        "am3-aml I2C service spawned with hashboard EEPROM write-deny (parity with am2 hybrid path)");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("bus"), "0");
    EXPECT_EQ(logged[0].field("denylist"),
              R"(["0x50", "0x51", "0x52", "0x53", "0x54", "0x55", "0x56", "0x57"])");
}

}  // namespace
}  // namespace brovand_hal::platform::amlogic

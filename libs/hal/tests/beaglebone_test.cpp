#include <brovand_hal/platform/beaglebone.hpp>

#include <cerrno>
#include <expected>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace brovand_hal::platform::beaglebone {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using subtype::VoltageControllerKind;
using std::chrono::milliseconds;

constexpr const char* AM335X_CPUINFO =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 2 (v7l)\nHardware\t: Generic AM33XX (Flattened Device "
    "Tree)\n";
constexpr const char* DESCRIPTION = "/etc/brovaos/board_targets/am3-bb-s19jpro.toml";

struct Board {
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    HwEnv env;

    Board() {
        env.root = sysfs->root();
        env.clock = clock;
    }
    // An AM335x unit with its first omap-serial node.
    static std::unique_ptr<Board> am335x() {
        auto b = std::make_unique<Board>();
        b->temp.write("/proc/cpuinfo", AM335X_CPUINFO);
        b->temp.write("/dev/ttyS1", "");
        return b;
    }
};

TEST(SimBeagleBonePlatformTest, BoardDetection) {
    struct Case {
        const char* name;
        std::optional<const char*> cpuinfo;
        std::vector<const char*> ttys;
        std::optional<const char*> error;
    };
    const Case cases[] = {
        {"AM33XX with ttyS1", AM335X_CPUINFO, {"/dev/ttyS1"}, std::nullopt},
        {"lower-case am33xx", "Hardware : ti,am33xx\n", {"/dev/ttyS1"}, std::nullopt},
        {"AM335x spelling with only ttyO1", "Hardware : TI AM335x BeagleBone\n", {"/dev/ttyO1"}, std::nullopt},
        {"another SoC", "Hardware : Amlogic A113D\n", {"/dev/ttyS1"},
         "platform error: BeagleBone: /proc/cpuinfo does not contain AM33XX hardware string"},
        {"unreadable cpuinfo", std::nullopt, {"/dev/ttyS1"},
         "platform error: BeagleBone: /proc/cpuinfo does not contain AM33XX hardware string"},
        {"no omap-serial node", AM335X_CPUINFO, {"/dev/ttyS2"},
         "platform error: BeagleBone: neither /dev/ttyS1 nor /dev/ttyO1 found — omap-serial not loaded?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        if (c.cpuinfo) b.temp.write("/proc/cpuinfo", *c.cpuinfo);
        for (const char* tty : c.ttys) b.temp.write(tty, "");
        CaptureSubscriber capture;
        auto p = BeagleBonePlatform::create(b.env);
        if (c.error) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().to_string(), *c.error);
            EXPECT_TRUE(capture.events().empty());  // refused before anything is loaded
            continue;
        }
        ASSERT_TRUE(p) << p.error().to_string();
        EXPECT_EQ(p->board_target, "am3-bb-s19jpro");
        EXPECT_EQ(p->board_targets, BoardTargets{});
        EXPECT_EQ(p->model, "Antminer S19j Pro (BeagleBone AM335x)");
        EXPECT_EQ(p->pwm_chip, "/sys/class/pwm/pwmchip0");
        EXPECT_EQ(p->chain_slots[3].reset_gpio, 22u);
        EXPECT_FALSE(p->chain_slots[3].voltage_controller_addr);
        // The chain UARTs come from the description, whichever node exists.
        EXPECT_EQ(p->board_targets.uart.chains[0].device, "/dev/ttyS1");
    }
}

TEST(SimBeagleBonePlatformTest, VoltageControllerDecision) {
    const std::string from_config = "BeagleBone: voltage controller from board-target config";
    const std::string from_subtype =
        "BeagleBone: voltage controller from /etc/subtype + probe (no board-target override)";
    struct Case {
        const char* name;
        std::optional<const char*> description;
        std::optional<const char*> subtype;
        VoltageControllerKind kind;
        std::string message;
        std::string subtype_field;  // for the subtype event
    };
    const Case cases[] = {
        {"no description: the built-in apw12-uart-tunnel", std::nullopt, std::nullopt, VoltageControllerKind::Dspic33Ep,
         from_config, ""},
        {"platform controller first",
         "[platform]\nvoltage_controller = \" DSPIC33EP16GS202 \"\n[i2c]\npsu_kind = \"x\"\n",
         std::nullopt, VoltageControllerKind::Dspic33Ep, from_config, ""},
        {"unrecognised platform controller falls to psu_kind",
         "[platform]\nvoltage_controller = \"pic16\"\n", "garbage", VoltageControllerKind::Dspic33Ep, from_config, ""},
        {"unrecognised psu_kind, no subtype file", "[i2c]\npsu_kind = \"kovu\"\n", std::nullopt,
         VoltageControllerKind::Dspic33Ep, from_subtype, "<missing>"},
        {"unrecognised psu_kind, unrecognised subtype: fail-closed", "[i2c]\npsu_kind = \"kovu\"\n",
         "BBCtrl_something_new", VoltageControllerKind::NoPic, from_subtype, "BBCtrl_something_new"},
        {"malformed description uses the built-in psu_kind", "[i2c]\npsu_kind = 5\n", "garbage",
         VoltageControllerKind::Dspic33Ep, from_config, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = Board::am335x();
        if (c.description) b->temp.write(DESCRIPTION, *c.description);
        if (c.subtype) b->temp.write("/etc/subtype", *c.subtype);
        CaptureSubscriber capture;
        auto p = BeagleBonePlatform::create(b->env);
        ASSERT_TRUE(p) << p.error().to_string();
        EXPECT_EQ(p->voltage_controller, c.kind);
        auto events = capture.with_message(c.message);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].field("voltage_controller"), std::string(subtype::to_string(c.kind)));
        if (c.message == from_subtype) {
            EXPECT_EQ(events[0].field("subtype"), c.subtype_field);
        } else {
            EXPECT_EQ(events[0].field("board_target"), "am3-bb-s19jpro");
        }
    }
}

TEST(SimBeagleBonePlatformTest, LoadsTheNamedDescriptionAndReportsOnce) {
    auto b = Board::am335x();
    b->temp.write("/etc/brovaos/board_target", "am3-bb-s19jpro-rev2\n");
    b->temp.write("/etc/brovaos/board_targets/am3-bb-s19jpro-rev2.toml",
                  "[gpio]\nboard_enable = 60\n[i2c]\npsu_bus = 2\neeprom_bus = 1\n");
    CaptureSubscriber capture;
    auto p = BeagleBonePlatform::create(b->env);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->board_target, "am3-bb-s19jpro-rev2");
    EXPECT_EQ(p->board_targets.gpio.board_enable, 60u);
    EXPECT_EQ(capture.with_message("BeagleBone: loaded board-target config").size(), 1u);
    auto init = capture.with_message("BeagleBone AM335x platform initialized");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].field("platform"), "Antminer S19j Pro (BeagleBone AM335x)");
    EXPECT_EQ(init[0].field("chains"), "4");
    EXPECT_EQ(init[0].field("board_target"), "am3-bb-s19jpro-rev2");
    EXPECT_EQ(init[0].field("voltage_controller"), "dspic33ep");
    EXPECT_EQ(init[0].field("psu_bus"), "2");
    EXPECT_EQ(init[0].field("eeprom_bus"), "1");
}

// ---- fan backend -------------------------------------------------------------

const std::string FRONT0 = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
const std::string FRONT1 = "/sys/class/pwm/pwmchip0/pwm1/duty_cycle";
const std::string REAR = "/sys/class/pwm/pwmchip2/pwm0/duty_cycle";
const std::string LEGACY1 = "/sys/class/pwm/pwm1/duty_ns";

struct FanRig {
    Board board;
    std::shared_ptr<FanTachState> tach = std::make_shared<FanTachState>();
    BeagleBoneFanBackend fans{board.env.root, duty_output_candidates(), tach};
};

TEST(SimBeagleBoneFanTest, SetPwmWritesEveryExistingOutput) {
    struct Case {
        std::uint8_t percent;
        const char* text;
    };
    const Case cases[] = {{150, "100000"}, {100, "100000"}, {30, "30000"}, {0, "0"}, {1, "1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.percent));
        FanRig rig;
        rig.board.temp.write(FRONT1, "0");
        rig.board.temp.write(LEGACY1, "0");
        CaptureSubscriber capture;
        rig.fans.set_pwm(c.percent);
        auto writes = rig.board.sysfs->writes();
        ASSERT_EQ(writes.size(), 2u);  // missing outputs are skipped silently
        EXPECT_EQ(writes[0].path, FRONT1);
        EXPECT_EQ(writes[0].bytes, c.text);
        EXPECT_EQ(writes[1].path, LEGACY1);
        EXPECT_EQ(writes[1].bytes, c.text);
        EXPECT_TRUE(capture.events().empty());
    }
}

TEST(SimBeagleBoneFanTest, AFailedOutputIsLoggedAndTheOthersStillWritten) {
    FanRig rig;
    for (const auto& p : {FRONT0, FRONT1, REAR}) rig.board.temp.write(p, "0");
    rig.board.sysfs->fail_writes(FRONT1, EBUSY);
    CaptureSubscriber capture;
    rig.fans.set_pwm(50);
    EXPECT_EQ(rig.board.temp.read(FRONT0), "50000");
    EXPECT_EQ(rig.board.temp.read(REAR), "50000");
    auto errors = capture.with_message("BeagleBone front-pwmchip0-pwm1 fan PWM write failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(errors[0].field("path"), FRONT1);
    EXPECT_EQ(errors[0].field("error"), "Device or resource busy (os error 16)");
}

TEST(SimBeagleBoneFanTest, CurrentPwmReadsTheFirstExistingOutput) {
    struct Case {
        const char* name;
        std::optional<const char*> front1;  // the first existing output
        std::optional<const char*> rear;
        std::uint8_t percent;
    };
    const Case cases[] = {
        {"half", "50000", std::nullopt, 50},
        {"trimmed with plus", " +50000\n", std::nullopt, 50},
        {"above the period", "100001", std::nullopt, 100},
        {"saturating product", "4294967295", std::nullopt, 100},
        {"not a number", "fast", "50000", 0},  // only the first existing file counts
        {"negative", "-1", std::nullopt, 0},
        {"only a later output", std::nullopt, "25000", 25},
        {"no output at all", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FanRig rig;
        if (c.front1) rig.board.temp.write(FRONT1, *c.front1);
        if (c.rear) rig.board.temp.write(REAR, *c.rear);
        EXPECT_EQ(rig.fans.current_pwm_percent(), c.percent);
    }
    Board b;
    b.temp.write(FRONT0, "50000");
    BeagleBoneFanBackend no_period(b.env.root, duty_output_candidates(), std::make_shared<FanTachState>(), 0);
    EXPECT_EQ(no_period.current_pwm_percent(), 0);
}

// Only measured fans have a speed: one that stalls reads 0 even beside
// spinning ones, and a fan whose tach line was not armed has no speed at all
// (never a nominal one), whatever the duty.
TEST(SimBeagleBoneFanTest, SpeedsOfTheMeasuredFansOnly) {
    struct Case {
        const char* name;
        std::array<std::uint32_t, 4> cells;
        std::array<bool, 4> armed;
        std::uint32_t rpm;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> rpms;
    };
    const std::array<bool, 4> all{true, true, true, true};
    const Case cases[] = {
        {"all spinning: the slowest", {1800, 2400, 2000, 2100}, all, 1800, {{0, 1800}, {1, 2400}, {2, 2000}, {3, 2100}}},
        {"one stalled among spinning ones", {0, 1800, 1900, 2400}, all, 0, {{0, 0}, {1, 1800}, {2, 1900}, {3, 2400}}},
        {"all stalled", {0, 0, 0, 0}, all, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {"one line not armed, the others spinning", {0, 1200, 1400, 1300}, {false, true, true, true}, 1200,
         {{1, 1200}, {2, 1400}, {3, 1300}}},
        {"one line not armed, a measured one stalled", {0, 1200, 0, 1300}, {false, true, true, true}, 0,
         {{1, 1200}, {2, 0}, {3, 1300}}},
        {"no line armed", {0, 0, 0, 0}, {false, false, false, false}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FanRig rig;
        rig.board.temp.write(FRONT0, "30000");  // driven at 30 %
        for (std::size_t i = 0; i < 4; ++i) {
            rig.tach->rpm[i].store(c.cells[i]);
            rig.tach->armed[i].store(c.armed[i]);
        }
        rig.tach->tach_available.store(c.armed == all);
        EXPECT_EQ(rig.fans.fan_rpm(), c.rpm);
        EXPECT_EQ(rig.fans.fan_rpms(), c.rpms);
        EXPECT_EQ(rig.fans.tach_available(), c.armed == all);
        EXPECT_EQ(rig.fans.fan_count(), 4);
    }
}

TEST(SimBeagleBoneFanTest, OpenRefusesABoardWithoutDutyFiles) {
    Board b;
    auto fans = BeagleBoneFanBackend::open(b.env, BoardTargetGpioSection{});
    ASSERT_FALSE(fans);
    EXPECT_EQ(fans.error().to_string(),
              "fan controller error: BeagleBone: no known fan PWM duty path exists "
              "(/sys/class/pwm/pwmchip0/pwm0/duty_cycle, /sys/class/pwm/pwmchip0/pwm1/duty_cycle, "
              "/sys/class/pwm/pwmchip2/pwm0/duty_cycle, /sys/class/pwm/pwm1/duty_ns, /sys/class/pwm/pwm2/duty_ns) - "
              "pwm not exported?");
    EXPECT_TRUE(b.sysfs->writes().empty());
}

TEST(SimBeagleBoneFanTest, OpenArmsTheTachLinesAndRunsTheThread) {
    Board b;
    b.temp.write(LEGACY1, "0");
    b.sysfs->add_gpio(110, "1");  // already exported: no export, no wait
    b.sysfs->fail_export(20, EBUSY);
    std::vector<std::expected<std::string, int>> toggling;
    for (int i = 0; i < 100000; ++i) toggling.emplace_back(i % 2 == 0 ? "0" : "1");
    b.sysfs->script_reads("/sys/class/gpio/gpio7/value", std::move(toggling));
    BoardTargetGpioSection gpio;  // fan_tach 7, 20, 110, 112
    CaptureSubscriber capture;
    auto fans = BeagleBoneFanBackend::open(b.env, gpio);
    ASSERT_TRUE(fans) << fans.error().to_string();
    EXPECT_EQ((*fans)->outputs(), duty_output_candidates());
    EXPECT_EQ((*fans)->period_ns(), 100000u);
    EXPECT_FALSE((*fans)->tach_available());
    // The line that could not be armed has no speed; the others are measured.
    EXPECT_FALSE((*fans)->tach()->armed[1].load());
    for (std::size_t slot : {0U, 2U, 3U}) EXPECT_TRUE((*fans)->tach()->armed[slot].load()) << slot;

    auto exports = b.sysfs->writes_under("/sys/class/gpio/export");
    ASSERT_EQ(exports.size(), 3u);
    EXPECT_EQ(exports[0].bytes, "7");
    EXPECT_EQ(exports[1].bytes, "20");
    EXPECT_EQ(exports[1].error, EBUSY);
    EXPECT_EQ(exports[2].bytes, "112");
    auto warnings =
        capture.with_message("BeagleBone fan-tach: GPIO export failed, falling back to tach-unavailable for this fan.");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("gpio"), "20");
    EXPECT_EQ(warnings[0].field("error"),
              "GPIO error: AM335x BB cold-boot export GPIO 20: Device or resource busy (os error 16)");

    // The thread samples the armed lines: gpio7 toggles on every read, 250
    // falling edges a virtual second (251 in the first window, which takes
    // one sample more); gpio20 has no path and stays 0.
    auto tach = (*fans)->tach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tach->rpm[0].load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const std::uint32_t rpm = tach->rpm[0].load();
    EXPECT_TRUE(rpm == 7500 || rpm == 7530) << rpm;
    EXPECT_EQ(tach->rpm[1].load(), 0u);

    // Releasing the backend stops and joins the thread.
    auto stop = tach->stop;
    fans->reset();
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(tach.use_count(), 1);
}

}  // namespace
}  // namespace brovand_hal::platform::beaglebone

#include <brovand_hal/board_control.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/gpio_chip.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_gpio_chip.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/pl_gpio_bank.hpp>

namespace brovand_hal::board_control {
namespace {

using namespace std::chrono_literals;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using Kind = sim::FakeGpioChips::Kind;

constexpr std::string_view PULSED = "am2 hashboard reset pulsed";
constexpr std::string_view TRI_SINGLE =
    "am2 HB_RESET TRI/direction clear (BROVA_AM2_HB_RESET_SET_TRI=1): readback +0x04 — bits_cleared=true means lines "
    "now drive; false means TRI is hardware read-only (all-outputs bitstream), float hypothesis ruled out on this unit";
constexpr std::string_view TRI_MULTI = "am2 HB_RESET (multi-slot) TRI/direction clear (BROVA_AM2_HB_RESET_SET_TRI=1)";
constexpr std::string_view LABEL_WARN = "libgpiod-by-label HBx_RESET pulse failed; falling back to gpio-number path";
constexpr std::string_view GPIO_WARN = "libgpiod-by-gpio HBx_RESET pulse failed; falling back to devmem RMW";
constexpr std::string_view DT_41210000 = "/sys/firmware/devicetree/base/amba/gpio@41210000/gpio-line-names";
constexpr std::string_view DT_41200000 = "/sys/firmware/devicetree/base/amba/gpio@41200000/gpio-line-names";

std::string line_names(std::initializer_list<std::string_view> names) {
    std::string out;
    for (const auto n : names) {
        out += n;
        out.push_back('\0');
    }
    return out;
}

// An am2 control board: sysfs GPIO, the PL GPIO bank in physical memory,
// GPIO character devices, a virtual clock. Switches unset by default.
struct Am2Board : ::testing::Test {
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    std::shared_ptr<sim::FakePhysMem> mem = std::make_shared<sim::FakePhysMem>();
    std::shared_ptr<sim::PlGpioBank> bank = sim::PlGpioBank::place_in(*mem, clock);
    std::shared_ptr<sim::FakeGpioChips> chips = sim::FakeGpioChips::create(clock);
    EnvOverride tri = EnvOverride::unset(std::string(SET_TRI_ENV));
    EnvOverride repoint = EnvOverride::unset(std::string(REPOINT_ENV));
    CaptureSubscriber logs;

    HwEnv env() {
        HwEnv e;
        e.root = sysfs->root();
        e.clock = clock;
        e.mem = mem;
        e.gpio_chips = chips;
        return e;
    }

    // A chip in sysfs and /dev covering [base, base + ngpio).
    void chip(std::uint32_t number, std::uint32_t base, std::uint32_t ngpio, bool node = true) {
        temp.attribute(fmt::format("/sys/class/gpio/gpiochip{}/base", number), fmt::format("{}", base));
        temp.attribute(fmt::format("/sys/class/gpio/gpiochip{}/ngpio", number), fmt::format("{}", ngpio));
        if (node) {
            temp.write(fmt::format("/dev/gpiochip{}", number), "");
            chips->add_chip(fmt::format("/dev/gpiochip{}", number));
        }
    }

    [[nodiscard]] std::vector<std::string> value_writes(std::uint32_t gpio) const {
        std::vector<std::string> out;
        for (const auto& w : sysfs->writes_under(fmt::format("/sys/class/gpio/gpio{}/value", gpio))) {
            if (w.error == 0) out.push_back(w.bytes);
        }
        return out;
    }
};

using SimBoardControl = Am2Board;

TEST(BoardControlSwitches, OnlyTheSevenSpellingsTurnASwitchOn) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{"1", true},    {"on", true},     {"ON", true},   {"yes", true}, {"YES", true},
                          {"true", true}, {"TRUE", true},   {"Yes", false}, {"True", false}, {"0", false},
                          {" 1", false},  {"", false},      {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto tri = c.value ? EnvOverride(std::string(SET_TRI_ENV), *c.value) : EnvOverride::unset(std::string(SET_TRI_ENV));
        auto rp = c.value ? EnvOverride(std::string(REPOINT_ENV), *c.value) : EnvOverride::unset(std::string(REPOINT_ENV));
        EXPECT_EQ(hb_reset_set_tri_enabled(), c.on);
        EXPECT_EQ(hb_reset_repoint_enabled(), c.on);
    }
}

TEST_F(SimBoardControl, SlotOutOfRangeIsRefusedBeforeAnythingIsTouched) {
    const auto r = pulse_hashboard_reset(env(), 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HalError::Kind::Platform);
    EXPECT_EQ(r.error().to_string(), "platform error: board-control: reset slot 4 out of range (0..4)");
    EXPECT_TRUE(sysfs->writes().empty());
    EXPECT_TRUE(mem->mapped().empty());
    EXPECT_TRUE(chips->events().empty());
}

TEST_F(SimBoardControl, WithoutDeviceTreeOrChardevsTheBankIsPulsedForTenMilliseconds) {
    bank->set_data(0x8000'0100);
    ASSERT_TRUE(pulse_hashboard_reset(env(), 2));

    const auto stores = bank->data_stores();
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0], (sim::PlGpioBank::Store{0ms, 0x00, 0x8000'0110}));  // bit 2 low, bit 4 high
    EXPECT_EQ(stores[1], (sim::PlGpioBank::Store{10ms, 0x00, 0x8000'0114}));  // bits 2 and 4 high
    EXPECT_EQ(bank->tri(), 0xFFFF'FFFFu);  // no direction clear without the switch
    EXPECT_EQ(clock->sleeps(), std::vector<HwClock::Duration>{10ms});
    EXPECT_EQ(mem->live_mappings(), 0);
    EXPECT_EQ(mem->mapped(), std::vector<std::uint64_t>{0x41210000});

    const auto pulsed = logs.with_message(PULSED);
    ASSERT_EQ(pulsed.size(), 1u);
    EXPECT_EQ(pulsed[0].target, "brovand_hal::board_control");
    EXPECT_EQ(pulsed[0].field("slot"), "2");
    EXPECT_EQ(pulsed[0].field("gpio"), "899");
    EXPECT_EQ(pulsed[0].field("method"), "devmem");
    EXPECT_FALSE(logs.contains("Resolved am2 reset GPIO from DT"));
}

TEST_F(SimBoardControl, DirectionClearFollowsTheSwitchAndReportsAReadOnlyTri) {
    struct Case {
        std::string value;
        bool read_only;
        bool clears;
        std::string tri_after;
        std::string bits_cleared;
    };
    const Case cases[] = {
        {"YES", true, true, "0xFFFFFFFF", "false"},
        {"1", false, true, "0xFFFFFFEB", "true"},
        {"Yes", true, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto fresh_mem = std::make_shared<sim::FakePhysMem>();
        auto fresh_bank = sim::PlGpioBank::place_in(*fresh_mem, clock, c.read_only);
        EnvOverride on(std::string(SET_TRI_ENV), c.value);
        logs.clear();
        HwEnv e = env();
        e.mem = fresh_mem;
        ASSERT_TRUE(pulse_hashboard_reset(e, 2));

        const auto events = logs.with_message(TRI_SINGLE);
        if (!c.clears) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(fresh_bank->stores().size(), 2u);
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].field("tri_offset"), "4");
        EXPECT_EQ(events[0].field("target_bits"), "0x00000014");
        EXPECT_EQ(events[0].field("tri_before"), "0xFFFFFFFF");
        EXPECT_EQ(events[0].field("tri_desired"), "0xFFFFFFEB");
        EXPECT_EQ(events[0].field("tri_after"), c.tri_after);
        EXPECT_EQ(events[0].field("bits_cleared"), c.bits_cleared);
        // The pulse happens either way.
        EXPECT_EQ(fresh_bank->data_stores().size(), 2u);
    }
}

TEST_F(SimBoardControl, DeviceTreeNameOutsideTheBankIsPulsedThroughSysfs) {
    temp.write(DT_41200000, line_names({"HB1_RESE", "HB1_RESET_N", "", "HB1_RESET", "PLUG0"}));
    ASSERT_TRUE(pulse_hashboard_reset(env(), 1));

    const auto resolved = logs.with_message("Resolved am2 reset GPIO from DT");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].field("gpio"), "905");
    EXPECT_EQ(resolved[0].field("label"), "HB1_RESET");
    EXPECT_EQ(resolved[0].field("dt_path"), std::string(DT_41200000));

    const auto writes = sysfs->writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].path, "/sys/class/gpio/export");
    EXPECT_EQ(writes[0].bytes, "905");
    EXPECT_EQ(writes[1].path, "/sys/class/gpio/gpio905/direction");
    EXPECT_EQ(writes[1].bytes, "out");
    EXPECT_EQ(writes[2].bytes, "0");
    EXPECT_EQ(writes[2].at, 50ms);  // after the export settle
    EXPECT_EQ(writes[3].bytes, "1");
    EXPECT_EQ(writes[3].at, 70ms);
    EXPECT_TRUE(mem->mapped().empty());
    EXPECT_EQ(logs.with_message(PULSED).at(0).field("method"), "sysfs");
}

TEST_F(SimBoardControl, ChardevByLabelRequestsTheLineLowAndReleasesItHighTwentyMillisecondsLater) {
    temp.write(DT_41210000, line_names({"HB0_RESET", "HB1_RESET", "HB2_RESET", "HB3_RESET", "HB_SPARE"}));
    chip(3, 897, 5);
    ASSERT_TRUE(pulse_hashboard_reset(env(), 2));

    const auto events = chips->events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, Kind::Open);
    EXPECT_EQ(events[0].chip, "/dev/gpiochip3");
    EXPECT_EQ(events[1].kind, Kind::Request);
    EXPECT_EQ(events[1].offsets, std::vector<std::uint32_t>{2});
    EXPECT_EQ(events[1].flags, 2u);
    EXPECT_EQ(events[1].values, std::vector<std::uint8_t>{0});
    EXPECT_EQ(events[1].label, "brovand-HB2_RESET");
    EXPECT_EQ(events[2].kind, Kind::CloseChip);  // the chip is closed before the hold
    EXPECT_EQ(events[2].at, 0ms);
    EXPECT_EQ(events[3].kind, Kind::SetValues);
    EXPECT_EQ(events[3].values, std::vector<std::uint8_t>{1});
    EXPECT_EQ(events[3].at, 20ms);
    EXPECT_EQ(events[4].kind, Kind::ReleaseLine);
    EXPECT_EQ(chips->open_lines(), 0);
    EXPECT_EQ(chips->open_chips(), 0);
    EXPECT_TRUE(mem->mapped().empty());
    EXPECT_TRUE(sysfs->writes().empty());

    const auto pulsed = logs.with_message(PULSED);
    ASSERT_EQ(pulsed.size(), 1u);
    EXPECT_EQ(pulsed[0].field("method"), "libgpiod-label");
    EXPECT_EQ(pulsed[0].field("label"), "HB2_RESET");
    EXPECT_EQ(pulsed[0].field("chip"), "/dev/gpiochip3");
    EXPECT_EQ(pulsed[0].field("offset"), "2");
    EXPECT_EQ(pulsed[0].field("gpio"), "899");
}

// One fault at a time in the character-device path; each failed method
// falls through to the next, ending at the bank.
TEST_F(SimBoardControl, FallbackChainWalksOneMethodAtATime) {
    struct Case {
        std::string name;
        bool dt;
        std::function<void(sim::FakeGpioChips&)> fault;
        std::string error;  // text of the WARN(s); empty: none
        std::string method;
    };
    const std::string chip_path = "/dev/gpiochip3";
    const Case cases[] = {
        {"ioctl fails", true, [&](auto& c) { c.fail_request(chip_path, EBUSY); },
         "GPIO error: GPIO_GET_LINEHANDLE_IOCTL on /dev/gpiochip3:2 failed: Device or resource busy (os error 16)",
         "devmem"},
        {"negative fd", true, [&](auto& c) { c.negative_fd(chip_path, -1); },
         "GPIO error: GPIO_GET_LINEHANDLE_IOCTL returned negative fd (-1) on /dev/gpiochip3:2", "devmem"},
        {"set values fails", true, [&](auto& c) { c.fail_set_values(chip_path, EIO); },
         "GPIO error: GPIOHANDLE_SET_LINE_VALUES on /dev/gpiochip3:2 failed: Input/output error (os error 5)",
         "devmem"},
        {"open fails", true, [&](auto& c) { c.fail_open(chip_path, EACCES); },
         "GPIO error: open /dev/gpiochip3: Permission denied (os error 13)", "devmem"},
        {"no DT, chip by number", false, [](auto&) {}, "", "libgpiod-gpio"},
        {"no DT, chip by number fails", false, [&](auto& c) { c.fail_request(chip_path, EBUSY); },
         "GPIO error: GPIO_GET_LINEHANDLE_IOCTL on /dev/gpiochip3:2 failed: Device or resource busy (os error 16)",
         "devmem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot t;
        auto fs = sim::FakeSysfs::create(t, clock);
        auto fresh_chips = sim::FakeGpioChips::create(clock);
        auto fresh_mem = std::make_shared<sim::FakePhysMem>();
        auto fresh_bank = sim::PlGpioBank::place_in(*fresh_mem, clock);
        if (c.dt) t.write(DT_41210000, line_names({"HB0_RESET", "HB1_RESET", "HB2_RESET"}));
        t.attribute("/sys/class/gpio/gpiochip3/base", "897");
        t.attribute("/sys/class/gpio/gpiochip3/ngpio", "5");
        t.write(chip_path, "");
        fresh_chips->add_chip(chip_path);
        c.fault(*fresh_chips);
        HwEnv e;
        e.root = fs->root();
        e.clock = clock;
        e.mem = fresh_mem;
        e.gpio_chips = fresh_chips;
        logs.clear();

        ASSERT_TRUE(pulse_hashboard_reset(e, 2));

        const auto label_warns = logs.with_message(LABEL_WARN);
        const auto gpio_warns = logs.with_message(GPIO_WARN);
        if (c.error.empty()) {
            EXPECT_TRUE(label_warns.empty());
            EXPECT_TRUE(gpio_warns.empty());
        } else {
            ASSERT_EQ(label_warns.size(), c.dt ? 1u : 0u);
            if (c.dt) {
                EXPECT_EQ(label_warns[0].level, Level::Warn);
                EXPECT_EQ(label_warns[0].field("error"), c.error);
                EXPECT_EQ(label_warns[0].field("label"), "HB2_RESET");
            }
            ASSERT_EQ(gpio_warns.size(), 1u);
            EXPECT_EQ(gpio_warns[0].field("error"), c.error);
            EXPECT_EQ(gpio_warns[0].field("gpio"), "899");
        }
        const auto pulsed = logs.with_message(PULSED);
        ASSERT_EQ(pulsed.size(), 1u);
        EXPECT_EQ(pulsed[0].field("method"), c.method);
        EXPECT_EQ(fresh_bank->data_stores().size(), c.method == "devmem" ? 2u : 0u);
        EXPECT_EQ(fresh_chips->open_lines(), 0);
        EXPECT_EQ(fresh_chips->open_chips(), 0);
    }
}

TEST_F(SimBoardControl, FindGpioChipReadsSysfsEntriesAndNeedsTheDeviceNode) {
    chip(0, 0, 54);
    temp.attribute("/sys/class/gpio/gpiochip+7/base", "960");  // "+" prefix accepted
    temp.attribute("/sys/class/gpio/gpiochip+7/ngpio", "8");
    temp.write("/dev/gpiochip7", "");
    temp.attribute("/sys/class/gpio/gpiochipX/base", "100");  // not a number: skipped
    temp.attribute("/sys/class/gpio/gpiochipX/ngpio", "50");
    temp.attribute("/sys/class/gpio/gpiochip5/base", "bogus");  // unreadable base: skipped
    temp.attribute("/sys/class/gpio/gpiochip5/ngpio", "50");
    chip(906, 906, 118, /*node=*/false);

    const auto root = sysfs->root();
    EXPECT_EQ(*find_gpio_chip(root, 53), (std::optional<ChipLine>(ChipLine{"/dev/gpiochip0", 53})));
    EXPECT_EQ(*find_gpio_chip(root, 967), (std::optional<ChipLine>(ChipLine{"/dev/gpiochip7", 7})));
    EXPECT_EQ(*find_gpio_chip(root, 110), std::nullopt);
    // Covered by gpiochip906, whose node is missing: nothing found.
    EXPECT_EQ(*find_gpio_chip(root, 907), std::nullopt);

    TempRoot empty;
    const auto unlisted = find_gpio_chip(empty.root(), 1);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().to_string(),
              "GPIO error: list /sys/class/gpio: No such file or directory (os error 2)");
}

TEST_F(SimBoardControl, ChipWithoutDeviceNodeFallsThroughToTheNextMethod) {
    temp.write("/sys/firmware/devicetree/base/gpio@e000a000/gpio-line-names",
               line_names({"", "HB3_RESET"}));  // GPIO 907, off the bank
    chip(906, 906, 118, /*node=*/false);
    ASSERT_TRUE(pulse_hashboard_reset(env(), 3));
    EXPECT_TRUE(chips->events().empty());
    EXPECT_EQ(logs.with_message(PULSED).at(0).field("method"), "sysfs");
    EXPECT_EQ(value_writes(907), (std::vector<std::string>{"0", "1"}));
}

TEST(GpioLineHandleRequest, ConsumerLabelIsCutToThirtyOneBytesAndTerminated) {
    gpio::LineHandleRequest request;
    request.set_label("brovand-HB2_RESET");
    EXPECT_EQ(request.label(), "brovand-HB2_RESET");
    request.set_label(std::string(40, 'x'));
    EXPECT_EQ(request.label(), std::string(31, 'x'));
    EXPECT_EQ(request.consumer_label[31], '\0');
    request.set_label("ab");
    EXPECT_EQ(request.label(), "ab");
}

TEST(BoardControlSysfs, ReadSysfsU32ParsesLikeAnUnsignedDecimal) {
    TempRoot temp;
    struct Case {
        std::optional<std::string> content;
        std::variant<std::uint32_t, std::string> want;
    };
    const Case cases[] = {
        {"906\n", 906u},
        {"+12", 12u},
        {"  4294967295 ", 4294967295u},
        {"", "GPIO error: parse /n: cannot parse integer from empty string"},
        {"0x10", "GPIO error: parse /n: invalid digit found in string"},
        {"-1", "GPIO error: parse /n: invalid digit found in string"},
        {"4294967296", "GPIO error: parse /n: number too large to fit in target type"},
        {std::nullopt, "GPIO error: read /n: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        if (c.content) {
            temp.write("/n", *c.content);
        } else if (temp.exists("/n")) {
            std::filesystem::remove(temp.path("/n"));
        }
        const auto got = read_sysfs_u32(temp.root(), "/n");
        if (std::holds_alternative<std::uint32_t>(c.want)) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, std::get<std::uint32_t>(c.want));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.want));
        }
    }
}

TEST_F(SimBoardControl, SysfsLineOperationsReportTheirTexts) {
    const HwEnv e = env();
    // An exported line is not exported again and costs no settle time.
    sysfs->add_gpio(900, "1", "out");
    ASSERT_TRUE(export_gpio(e, 900));
    EXPECT_TRUE(sysfs->writes().empty());
    EXPECT_TRUE(clock->sleeps().empty());

    sysfs->fail_export(901, EBUSY);
    EXPECT_EQ(export_gpio(e, 901).error().to_string(),
              "platform error: export GPIO 901: Device or resource busy (os error 16)");
    EXPECT_EQ(set_gpio_direction_out(e.root, 902).error().to_string(),
              "platform error: GPIO 902 direction: No such file or directory (os error 2)");
    EXPECT_EQ(write_gpio_value(e.root, 902, true).error().to_string(),
              "platform error: GPIO 902 value: No such file or directory (os error 2)");
    EXPECT_EQ(read_gpio_value(e.root, 902).error().to_string(),
              "platform error: GPIO 902 read: No such file or directory (os error 2)");
    EXPECT_EQ(*read_gpio_value(e.root, 900), true);
    sysfs->pin_read("/sys/class/gpio/gpio900/value", " 1\n");
    EXPECT_EQ(*read_gpio_value(e.root, 900), true);
    sysfs->pin_read("/sys/class/gpio/gpio900/value", "high");
    EXPECT_EQ(*read_gpio_value(e.root, 900), false);
}

TEST_F(SimBoardControl, SysfsPulseReturnsTheFirstFailureUnchanged) {
    temp.write(DT_41200000, line_names({"HB0_RESET"}));  // GPIO 902: sysfs
    sysfs->add_gpio(902, "1", "in");
    sysfs->fail_writes("/sys/class/gpio/gpio902/value", EIO, 1);
    const auto r = pulse_hashboard_reset(env(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "platform error: GPIO 902 value: Input/output error (os error 5)");
    // Nothing after the failed write: no hold, no release.
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_TRUE(value_writes(902).empty());
    EXPECT_FALSE(logs.contains(PULSED));
}

TEST_F(SimBoardControl, PhysicalMemoryFailuresCarryTheirOwnTexts) {
    mem->fail_open(EACCES);
    auto r = pulse_hashboard_reset(env(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "platform error: open /dev/mem: Permission denied (os error 13)");

    mem->fail_open(0);
    mem->fail_map(0x41210000, EINVAL);
    const std::uint8_t slots[] = {0, 1};
    r = hold_am2_reset_sysfs(env(), slots, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "platform error: mmap PL GPIO bank at 0x41210000: Invalid argument (os error 22)");
    EXPECT_TRUE(bank->stores().empty());
}

// ---- multi-slot holds and the split reset ----------------------------------

TEST_F(SimBoardControl, RepointHoldEnforcesTheFloorAndReleasesEveryLine) {
    EnvOverride on(std::string(REPOINT_ENV), "1");
    struct Case {
        std::uint64_t requested;
        HwClock::Duration held;
    };
    for (const Case c : {Case{500, 1800ms}, Case{2500, 2500ms}}) {
        SCOPED_TRACE(c.requested);
        clock->clear_sleeps();
        sysfs->clear_writes();
        logs.clear();
        const std::uint8_t slots[] = {0, 1, 2, 3};
        ASSERT_TRUE(hold_am2_reset_sysfs(env(), slots, c.requested));

        for (std::uint32_t gpio = 897; gpio <= 900; ++gpio) {
            EXPECT_EQ(value_writes(gpio), (std::vector<std::string>{"0", "1"}));
            EXPECT_EQ(sysfs->gpio_attr(gpio, "direction"), "out");
        }
        // Export settles only for lines not yet exported (the first round).
        const auto sleeps = clock->sleeps();
        ASSERT_FALSE(sleeps.empty());
        EXPECT_EQ(sleeps.back(), c.held);

        const auto done = logs.with_message(
            "am2 hashboard resets pulsed via plain-kernel-sysfs LOW->hold->HIGH (R5 re-point, bosminer-faithful)");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("low_slots"), "[0, 1, 2, 3]");
        EXPECT_EQ(done[0].field("high_slots"), "[0, 1, 2, 3]");
        EXPECT_EQ(done[0].field("requested_hold_ms"), fmt::format("{}", c.requested));
        EXPECT_EQ(done[0].field("effective_hold_ms"), fmt::format("{}", c.held.count() / 1'000'000));
        EXPECT_EQ(done[0].field("floor_ms"), "1800");
        EXPECT_EQ(done[0].field("mechanism"), "sysfs-repoint");
        const auto asserted =
            logs.with_message("HBx_RESET asserted LOW (sysfs active-LOW) — bosminer-faithful cold reset pulse");
        ASSERT_EQ(asserted.size(), 4u);
        EXPECT_EQ(asserted[0].field("hold_ms"), fmt::format("{}", c.held.count() / 1'000'000));
        EXPECT_EQ(logs.with_message("HBx_RESET released HIGH (sysfs) — cold reset pulse complete").size(), 4u);
    }
}

TEST_F(SimBoardControl, RepointHoldRefusesAShortfallBeforeDrivingAnyLine) {
    EnvOverride on(std::string(REPOINT_ENV), "on");
    sysfs->fail_export(898, EBUSY);
    const std::uint8_t slots[] = {0, 1, 2, 3};
    const auto r = hold_am2_reset_sysfs(env(), slots, 500);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "platform error: board-control: hold_am2_reset_sysfs only exported/directed 3 of 4 requested HB_RESET "
              "slots: [(0, 897), (2, 899), (3, 900)]");
    for (std::uint32_t gpio = 897; gpio <= 900; ++gpio) EXPECT_TRUE(value_writes(gpio).empty());
    const auto warn = logs.with_message(
        "HBx_RESET sysfs export failed (slot may be unpopulated/kernel-claimed); skipping this slot");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("slot"), "1");
    EXPECT_EQ(warn[0].field("mechanism"), "sysfs-repoint");

    const std::uint8_t bad[] = {0, 7};
    EXPECT_EQ(hold_am2_reset_sysfs(env(), bad, 500).error().to_string(),
              "platform error: board-control: reset slot 7 out of range (0..4)");
}

TEST_F(SimBoardControl, RepointHoldLineThatDoesNotFollowFailsItsSlotAndKeepsTheOthersLow) {
    EnvOverride on(std::string(REPOINT_ENV), "TRUE");
    sysfs->add_gpio(897, "1", "out");
    sysfs->add_gpio(898, "1", "out");
    sysfs->pin_read("/sys/class/gpio/gpio897/value", "1");
    const std::uint8_t slots[] = {0, 1};
    const auto r = hold_am2_reset_sysfs(env(), slots, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "platform error: board-control: hold_am2_reset_sysfs only drove 1 of 2 requested HB_RESET slots LOW: "
              "[(1, 898)]");
    const auto warn = logs.with_message("HBx_RESET sysfs assert-LOW failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"),
              "platform error: GPIO 897 readback mismatch after write: expected 0, observed 1");
    // Not released: slot 1 stays asserted, no hold was slept.
    EXPECT_EQ(sysfs->gpio_attr(898, "value"), "0");
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(SimBoardControl, DevmemHoldClearsTheUnionTogetherForTheRequestedTime) {
    EnvOverride tri_on(std::string(SET_TRI_ENV), "1");
    auto ro_mem = std::make_shared<sim::FakePhysMem>();
    auto ro_bank = sim::PlGpioBank::place_in(*ro_mem, clock, /*tri_read_only=*/true);
    ro_bank->set_data(0x0000'000F);
    HwEnv e = env();
    e.mem = ro_mem;
    const std::uint8_t slots[] = {0, 2};
    ASSERT_TRUE(hold_am2_reset_sysfs(e, slots, 500));

    const auto stores = ro_bank->data_stores();
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0], (sim::PlGpioBank::Store{0ms, 0x00, 0x0000'001A}));
    EXPECT_EQ(stores[1], (sim::PlGpioBank::Store{500ms, 0x00, 0x0000'001F}));
    EXPECT_EQ(clock->sleeps(), std::vector<HwClock::Duration>{500ms});
    EXPECT_EQ(ro_mem->live_mappings(), 0);

    const auto cleared = logs.with_message(TRI_MULTI);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].field("target_bits"), "0x00000015");
    EXPECT_EQ(cleared[0].field("bits_cleared"), "false");
    const auto held = logs.with_message("am2 hashboard resets held (multi-slot simultaneous, AXI-GPIO 0x41210000)");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field("slots"), "[0, 2]");
    EXPECT_EQ(held[0].field("reset_bits_union"), "0x00000005");
    EXPECT_EQ(held[0].field("hold_ms"), "500");
    EXPECT_EQ(held[0].field("method"), "devmem");
    EXPECT_TRUE(sysfs->writes().empty());
}

TEST_F(SimBoardControl, SplitResetNeedsTheSwitchAndDrivesLowThenHigh) {
    const std::uint8_t slots[] = {0, 1};
    EXPECT_EQ(release_resets_high(env(), slots).error().to_string(),
              "platform error: release_resets_high requires BROVA_AM2_HB_RESET_REPOINT (sysfs split path)");
    EXPECT_EQ(assert_resets_low(env(), slots).error().to_string(),
              "platform error: assert_resets_low requires BROVA_AM2_HB_RESET_REPOINT (sysfs split path)");
    EXPECT_TRUE(sysfs->writes().empty());

    EnvOverride on(std::string(REPOINT_ENV), "yes");
    ASSERT_TRUE(assert_resets_low(env(), slots));
    EXPECT_EQ(sysfs->gpio_attr(897, "value"), "0");
    EXPECT_EQ(sysfs->gpio_attr(898, "value"), "0");
    EXPECT_EQ(logs.with_message("HBx_RESET asserted LOW (split assert; rail will energize while held, bosminer order)")
                  .at(1)
                  .field("mechanism"),
              "sysfs-repoint-split");

    sysfs->clear_writes();
    ASSERT_TRUE(release_resets_high(env(), slots));
    EXPECT_EQ(sysfs->gpio_attr(897, "value"), "1");
    EXPECT_EQ(sysfs->gpio_attr(898, "value"), "1");
    // The release neither exports nor sets the direction.
    for (const auto& w : sysfs->writes()) EXPECT_TRUE(w.path.ends_with("/value")) << w.path;
}

TEST_F(SimBoardControl, SplitResetReportsPartialResults) {
    EnvOverride on(std::string(REPOINT_ENV), "1");
    const std::uint8_t with_bad[] = {0, 5};
    EXPECT_EQ(assert_resets_low(env(), with_bad).error().to_string(),
              "platform error: assert_resets_low: reset slot 5 out of range (known slots: 0..4)");
    EXPECT_EQ(sysfs->gpio_attr(897, "value"), "0");  // slot 0 stays low

    sysfs->fail_export(899, EBUSY);
    const std::uint8_t slots[] = {1, 2};
    EXPECT_EQ(assert_resets_low(env(), slots).error().to_string(),
              "platform error: assert_resets_low: only drove 1 of 2 requested HB_RESET slots LOW: [(1, 898)]");
    EXPECT_EQ(logs.with_message("assert_resets_low: export failed (slot may be unpopulated); skipping").size(), 1u);

    const std::uint8_t missing[] = {3};
    EXPECT_EQ(release_resets_high(env(), missing).error().to_string(),
              "platform error: release_resets_high: no requested HB_RESET sysfs line was driven HIGH");
    const std::uint8_t mixed[] = {0, 3};
    EXPECT_EQ(release_resets_high(env(), mixed).error().to_string(),
              "platform error: release_resets_high: only drove 1 of 2 requested HB_RESET slots HIGH: [(0, 897)]");
    const std::uint8_t bad_release[] = {9};
    EXPECT_EQ(release_resets_high(env(), bad_release).error().to_string(),
              "platform error: release_resets_high: reset slot 9 out of range (known slots: 0..4)");
}

}  // namespace
}  // namespace brovand_hal::board_control

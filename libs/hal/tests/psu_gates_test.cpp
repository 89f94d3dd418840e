/*
 * Runs the gate that holds a power supply's PWR_CONTROL line over sysfs GPIO against a fake sysfs
 * tree and a fake clock. A gate test puts the polarity variables in place first, because the open
 * reads them, then opens a gate on a Board and looks at the returned error or gate, the attributes
 * left in the tree, the log events and the ordered list of writes. That list matters as much as
 * the end state: a line can end at the right level and still have switched the supply on along the
 * way.
 */
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/psu_bypass_gate.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using brovand_hal::psu_gpio_gate::PwrControlGate;
using brovand_hal::psu_gpio_gate::resolve_gpio_spec;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::FakeSysfs;

constexpr const char* LOW = "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW";
constexpr const char* HIGH = "BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH";
// Compared with to_string(), so it carries the "GPIO error: " prefix that the texts handed to
// HalError::gpio below leave out. Neither variable set and both set give this same text.
constexpr const char* POLARITY_TEXT =
    "GPIO error: PWR_CONTROL gpio907 polarity unknown or conflicting; set exactly one of "
    "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1";

// Member order matters: sysfs is built from temp and clock, so both have to be declared before it.
struct Board {
    TempRoot temp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FakeSysfs> sysfs = FakeSysfs::create(temp, clock);
    [[nodiscard]] HwEnv env() const {
        HwEnv e;
        e.root = sysfs->root();
        // The clock is shared, not made anew, so sleeps of the code under test can be read back
        // from the board's clock.
        e.clock = clock;
        return e;
    }
    // "path=bytes" of every write under the line's directory and the export
    // files, in order.
    [[nodiscard]] std::vector<std::string> line_writes() const {
        std::vector<std::string> out;
        for (const auto& w : sysfs->writes_under("/sys/class/gpio")) {
            // A refused write stays in the list with a suffix, so a test that expects the bare
            // entry also proves that the write was accepted.
            out.push_back(w.path + "=" + w.bytes + (w.error != 0 ? " (refused)" : ""));
        }
        return out;
    }
};

// The file holds NUL-ended names, and a name's place in it, counted from 0, is added to the
// controller's base: PSU_EN has place 3, and 897 + 3 = 900. The length 13 is passed because
// std::string would otherwise stop at the first NUL; it is three names of 2 bytes plus the 7 bytes
// of PSU_EN with its NUL.
TEST(PsuGateSpecTest, ResolvesNumbersLabelsAndDeviceTreeNames) {
    Board board;
    // The second device-tree file names line 3 "PSU_EN" (base 897).
    board.temp.write("/sys/firmware/devicetree/base/amba/gpio@41210000/gpio-line-names",
                     std::string("A\0B\0C\0PSU_EN\0", 13));
    // The type held by expected picks the check: a number asks for success with that line, a
    // string for a failure with exactly that text.
    struct Case {
        std::optional<std::string> spec;
        std::variant<std::uint32_t, std::string> expected;
    };
    // No spec and a blank one fall back to 907, but "label:" with nothing after it is an error.
    // PWR_CONTROL matches in upper, lower or mixed case, while device-tree names must match
    // exactly: PSU_EN gives 900 and psu_en fails. A bare word is looked up as a label; a bare run
    // of digits is a number, so 999999999999 is reported as too large for 32 bits instead of as an
    // unknown label.
    const std::vector<Case> cases = {
        {std::nullopt, 907U},
        {"  ", 907U},
        {"label:pwr_control", 907U},
        {"PWR_CONTROL", 907U},
        {"Pwr_Control", 907U},
        {"gpio:907", 907U},
        {"gpio: +12 ", 12U},
        {"907", 907U},
        {"PSU_EN", 900U},
        {"label: PSU_EN ", 900U},
        {"gpio:abc", std::string("invalid gpio spec 'gpio:abc': invalid digit found in string")},
        {"999999999999", std::string("invalid gpio number '999999999999': number too large to fit in target type")},
        {"label:", std::string("empty GPIO label spec")},
        {"psu_en", std::string("failed to resolve GPIO label 'psu_en' from DT gpio-line-names")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.value_or("<none>"));
        // The view points into c.spec, which lives in cases for the whole loop. A missing spec is
        // passed on as nullopt, so it is tested apart from the blank one.
        auto got = resolve_gpio_spec(board.env().root,
                                     c.spec ? std::optional<std::string_view>(*c.spec) : std::nullopt);
        if (const auto* line = std::get_if<std::uint32_t>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(*got, *line);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), HalError::gpio(std::get<std::string>(c.expected)));
        }
    }
}

// Opening used to make line 907 an output (driving it low) before it found
// the polarity unknown: on an active-low supply that switched the output on.
// The line must not be touched at all.
TEST(SimPsuGateTest, UnknownPolarityRefusesBeforeTouchingTheLine) {
    // Undecided in two ways: neither variable set, or both. "yes" has to count as true here; if it
    // did not, LOW alone would be in force and the open would succeed.
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both);
        Board board;
        // Exported beforehand as an input, so there is a direction to read back after the refusal.
        // The empty write list covers export and unexport as well, since line_writes() takes in
        // everything under /sys/class/gpio.
        board.sysfs->add_gpio(907, "1", "in");
        auto low = both ? EnvOverride(LOW, "1") : EnvOverride::unset(LOW);
        auto high = both ? EnvOverride(HIGH, "yes") : EnvOverride::unset(HIGH);
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error().to_string(), POLARITY_TEXT);
        EXPECT_TRUE(board.line_writes().empty());
        EXPECT_EQ(board.sysfs->gpio_attr(907, "direction"), "in");
    }
}

TEST(SimPsuGateTest, AssertsWithPolarityAndRestoresWhatItFound) {
    struct Case {
        bool active_low;
        std::string asserted;
    };
    // The asserted level is the one that switches the supply on: 0 for an active-low control, 1
    // for an active-high one.
    for (const auto& c : {Case{true, "0"}, Case{false, "1"}}) {
        SCOPED_TRACE(c.active_low);
        Board board;
        // The padded " 1 " and the upper-case "TRUE" must count as set, or the open would refuse
        // for unknown polarity.
        auto low = c.active_low ? EnvOverride(LOW, " 1 ") : EnvOverride::unset(LOW);
        auto high = c.active_low ? EnvOverride::unset(HIGH) : EnvOverride(HIGH, "TRUE");
        // Made before the open, because the assert event is logged there.
        CaptureSubscriber logs;
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_TRUE(gate.has_value()) << gate.error().to_string();
        EXPECT_TRUE(gate->exported_by_us());
        EXPECT_EQ(gate->recorded_direction(), "in");
        EXPECT_EQ(gate->recorded_value(), std::optional<std::uint8_t>(0));
        EXPECT_EQ(board.sysfs->gpio_attr(907, "direction"), "out");
        EXPECT_EQ(board.sysfs->gpio_attr(907, "value"), c.asserted);
        // The export settles 50 ms before the line is used.
        EXPECT_EQ(board.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>{std::chrono::milliseconds(50)});
        const auto asserted = logs.with_message("PWR_CONTROL asserted before PSU init (sysfs readback recorded)");
        ASSERT_EQ(asserted.size(), 1U);
        // No spec was given, so the event names the default label.
        EXPECT_EQ(asserted[0].field("spec"), "label:PWR_CONTROL");
        // The raw level read back: 1 is true.
        EXPECT_EQ(asserted[0].field("observed_asserted"), c.active_low ? "Some(false)" : "Some(true)");

        ASSERT_TRUE(gate->restore().has_value());
        EXPECT_FALSE(gate->active());
        EXPECT_FALSE(board.sysfs->gpio_exported(907));
        // The undo runs backwards: direction first, then unexport, since the direction file is
        // gone once the line is unexported. The recorded 0 is not written back, because the line
        // was found as an input and drove nothing.
        const std::vector<std::string> expected = {
            "/sys/class/gpio/export=907",
            "/sys/class/gpio/gpio907/direction=out",
            "/sys/class/gpio/gpio907/value=" + c.asserted,
            "/sys/class/gpio/gpio907/direction=in",
            "/sys/class/gpio/unexport=907",
        };
        EXPECT_EQ(board.line_writes(), expected);
        EXPECT_TRUE(logs.contains("PWR_CONTROL restored"));

        // A second restore does nothing and says nothing.
        logs.clear();
        ASSERT_TRUE(gate->restore().has_value());
        EXPECT_EQ(board.line_writes().size(), expected.size());
        EXPECT_TRUE(logs.events().empty());
    }
}

// A line found driven on (another program left the supply on) used to be put
// back driven on when the run ended, switching the supply on again after the
// stop had cut it. It is left driven off, and the change is logged.
TEST(SimPsuGateTest, ALineFoundDrivenOnIsLeftDrivenOff) {
    struct Case {
        bool active_low;
        std::string on;
        // In the sysfs GPIO interface, writing "high" or "low" to direction makes the line an
        // output already at that level, so it does not pass through the other level on the way.
        std::string off_direction;
        std::string off;
    };
    for (const auto& c : {Case{true, "0", "high", "1"}, Case{false, "1", "low", "0"}}) {
        SCOPED_TRACE(c.active_low);
        Board board;
        // The line is exported before the open, so neither an export nor an unexport may show up
        // in the writes below.
        board.sysfs->add_gpio(907, c.on, "out");
        auto low = c.active_low ? EnvOverride(LOW, "1") : EnvOverride::unset(LOW);
        auto high = c.active_low ? EnvOverride::unset(HIGH) : EnvOverride(HIGH, "1");
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_TRUE(gate.has_value()) << gate.error().to_string();
        EXPECT_EQ(gate->recorded_direction(), "out");
        // Starts after the open, so the message checked below must come from restore().
        CaptureSubscriber logs;
        ASSERT_TRUE(gate->restore().has_value());
        // For the active-low case: the line is found at 0, which is on. The open writes out and 0,
        // and restore() then writes high and 1, not the recorded 0.
        const std::vector<std::string> expected = {
            "/sys/class/gpio/gpio907/direction=out",
            "/sys/class/gpio/gpio907/value=" + c.on,
            "/sys/class/gpio/gpio907/direction=" + c.off_direction,
            "/sys/class/gpio/gpio907/value=" + c.off,
        };
        EXPECT_EQ(board.line_writes(), expected);
        EXPECT_EQ(board.sysfs->gpio_attr(907, "value"), c.off);
        EXPECT_TRUE(logs.contains("PWR_CONTROL was driven on when the daemon took it; leaving it driven off"));
    }
}

// A readback mismatch used to leave the line exported and asserted the wrong
// way; now the recorded state is put back and the line unexported before the
// error is returned.
TEST(SimPsuGateTest, ReadbackFailuresHandTheLineBack) {
    // Active-low, so the open drives 0 in both cases and a readback of 1 is the mismatch.
    EnvOverride low(LOW, "1");
    auto high = EnvOverride::unset(HIGH);
    struct Case {
        // Results handed out to successive reads of the value file; an errno in place of a string
        // makes that read fail.
        std::vector<std::expected<std::string, int>> value_reads;  // at open, after assert
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"0", "1"},
         "GPIO error: PWR_CONTROL gpio907 readback mismatch after assert: wrote 0 (active_low=true), read 1"},
        {{"0", std::unexpected(EIO)}, "GPIO error: PWR_CONTROL gpio907 readback unavailable after assert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Board board;
        board.sysfs->script_reads("/sys/class/gpio/gpio907/value", c.value_reads);
        // Exported by the open itself, so the export must be undone.
        auto gate = PwrControlGate::open(board.env(), "gpio:907");
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error().to_string(), c.error);
        // The failed open returns no gate that could be restored later, so it has to undo its own
        // work: the recorded direction goes back first, then the export is undone.
        const std::vector<std::string> expected = {
            "/sys/class/gpio/export=907",
            "/sys/class/gpio/gpio907/direction=out",
            "/sys/class/gpio/gpio907/value=0",
            "/sys/class/gpio/gpio907/direction=in",
            "/sys/class/gpio/unexport=907",
        };
        EXPECT_EQ(board.line_writes(), expected);
        EXPECT_FALSE(board.sysfs->gpio_exported(907));
    }
}

TEST(SimPsuGateTest, ExportAndWriteFailures) {
    EnvOverride low(LOW, "1");
    {
        Board board;
        // EBUSY gets an error text and a log line of its own, since it means that the kernel holds
        // the line. EPERM in the next block comes back as the plain system error.
        board.sysfs->fail_export(907, EBUSY);
        CaptureSubscriber logs;
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error(), HalError::gpio("PWR_CONTROL GPIO 907 is kernel-claimed (EBUSY); cannot verify/assert "
                                               "PSU gate"));
        EXPECT_TRUE(logs.contains("GPIO 907 EBUSY on sysfs export — kernel already claims the line (no consumer "
                                  "label; likely Xilinx xps-gpio default hold)"));
    }
    {
        Board board;
        board.sysfs->fail_export(907, EPERM);
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error(), HalError::gpio("export GPIO 907: Operation not permitted (os error 1)"));
    }
    {
        // A refused value write: the direction is put back, the line (found
        // exported) stays exported.
        Board board;
        board.sysfs->add_gpio(907, "1", "out");
        board.sysfs->fail_writes("/sys/class/gpio/gpio907/value", EIO, 1);
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_FALSE(gate.has_value());
        EXPECT_EQ(gate.error(), HalError::gpio("GPIO 907 value 0: Input/output error (os error 5)"));
        EXPECT_TRUE(board.sysfs->gpio_exported(907));
        // Level 1 is off for an active-low supply, so the refused open leaves the supply off, as
        // it was found.
        EXPECT_EQ(board.sysfs->gpio_attr(907, "value"), "1");
        EXPECT_EQ(board.sysfs->gpio_attr(907, "direction"), "out");
    }
}

TEST(SimPsuGateTest, OtherLinesRecordTheReadbackOnly) {
    auto low = EnvOverride::unset(LOW);
    auto high = EnvOverride::unset(HIGH);
    Board board;
    board.sysfs->add_gpio(42, "1", "out");
    // Reads of the value now give 0 while the stored level is 1. On 907 such a mismatch fails the
    // open; here it is just logged as the observed level.
    board.sysfs->pin_read("/sys/class/gpio/gpio42/value", "0");
    CaptureSubscriber logs;
    auto gate = PwrControlGate::open(board.env(), "42");
    ASSERT_TRUE(gate.has_value());
    EXPECT_FALSE(gate->exported_by_us());
    EXPECT_EQ(board.sysfs->gpio_attr(42, "value"), "1");
    const auto asserted = logs.with_message("PWR_CONTROL asserted before PSU init (sysfs readback recorded)");
    ASSERT_EQ(asserted.size(), 1U);
    EXPECT_EQ(asserted[0].field("observed_asserted"), "Some(false)");
    EXPECT_EQ(asserted[0].field("spec"), "42");
}

TEST(SimPsuGateTest, RestoreFollowsTheRecordedState) {
    EnvOverride low(LOW, "1");
    struct Case {
        std::string direction;
        std::optional<std::string> value;  // none: unreadable at open
        std::vector<std::string> restore_writes;
    };
    // An output with a known level is put back by direction=high or low and then the value; 1 is
    // off here, so it may be driven again. Without a level just the direction can be restored. An
    // unexpected direction such as "weird" is not written back: the stored value decides, and
    // without one the line becomes an input, which drives nothing.
    const std::vector<Case> cases = {
        {"out", "1", {"/sys/class/gpio/gpio907/direction=high", "/sys/class/gpio/gpio907/value=1"}},
        {"out", std::nullopt, {"/sys/class/gpio/gpio907/direction=out"}},
        {"in", "0", {"/sys/class/gpio/gpio907/direction=in"}},
        {"weird", "1", {"/sys/class/gpio/gpio907/direction=high", "/sys/class/gpio/gpio907/value=1"}},
        {"weird", std::nullopt, {"/sys/class/gpio/gpio907/direction=in"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction + "/" + c.value.value_or("?"));
        Board board;
        board.sysfs->add_gpio(907, c.value.value_or("0"), c.direction);
        // One failing read is scripted, the one that records the state at open. The readback after
        // the assert must still work, or the open would be refused.
        if (!c.value) board.sysfs->script_reads("/sys/class/gpio/gpio907/value", {std::unexpected(EIO)});
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_TRUE(gate.has_value()) << gate.error().to_string();
        // Drops the writes made by the open, so that the comparison below sees those of restore()
        // alone.
        board.sysfs->clear_writes();
        CaptureSubscriber logs;
        ASSERT_TRUE(gate->restore().has_value());
        EXPECT_EQ(board.line_writes(), c.restore_writes);
        EXPECT_EQ(logs.contains("Unexpected GPIO direction while restoring PWR_CONTROL; falling back to stored value"),
                  c.direction == "weird");
        // The line was exported before the gate took it, so the gate must not unexport it.
        EXPECT_TRUE(board.sysfs->gpio_exported(907));
    }
}

TEST(SimPsuGateTest, FailedRestoreKeepsTheGateActiveAndDropWarns) {
    EnvOverride low(LOW, "1");
    Board board;
    // Declared outside the block, so it is still listening when the gate is destroyed at the
    // block's end.
    CaptureSubscriber logs;
    {
        auto gate = PwrControlGate::open(board.env(), std::nullopt);
        ASSERT_TRUE(gate.has_value());
        // Set after the open, which has to write the direction itself to get this far.
        board.sysfs->fail_writes("/sys/class/gpio/gpio907/direction", EIO);
        auto restored = gate->restore();
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error(), HalError::gpio("GPIO 907 direction in: Input/output error (os error 5)"));
        // Staying active is what lets the destructor try once more; a gate marked inactive would
        // leave the line asserted without a word.
        EXPECT_TRUE(gate->active());
        EXPECT_TRUE(board.sysfs->gpio_exported(907));
    }
    // Exactly one event: restore() hands its failure to the caller, while the destructor has no
    // caller to tell and logs it.
    const auto warned = logs.with_message("Failed to restore PWR_CONTROL on drop");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("gpio"), "907");
}

TEST(SimPsuGateTest, BypassGateLogsThenReleasesTheLine) {
    EnvOverride low(LOW, "1");
    Board board;
    CaptureSubscriber logs;
    {
        auto bypass =
            brovand_hal::psu_bypass_gate::PsuBypassGate::assert_gate(board.env(), std::nullopt, "APW3++", 12.5);
        ASSERT_TRUE(bypass.has_value());
        EXPECT_EQ(board.sysfs->gpio_attr(907, "value"), "0");
        const auto asserted = logs.with_message("PSU bypass gate asserted (non-smart PSU; no APW I2C)");
        ASSERT_EQ(asserted.size(), 1U);
        EXPECT_EQ(asserted[0].field("model"), "APW3++");
        EXPECT_EQ(asserted[0].field("rail_v"), "12.5");
    }
    // Keeps just the two messages whose order matters. The release has to be announced before the
    // line is let go, so that the log explains the restore that follows.
    std::vector<std::string> order;
    for (const auto& e : logs.events()) {
        if (e.message == "PSU bypass gate releasing" || e.message == "PWR_CONTROL restored") order.push_back(e.message);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"PSU bypass gate releasing", "PWR_CONTROL restored"}));
    EXPECT_FALSE(board.sysfs->gpio_exported(907));

    // LOW is still set from the top of the test, so adding HIGH makes the two conflict. The bypass
    // gate must pass the polarity error on unchanged.
    auto refused = EnvOverride(HIGH, "1");
    auto failed = brovand_hal::psu_bypass_gate::PsuBypassGate::assert_gate(board.env(), std::nullopt, "x", 12.0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), POLARITY_TEXT);
}

}  // namespace

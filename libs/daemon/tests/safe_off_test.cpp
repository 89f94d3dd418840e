/*
 * Runs the safe-off command against a temporary root directory and checks what it leaves behind
 * there. One test covers the choice of cut from the platform text; the others build a Unit, lay
 * out the platform file, GPIO entries and fan-control pages under its root, and then call
 * cmd_safe_off. That layout must be complete before the call, since the command finds its hardware
 * through the root. The results are read back from the same tree and from the captured stderr,
 * which shows the power cut and the fan step as separate outcomes.
 */
#include <brovand/oneshots/safe_off.hpp>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::main {
namespace {

using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_hal::sim::UioPage;

TEST(SafeOffTest, MethodChoice) {
    struct Case {
        std::string_view platform;
        SafeOffCut cut;
    };
    // The am2 rows also start with "zynq", so the am2 rule has to be tried before the plain zynq
    // one. Matching is case-sensitive, and zynq counts only at the start: "Zynq-bm3-am2" and
    // "xx-zynq" are both Unknown, while "my-beaglebone" is recognised in mid-text.
    const Case cases[] = {
        {"zynq-bm3-am2", SafeOffCut::Am2PwrControl},
        {"zynq-bm3-am2-s19jpro", SafeOffCut::Am2PwrControl},
        {"amlogic-s21", SafeOffCut::AmlogicDisablePsu},
        {"x-am3-aml-s19xp", SafeOffCut::AmlogicDisablePsu},
        {"board-a113d", SafeOffCut::AmlogicDisablePsu},
        {"am3-bb", SafeOffCut::BeagleboneDisablePsu},
        {"my-beaglebone", SafeOffCut::BeagleboneDisablePsu},
        {"ti-am335x-x", SafeOffCut::BeagleboneDisablePsu},
        {"cvitek-t19", SafeOffCut::CvitekDisablePsu},
        {"x-cv1835", SafeOffCut::CvitekDisablePsu},
        {"zynq", SafeOffCut::ZynqDisablePsu},
        {"zynq-bm1-s9", SafeOffCut::ZynqDisablePsu},
        {"Zynq-bm3-am2", SafeOffCut::Unknown},
        {"xx-zynq", SafeOffCut::Unknown},
        {"", SafeOffCut::Unknown},
        // Earlier rules win: an am2 text naming am335x is still the am2 cut.
        {"zynq-bm3-am2-am335x", SafeOffCut::Am2PwrControl},
        {"amlogic-cv1835", SafeOffCut::AmlogicDisablePsu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(choose_safe_off_cut(c.platform), c.cut);
    }
}

// One simulated machine. The OneShotIo from io() holds pointers to both streams and a callback
// capturing this, so the Unit has to outlive it and stay where it is.
struct Unit {
    TempRoot root;
    std::ostringstream out;
    std::ostringstream err;
    int pauses = 0;

    // The pause callback counts instead of sleeping, so the waits the command asks for take no
    // real time.
    OneShotIo io() {
        return OneShotIo{root.root(), &out, &err, [this](std::chrono::milliseconds) { ++pauses; }};
    }
};

// The text names uio0, so it fits only tests that place their fan page at index 0. It is the last
// line on stderr whenever the fan step succeeds.
constexpr std::string_view FANS_QUIET = "brovand --safe-off: fans commanded to quiet idle PWM 10 (uio0, Am1S9); RPM is "
                                        "separate proof\n";

TEST(SafeOffTest, NoPlatformFileCutsNothingButQuietsFans) {
    Unit unit;
    const UioPage fan(unit.root, 0, "fan-control");
    // Starts well above the quiet value, so reading 10 afterwards proves that the command wrote
    // the register.
    fan.write(0x10, 100);
    // Status 1 reports that power was not cut, even though the fan step after it succeeds.
    EXPECT_EQ(cmd_safe_off(unit.io()), 1);
    EXPECT_EQ(unit.err.str(),
              "brovand --safe-off: platform='' -> cut=Unknown (cutting ASIC power first, then fans to quiet idle)\n"
              "brovand --safe-off: unknown platform '' — ASIC power was NOT cut. Use the unit's power switch or its "
              "init.d safety path.\n" +
                  std::string(FANS_QUIET));
    EXPECT_EQ(fan.read(0x10), 10u);
    EXPECT_EQ(fan.read(0x14), 10u);
    EXPECT_TRUE(unit.out.str().empty());
}

TEST(SafeOffTest, Am2CutsPwrControlOnlyWithExactlyOnePolarity) {
    struct Case {
        std::optional<std::string> low;
        std::optional<std::string> high;
        int status;
        // The initial "x" is neither logic level, so finding it again means that the line was
        // never driven.
        std::string_view value;  // gpio907/value afterwards
    };
    // The cut drives the line to its inactive level: active-low ends at "1", active-high at "0".
    // Both variables set, or neither, is a refusal. "ON" is accepted as a true value but "True" is
    // not, so that row counts as no polarity at all.
    const Case cases[] = {
        {"1", std::nullopt, 0, "1"},
        {std::nullopt, "ON", 0, "0"},
        {"yes", "yes", 1, "x"},
        {std::nullopt, std::nullopt, 1, "x"},
        {"True", std::nullopt, 1, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low.value_or("-") << "/" << c.high.value_or("-"));
        Unit unit;
        // The surrounding blanks and the newline must be trimmed; the platform text expected on
        // stderr below has neither.
        unit.root.write("/etc/brovaos/platform", "  zynq-bm3-am2-s19j\n");
        brovand_hal::sim::export_gpio(unit.root, 907, "x");
        const UioPage fan(unit.root, 0, "fan-control");
        // An absent value is actively unset, so a variable already present in the environment of
        // the test run cannot decide the polarity. Both overrides are held in locals while the
        // command runs.
        const EnvOverride low = c.low ? EnvOverride("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", *c.low)
                                      : EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
        const EnvOverride high = c.high ? EnvOverride("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", *c.high)
                                        : EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
        EXPECT_EQ(cmd_safe_off(unit.io()), c.status);
        EXPECT_EQ(brovand_hal::sim::gpio_attr(unit.root, 907, "value"), c.value);
        EXPECT_EQ(fan.read(0x10), 10u);
        const std::string err = unit.err.str();
        EXPECT_TRUE(err.starts_with("brovand --safe-off: platform='zynq-bm3-am2-s19j' -> cut=Am2PwrControl "));
        const bool polarity_refused =
            err.find("brovand --safe-off: AM2 PWR_CONTROL polarity unknown or conflicting; set exactly one of "
                     "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1\n") != std::string::npos;
        EXPECT_EQ(polarity_refused, c.status == 1);
        // The fans are quieted even when the polarity is refused and the power stays on.
        EXPECT_TRUE(err.ends_with(FANS_QUIET));
    }
}

TEST(SafeOffTest, PlatformCutsAndTheirFailureTexts) {
    struct Case {
        std::string_view platform;
        std::uint32_t line;  // exported beforehand unless 0
        int status;
        std::string_view failure;  // line on stderr, empty when the cut succeeds
    };
    const Case cases[] = {
        {"am3-aml", 437, 0, ""},
        {"am3-aml", 0, 1,
         "brovand --safe-off: amlogic disable_psu failed: platform error: PSU GPIO disable: No such file or directory "
         "(os error 2)\n"},
        {"am3-bb", 65, 0, ""},
        {"am3-bb", 0, 1,
         "brovand --safe-off: beaglebone disable_psu failed: platform error: write /sys/class/gpio/gpio65/value: No "
         "such file or directory (os error 2)\n"},
        {"cv1835", 412, 0, ""},
        {"cv1835", 0, 1,
         "brovand --safe-off: cvitek disable_psu failed: platform error: CV1835 GPIO 412 write 0: No such file or "
         "directory (os error 2)\n"},
        {"zynq", 907, 0, ""},
        {"zynq", 0, 1,
         "brovand --safe-off: zynq disable_psu_output failed: platform error: failed to export GPIO 907: No such file "
         "or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.platform << " line " << c.line);
        Unit unit;
        unit.root.write("/etc/brovaos/platform", c.platform);
        // The line starts at "1", so the "0" checked later can only come from the cut.
        if (c.line != 0) brovand_hal::sim::export_gpio(unit.root, c.line, "1", "out");
        const UioPage fan(unit.root, 0, "fan-control");
        EXPECT_EQ(cmd_safe_off(unit.io()), c.status);
        if (c.line != 0) {
            EXPECT_EQ(brovand_hal::sim::gpio_attr(unit.root, c.line, "value"), "0");
        }
        const std::string err = unit.err.str();
        // Skips the opening line with the platform and the chosen cut. Without any newline, npos +
        // 1 wraps to 0 and the whole text would be compared.
        const auto first_end = err.find('\n') + 1;
        // An exact match: a successful cut prints nothing between the opening line and the fan
        // line, and a failed one adds just its own line.
        EXPECT_EQ(err.substr(first_end), std::string(c.failure) + std::string(FANS_QUIET));
        EXPECT_EQ(fan.read(0x10), 10u);
    }
}

TEST(SafeOffTest, FanStepOutcomes) {
    {
        // A missing fan block alone does not fail the command.
        Unit unit;
        unit.root.write("/etc/brovaos/platform", "am3-bb");
        brovand_hal::sim::export_gpio(unit.root, 65, "1", "out");
        EXPECT_EQ(cmd_safe_off(unit.io()), 0);
        EXPECT_TRUE(unit.err.str().ends_with(
            "brovand --safe-off: no 'fan-control' UIO found — fans left as-is (power already cut)\n"));
    }
    {
        Unit unit;
        unit.root.write("/etc/brovaos/platform", "am3-bb");
        brovand_hal::sim::export_gpio(unit.root, 65, "1", "out");
        // Only the sysfs names exist, not /dev/uio2, so the fan block is found but cannot be
        // opened.
        unit.root.write("/sys/class/uio/uio2/name", "fan-control");
        unit.root.write("/sys/class/uio/uio3/name", "board-control");
        // Unlike a missing fan block, one that is present but fails to open makes the status 1,
        // although the power cut itself succeeded.
        EXPECT_EQ(cmd_safe_off(unit.io()), 1);
        EXPECT_TRUE(unit.err.str().ends_with(
            "brovand --safe-off: fan-control uio2 open failed (Am2Uio16): failed to open device /dev/uio2: No such "
            "file or directory (os error 2) — power already cut\n"));
    }
}

}  // namespace
}  // namespace brovand::main

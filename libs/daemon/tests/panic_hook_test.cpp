/*
 * Runs the panic actions against a simulated file tree and checks the values they leave in the
 * PWM, GPIO and fan registers. Each PanicPaths test prepares its lines and pages, fills a
 * PanicContextCells for that tree and then calls run(), which takes either the full or the
 * fatal-signal route. Both routes have to leave the same result, so the expectations are written
 * once. The remaining tests cover a second fill, cells that were never filled and the line the
 * installed hook prints.
 */
#include <brovand/entry/panic_hook.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using brovand::main::PanicContextCells;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_hal::sim::export_gpio;
using brovand_hal::sim::gpio_attr;

constexpr const char* PWM0 = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr const char* PWM1 = "/sys/class/pwm/pwmchip0/pwm1/duty_cycle";

// The two ways a panic reaches the hardware: the full actions (terminate,
// task exception) and the prepared writes of the fatal-signal path.
enum class Path { Full, Signal };

// The parameter picks the route, so every TEST_P body runs once per Path. The full route takes a
// pause callback, which here stores the requested duration and returns at once, so no test waits
// in real time.
struct PanicPaths : ::testing::TestWithParam<Path> {
    void run(const PanicContextCells& cells) {
        if (GetParam() == Path::Full) {
            brovand::main::run_panic_actions(cells, [this](std::chrono::milliseconds d) { pauses.push_back(d); });
        } else {
            brovand::main::run_signal_actions(cells);
        }
    }

    TempRoot tree;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_P(PanicPaths, NoPicCutsThePsuAndCapsBothPwmDutiesAt30) {
    tree.write(PWM0, "0");
    tree.write(PWM1, "0");
    export_gpio(tree, 437, "1", "out");
    PanicContextCells cells;
    // A duty of 50 is above the cap of 30. The files take 1000 units per percent, so both end at
    // 30 * 1000 = 30000 and not at 50000.
    ASSERT_TRUE(cells.set(tree.root(), brovand::main::NoPicPanicContext{50}));

    run(cells);

    EXPECT_EQ(tree.read(PWM0), "30000");
    EXPECT_EQ(tree.read(PWM1), "30000");
    // The line started at "1", so "0" proves that the panic wrote it.
    EXPECT_EQ(gpio_attr(tree, 437, "value"), "0");
}

TEST_P(PanicPaths, NoPicWithoutPsuLineStillWritesTheDuties) {
    tree.write(PWM0, "0");
    tree.write(PWM1, "0");
    PanicContextCells cells;
    ASSERT_TRUE(cells.set(tree.root(), brovand::main::NoPicPanicContext{12}));

    run(cells);

    EXPECT_EQ(tree.read(PWM0), "12000");
    EXPECT_EQ(tree.read(PWM1), "12000");
    // Never a new regular file where the kernel would have an attribute.
    EXPECT_FALSE(tree.exists("/sys/class/gpio/gpio437/value"));
}

TEST_P(PanicPaths, BeagleBoneAssertsListedLinesAndDropsTheBoardEnable) {
    brovand_hal::sim::gpio_export_file(tree);
    export_gpio(tree, 60, "0", "in");
    export_gpio(tree, 62, "1", "in");
    export_gpio(tree, 63, "0", "in");
    PanicContextCells cells;
    // Line 61 does not exist on this board: it is skipped and the rest go on.
    ASSERT_TRUE(cells.set(tree.root(), brovand::main::Am3BbPanicContext{{60, 61, 62}, 63, true}));

    run(cells);

    // Both lines start as inputs with different values. Afterwards active_low is 1, so a value of
    // 1 stands for the electrically low level that direction "low" had already set.
    for (std::uint32_t line : {60u, 62u}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(gpio_attr(tree, line, "direction"), "low");
        EXPECT_EQ(gpio_attr(tree, line, "active_low"), "1");
        EXPECT_EQ(gpio_attr(tree, line, "value"), "1");
    }
    EXPECT_FALSE(tree.exists("/sys/class/gpio/gpio61"));
    // The enable line is active high here (the last context field is true), so dropping it means a
    // plain 0 with no inversion.
    EXPECT_EQ(gpio_attr(tree, 63, "direction"), "low");
    EXPECT_EQ(gpio_attr(tree, 63, "active_low"), "0");
    EXPECT_EQ(gpio_attr(tree, 63, "value"), "0");
}

TEST_P(PanicPaths, BeagleBoneActiveLowEnableIsDroppedWithOne) {
    brovand_hal::sim::gpio_export_file(tree);
    export_gpio(tree, 63, "0", "in");
    PanicContextCells cells;
    // No lines are listed and the last field is false, which leaves only an enable line whose off
    // level is 1.
    ASSERT_TRUE(cells.set(tree.root(), brovand::main::Am3BbPanicContext{{}, 63, false}));

    run(cells);

    // Made an output at its raw high level: the active-low boards never see
    // the low (on) level, not even between the direction and value writes.
    EXPECT_EQ(gpio_attr(tree, 63, "direction"), "high");
    EXPECT_EQ(gpio_attr(tree, 63, "value"), "1");
    EXPECT_EQ(gpio_attr(tree, 63, "active_low"), "0");
}

TEST_P(PanicPaths, Am2ForcesPwrControlOffAndParksTheFansLow) {
    // All three variables are pinned, because a value from the environment of the test run could
    // otherwise change the polarity or the fan page.
    EnvOverride low("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1");
    EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    EnvOverride front = EnvOverride::unset("BROVA_AM2_FRONT_FAN_UIO");
    brovand_hal::sim::gpio_export_file(tree);
    export_gpio(tree, 907, "0", "out");
    const brovand_hal::sim::UioPage fans(tree, 0, "fan-control");
    const brovand_hal::sim::UioPage board(tree, 1, "board-control");
    // Both registers start at 100, so a register that the panic skipped would still read 100
    // instead of 30.
    fans.write(0x10, 100);
    fans.write(0x14, 100);
    PanicContextCells cells;
    ASSERT_TRUE(cells.set(tree.root(), brovand::main::Am2HardStopContext{std::nullopt, 40, 80}));

    run(cells);

    // With the active-low switch set, off is the high level, so the line goes from "0" to "1".
    EXPECT_EQ(gpio_attr(tree, 907, "value"), "1");
    EXPECT_EQ(fans.read(0x10), 30u);
    EXPECT_EQ(fans.read(0x14), 30u);
}

// The generator turns the parameter into the test name suffix, so a failure shows which route
// broke.
INSTANTIATE_TEST_SUITE_P(, PanicPaths, ::testing::Values(Path::Full, Path::Signal),
                         [](const auto& param_info) { return param_info.param == Path::Full ? "Full" : "Signal"; });

TEST(PanicContexts, SecondFillLeavesTheFirstInForce) {
    TempRoot tree;
    tree.write(PWM0, "0");
    tree.write(PWM1, "0");
    PanicContextCells cells;
    EXPECT_TRUE(cells.set(tree.root(), brovand::main::NoPicPanicContext{10}));
    // The refused fill must not change anything: the stored duty stays 10, and the signal actions
    // write 10 * 1000 = 10000, not 25000.
    EXPECT_FALSE(cells.set(tree.root(), brovand::main::NoPicPanicContext{25}));
    ASSERT_NE(cells.no_pic.get(), nullptr);
    EXPECT_EQ(cells.no_pic.get()->context.fan_duty, 10);

    brovand::main::run_signal_actions(cells);
    EXPECT_EQ(tree.read(PWM0), "10000");
}

TEST(PanicContexts, EmptyCellsTouchNothing) {
    TempRoot tree;
    // A panic can come before any context is set. The seeded 7 shows up any write, since neither
    // route may touch the file while the cells are empty.
    tree.write(PWM0, "7");
    PanicContextCells cells;
    brovand::main::run_panic_actions(cells, [](std::chrono::milliseconds) {});
    brovand::main::run_signal_actions(cells);
    EXPECT_EQ(tree.read(PWM0), "7");
}

TEST(PanicHook, ReportsTheCauseAfterTheActions) {
    brovand::main::install_panic_hook();
    ::testing::internal::CaptureStderr();
    brovand_common::panic::run_hook(brovand_common::panic::PanicInfo{"chain 3 overheated", "chain.cpp:10:5"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The hooks are process-wide, so both are cleared before the check and cannot stay active for
    // later tests in the same binary.
    brovand_common::panic::set_hook(nullptr);
    brovand_common::panic::set_signal_hook(nullptr);
    // The whole of standard error is compared, so any additional output from the hook would also
    // fail here.
    EXPECT_EQ(err, "brovand: panicked: chain 3 overheated at chain.cpp:10:5\n");
}

}  // namespace

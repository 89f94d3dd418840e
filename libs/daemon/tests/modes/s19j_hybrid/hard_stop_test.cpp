/*
 * Drives an am2 unit's PWR_CONTROL line to its OFF level by several routes and checks both the
 * line and the fan duty that goes with the cut. The tests parse the line setting first, then cut
 * directly, through the logging wrapper, the panic hook and the scope guard. They work on a
 * temporary root with simulated sysfs lines and UIO pages, and a level-recording fake shows what
 * happened between start and end. Polarity comes from two environment variables shared by the
 * process, so tests that cut a line pin both with EnvOverride objects that must outlive the calls.
 */
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand/entry/panic_hook.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using std::chrono::milliseconds;

// An absent, blank or PWR_CONTROL-labelled setting means 907, while a bare number or one after
// lower-case "gpio:" names its own line. Everything else yields nullopt instead of falling back to
// 907, so a mistyped setting cannot cut the wrong line. That covers the upper-case prefix, a plus
// sign, a missing number and 99999999999, which does not fit in 32 bits.
TEST(Am2HardStopTest, PwrControlSpecParsing) {
    struct Case {
        std::optional<std::string_view> spec;
        std::optional<std::uint32_t> line;
    };
    const Case cases[] = {
        {std::nullopt, 907}, {"", 907},           {"  ", 907},          {"pwr_control", 907},
        {"PWR_CONTROL", 907}, {"label:PWR_CONTROL", 907}, {"907", 907}, {"gpio:912", 912},
        {"gpio: 912", 912},  {"GPIO:912", std::nullopt}, {"label:other", std::nullopt},
        {"+912", std::nullopt}, {"gpio:", std::nullopt},  {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // The placeholder keeps the nullopt case apart from the empty string in a failure trace.
        SCOPED_TRACE(c.spec.value_or("<absent>"));
        EXPECT_EQ(parse_pwr_control_gpio(c.spec), c.line);
    }
}

// Both polarity variables start unset, so a value in the host's environment cannot decide a
// result. A test that needs a polarity sets it on top, and the overrides last as long as the
// fixture.
class PwrControlTest : public ::testing::Test {
protected:
    // Records each requested wait instead of sleeping, so tests can assert on the waits. The
    // callable keeps a pointer to the fixture and must not outlive it.
    brovand_hal::Pause pause() {
        return [this](milliseconds d) { waits.push_back(d); };
    }
    TempRoot root;
    std::vector<milliseconds> waits;
    EnvOverride low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
};

TEST_F(PwrControlTest, Line907NeedsExactlyOnePolarityAndWritesNothingOtherwise) {
    // "x" is no valid level, so it survives only if the refused call leaves the value file alone.
    brovand_hal::sim::export_gpio(root, 907, "x");
    auto r = force_pwr_control_off(root.root(), std::nullopt, "test", pause());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "AM2 PWR_CONTROL gpio907 polarity unknown or conflicting; set exactly one of "
              "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1");
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "value"), "x");
    // The direction must be untouched as well, because changing it can already move the line.
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "direction"), "in");

    // With active-low chosen, OFF is level 1. The same line that was refused above is now driven,
    // and "x" becomes "1".
    const EnvOverride on("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1");
    CaptureSubscriber logs;
    ASSERT_TRUE(force_pwr_control_off(root.root(), "907", "cli-safe-off", pause()));
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 907, "value"), "1");
    const auto info = logs.with_message("AM2 home hard-stop forced PWR_CONTROL to the OFF level (readback confirmed)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("reason"), "cli-safe-off");
    EXPECT_EQ(info[0].field("off_value"), "1");
    EXPECT_TRUE(waits.empty());  // already exported: no settling wait
}

// A line other than 907 needs no polarity variable: it counts as active-high, so OFF is level 0.
TEST_F(PwrControlTest, OtherLineDefaultsActiveHighAndIsExportedFirst) {
    // A plain file accepts the export request and keeps its text, which lets the test read back
    // "912", but no gpio912 directory appears as it would under a real kernel.
    root.write("/sys/class/gpio/export", "");
    CaptureSubscriber logs;
    auto r = force_pwr_control_off(root.root(), "gpio:912", "test", pause());
    // The fixture's export file creates no line, so the level write fails.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "AM2 home hard-stop failed to force gpio912 PWR_CONTROL to the OFF level");
    // The last link of the chain is the root cause, so wrapping the error must not lose the
    // system's own message.
    EXPECT_EQ(r.error().chain().back(), "No such file or directory (os error 2)");
    EXPECT_EQ(root.read("/sys/class/gpio/export"), "912");
    // Exactly one settling wait of 20 ms follows the export; a line that already exists gets none.
    EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(20)});
    EXPECT_TRUE(logs.contains("AM2 home hard-stop failed to set PWR_CONTROL direction"));

    // Once the line exists at level 1, the same call succeeds and leaves it at 0.
    brovand_hal::sim::export_gpio(root, 912, "1");
    ASSERT_TRUE(force_pwr_control_off(root.root(), "gpio:912", "test", pause()));
    EXPECT_EQ(brovand_hal::sim::gpio_attr(root, 912, "value"), "0");
}

TEST_F(PwrControlTest, HardStopTurnsFailureIntoAWarning) {
    CaptureSubscriber logs;
    // The wrapper gives its caller no error to handle, so the warning is the only trace of a
    // failed cut. "GPIO:912" fails in the parser because the prefix is case-sensitive, and the log
    // quotes the setting as it was given.
    hard_stop_pwr_control(root.root(), "GPIO:912", "panic-hook", pause());
    const auto warn = logs.with_message("AM2 home hard-stop failed to force PWR_CONTROL to the OFF level");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("spec"), "Some(\"GPIO:912\")");
    EXPECT_EQ(warn[0].field("error"),
              "AM2 home hard-stop could not parse pwr_control_gpio \"GPIO:912\"; PWR_CONTROL not forced low");
}

// The duty is the idle setting capped at 30: idle 20 stays 20, idle 60 becomes 30 and idle 0 stays
// 0. The configured maximum does not show in these results.
TEST(Am2ParkTest, CapsAt30AndRefusesNonAm2Layout) {
    struct Case {
        std::uint8_t idle;
        std::uint8_t max;
        std::uint32_t duty;
    };
    TempRoot root;
    const brovand_hal::sim::UioPage fan(root, 0, "fan-control");
    for (const Case c : {Case{20, 50, 20}, Case{60, 80, 30}, Case{0, 100, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.idle));
        // 77 differs from each duty in the table, so any write by the call would be noticed.
        fan.write(0x10, 77);
        park_fans_low_idle(root.root(), c.idle, c.max, "test");
        EXPECT_EQ(fan.read(0x10), 77u);  // no board-control block: not am2, left alone
    }
    // Adding this page is what makes the root count as am2, so it has to come after the refusal
    // loop. The same calls now write both PWM registers.
    const brovand_hal::sim::UioPage board(root, 1, "board-control");
    for (const Case c : {Case{20, 50, 20}, Case{60, 80, 30}, Case{0, 100, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.idle));
        park_fans_low_idle(root.root(), c.idle, c.max, "test");
        EXPECT_EQ(fan.read(0x10), c.duty);
        EXPECT_EQ(fan.read(0x14), c.duty);
    }
}


// A sysfs line that drives levels as the kernel does, at the supply's OFF
// level ("1", active-low) either as an output or as an input pulled high.
struct PwrControlLine {
    std::string direction;
    // temp and clock are declared ahead of sysfs because members are initialised in declaration
    // order and the fake is built from both.
    TempRoot temp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(temp, clock);
    explicit PwrControlLine(std::string dir) : direction(std::move(dir)) {
        sysfs->set_pull(907, 1);
        sysfs->add_gpio(907, "1", direction);
    }
    // Levels 907 took from the `from`-th change on.
    [[nodiscard]] std::vector<int> levels_from(std::size_t from) const {
        std::vector<int> out;
        const auto changes = sysfs->level_changes(907);
        // With five changes recorded and `from` at 3, this returns the levels of changes 3 and 4.
        // When `from` equals the count, the result is empty.
        for (std::size_t i = from; i < changes.size(); ++i) out.push_back(changes[i].level);
        return out;
    }
};

// No stop of a line already OFF may pass through ON on the way: a direction
// write of "out" alone drives the line low, which powers an active-low supply.
TEST(PwrControlLevels, NoStopEverDrivesAnActiveLowLineOn) {
    const EnvOverride low("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1");
    const EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    const EnvOverride front = EnvOverride::unset("BROVA_AM2_FRONT_FAN_UIO");
    const auto no_wait = [](milliseconds) {};
    for (const std::string direction : {"out", "in"}) {
        SCOPED_TRACE(direction);
        {
            SCOPED_TRACE("hard stop");
            // Each block builds its own line, so the recorded history belongs to one kind of stop
            // alone.
            PwrControlLine line(direction);
            ASSERT_TRUE(force_pwr_control_off(line.sysfs->root(), std::nullopt, "test", no_wait));
            // Level 0 powers the supply here, so the whole history is checked: a short dip to 0
            // would not show in the final value.
            EXPECT_FALSE(line.sysfs->ever_at(907, 0));
            EXPECT_EQ(line.sysfs->gpio_attr(907, "value"), "1");
        }
        {
            SCOPED_TRACE("panic hook, full path");
            PwrControlLine line(direction);
            brovand::main::PanicContextCells cells;
            // The hook gets its root and line setting from these cells alone, so they must be
            // filled before it runs. The absent line setting stands for 907.
            ASSERT_TRUE(cells.set(line.sysfs->root(), brovand::main::Am2HardStopContext{std::nullopt, 10, 30}));
            brovand::main::run_panic_actions(cells, no_wait);
            EXPECT_FALSE(line.sysfs->ever_at(907, 0));
            EXPECT_EQ(line.sysfs->gpio_attr(907, "value"), "1");
        }
        {
            SCOPED_TRACE("panic hook, signal plan replayed through the kernel's rules");
            PwrControlLine line(direction);
            brovand::main::PanicContextCells cells;
            ASSERT_TRUE(cells.set(line.sysfs->root(), brovand::main::Am2HardStopContext{std::nullopt, 10, 30}));
            const std::string base = line.temp.path("/").string();
            // The plan holds finished paths and bytes, and paths include the temporary root.
            // Stripping that prefix and writing through the fake root applies the kernel's
            // direction and level rules, in the order of the plan.
            for (const auto& w : cells.am2_hard_stop.get()->signal_writes) {
                std::string logical = w.path.substr(base.size());
                // If the base ends in a slash, cutting it off also removes the leading slash: base
                // "/r/" turns "/r/sys/a" into "sys/a", which becomes "/sys/a" again here.
                if (!logical.starts_with('/')) logical.insert(0, "/");
                (void)brovand_common::fs::write(line.sysfs->root(), logical, w.bytes);
            }
            EXPECT_FALSE(line.sysfs->ever_at(907, 0));
            EXPECT_EQ(line.sysfs->gpio_attr(907, "value"), "1");
        }
        {
            SCOPED_TRACE("gate restore after a stop");
            PwrControlLine line(direction);
            brovand_hal::HwEnv env;
            env.root = line.sysfs->root();
            env.clock = line.clock;
            auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(env, std::nullopt);
            ASSERT_TRUE(gate.has_value()) << gate.error().to_string();
            ASSERT_TRUE(force_pwr_control_off(line.sysfs->root(), std::nullopt, "guard", no_wait));
            // Opening the gate may power the supply, so only changes made after the stop are
            // judged. The loop below also passes if restore() changes nothing.
            const std::size_t after_stop = line.sysfs->level_changes(907).size();
            ASSERT_TRUE(gate->restore().has_value());
            for (int level : line.levels_from(after_stop)) EXPECT_EQ(level, 1);
        }
    }
}

// The guard cuts the line the supply's gate drove, even when the setting
// names it by a device-tree label and a polarity switch carries a line feed.
TEST(PwrControlLevels, GuardCutsTheLineTheGateResolved) {
    struct Case {
        const char* name;
        const char* env;
        // Holds the value for whichever variable `env` names, so in the third case its "1" selects
        // active-high.
        std::optional<std::string> active_low;
        const char* off;
    };
    const Case cases[] = {
        {"active-low", "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1", "1"},
        {"active-low with a line feed", "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1\n", "1"},
        {"active-high", "BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvOverride clear_low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
        const EnvOverride clear_high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
        // Must be built after the two clears, since one of them unsets the very variable this
        // sets.
        const EnvOverride polarity(c.env, *c.active_low);
        PwrControlLine line("in");
        // The explicit length of 11 keeps the embedded NUL bytes; without it the string would end
        // after "A". HB_PWR is the third name, and the gate is expected to resolve it to 897.
        line.temp.write("/sys/firmware/devicetree/base/amba/gpio@41220000/gpio-line-names",
                        std::string("A\0B\0HB_PWR\0", 11));
        // The pull rests the line at OFF, so reading the other level after the gate opens proves
        // that the gate drove it.
        line.sysfs->set_pull(897, std::string_view(c.off) == "1" ? 1 : 0);
        brovand_hal::HwEnv env;
        env.root = line.sysfs->root();
        env.clock = line.clock;
        auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(env, "label:HB_PWR");
        ASSERT_TRUE(gate.has_value()) << gate.error().to_string();
        ASSERT_EQ(gate->gpio(), 897U);
        EXPECT_NE(line.sysfs->gpio_attr(897, "value"), c.off);  // the gate powered the supply

        brovand::config::BrovandConfig config;
        config.psu.pwr_control_gpio = "label:HB_PWR";
        CaptureSubscriber logs;
        {
            // Leaving this inner scope destroys the guard, and that performs the cut. The gate is
            // still open at that point.
            auto guard = RunScopeGuard::armed({line.sysfs->root(), line.clock, [](milliseconds) {}, nullptr}, config);
        }
        EXPECT_EQ(line.sysfs->gpio_attr(897, "value"), c.off);
        const auto info =
            logs.with_message("AM2 home hard-stop forced PWR_CONTROL to the OFF level (readback confirmed)");
        ASSERT_EQ(info.size(), 1U);
        EXPECT_EQ(info[0].field("gpio"), "897");
        EXPECT_EQ(info[0].field("reason"), "run-scope-drop");
        (void)gate->restore();
    }
}

TEST(RunScopeGuardTest, DisarmedDoesNothingArmedStopsOnce) {
    const EnvOverride low("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1");
    const EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    PwrControlLine line("out");
    // Drops writes recorded while the line was set up, so that an empty list means the guards did
    // nothing.
    line.sysfs->clear_writes();
    { RunScopeGuard disarmed; }
    EXPECT_TRUE(line.sysfs->writes().empty());

    brovand::config::BrovandConfig config;
    auto guard = RunScopeGuard::armed({line.sysfs->root(), line.clock, [](milliseconds) {}, nullptr}, config);
    // Moving an armed guard hands over the duty to stop without carrying it out, so there are
    // still no writes.
    RunScopeGuard moved = std::move(guard);
    EXPECT_TRUE(line.sysfs->writes().empty());
    moved.release();
    const std::size_t after_release = line.sysfs->writes().size();
    EXPECT_GT(after_release, 0U);
    // A second release finds the duty already spent, so the write count must not grow.
    moved.release();
    EXPECT_EQ(line.sysfs->writes().size(), after_release);
}

// An active-low PWR_CONTROL line on 907 and the am2 fan blocks; fans idle 20,
// maximum 60.
struct Am2StopRig {
    // The order matters: the polarity is pinned first, and the two UIO pages are created inside
    // the line's temporary root, so they follow it.
    EnvOverride low{"BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1"};
    EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    PwrControlLine line{"out"};
    brovand_hal::sim::UioPage fan{line.temp, 0, "fan-control"};
    brovand_hal::sim::UioPage board{line.temp, 1, "board-control"};
    brovand::config::BrovandConfig config = [] {
        brovand::config::BrovandConfig c;
        // Idle 20 and maximum 60 lie on either side of the cap of 30, so a register reading tells
        // which of the three rules was applied.
        c.thermal.fan_idle_pwm = 20;
        c.thermal.fan_max_pwm = 60;
        return c;
    }();
};

// The guard lowers the fans only once PWR_CONTROL reads back off; a cut it
// cannot prove keeps them at the maximum and is told to the run's record.
TEST(RunScopeGuardTest, AnUnprovenCutHoldsTheFansAtTheMaximumAndIsRecorded) {
    struct Case {
        const char* name;
        const char* spec;
        bool confirmed;
        std::uint32_t duty;
    };
    // "GPIO:907" is refused by the parser, so no readback can confirm the cut and the duty goes to
    // 60 instead of 20.
    const Case cases[] = {{"line reads off", "gpio:907", true, 20}, {"unparsable line", "GPIO:907", false, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Am2StopRig rig;
        rig.config.psu.pwr_control_gpio = c.spec;
        auto record = std::make_shared<brovand::modes::PowerCutRecord>();
        {
            auto guard =
                RunScopeGuard::armed({rig.line.sysfs->root(), rig.line.clock, [](milliseconds) {}, record}, rig.config);
        }
        EXPECT_EQ(record->confirmed(), c.confirmed);
        EXPECT_EQ(rig.fan.read(brovand_hal::fan::REG_PWM0), c.duty);
        EXPECT_EQ(rig.fan.read(brovand_hal::fan::REG_PWM1), c.duty);
    }
}

// A hard stop's cut that failed holds the fans at the maximum and says so to
// the record; a later one that reads back off makes it good.
TEST(HardStops, TellTheRecordTheLatestCutsWord) {
    Am2StopRig rig;
    const auto no_wait = [](milliseconds) {};
    brovand::modes::PowerCutRecord record;
    // The same record serves both stops: this unparsable setting fails the first, and the valid
    // one below must overwrite that verdict.
    rig.config.psu.pwr_control_gpio = "GPIO:907";
    hard_stop_with_fan_cap(rig.line.sysfs->root(), rig.config, "test", no_wait, &record);
    EXPECT_FALSE(record.confirmed());
    EXPECT_EQ(rig.fan.read(brovand_hal::fan::REG_PWM0), 60U);
    rig.config.psu.pwr_control_gpio = "gpio:907";
    hard_stop_with_fan_cap(rig.line.sysfs->root(), rig.config, "test", no_wait, &record);
    EXPECT_TRUE(record.confirmed());
    // After a confirmed cut this path ends at the cap of 30, whereas the scope guard goes down to
    // the idle duty of 20.
    EXPECT_EQ(rig.fan.read(brovand_hal::fan::REG_PWM0), 30U);
}

TEST(PicAddressLists, ActiveChainsAndExclusion) {
    // Bit i of the mask gives address 0x20 + i, so 0b101 yields 0x20 and 0x22. Bits 3 to 7 yield
    // nothing.
    EXPECT_EQ(active_chain_pic_addresses(0b101), (std::vector<std::uint8_t>{0x20, 0x22}));
    EXPECT_EQ(active_chain_pic_addresses(0b11111000), std::vector<std::uint8_t>{});
    // The result is sorted and loses the excluded address, but duplicates stay: 0x20 appears
    // twice.
    EXPECT_EQ(pic_addresses_except({0x22, 0x20, 0x21, 0x20}, 0x21), (std::vector<std::uint8_t>{0x20, 0x20, 0x22}));
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

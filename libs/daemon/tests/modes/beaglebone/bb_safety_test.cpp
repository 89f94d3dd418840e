// The BeagleBone mode's GPIO steps, safety teardown and reset re-pulse over
// a fake sysfs and simulated dsPIC controllers.

#include "bb_rig.hpp"

#include <brovand/modes/beaglebone/gpio.hpp>
#include <brovand/modes/beaglebone/safety_guard.hpp>
#include <brovand/entry/panic_hook.hpp>

#include <brovand_hal/platform/beaglebone.hpp>

#include <cerrno>
#include <chrono>

namespace brovand::am3_bb_mining::test {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;

// The tests below also spell these numbers out in sysfs paths such as gpio59 and in expected text
// such as "[60, 61, 62]", so a change here has to be carried into those strings.
constexpr std::uint32_t ENABLE = 59;
const std::vector<std::uint32_t> RESETS = {60, 61, 62};
// A teardown ends in one of three ways in these tests: this summary, the INCOMPLETE one, or
// neither when the board enable itself could not be driven off.
constexpr std::string_view COMPLETE =
    "am3-bb: safety guard teardown complete (voltage off, resets asserted, quiet fan cap preserved)";
constexpr std::string_view INCOMPLETE =
    "am3-bb: safety guard drove board-enable OFF (the load-bearing power cut + quiet fan cap), but did NOT confirm "
    "all legs — dsPIC-disable and/or reset-assert reported errors above. Board-enable-off remains the safety net.";

// The text last written to `path`.
std::string last_write(const brovand_hal::sim::FakeSysfs& sysfs, std::string_view path) {
    // Keeps the newest entry by overwriting in recorded order. A path that was never written gives
    // an empty string, which a caller cannot tell from an empty write.
    std::string last;
    for (const auto& w : sysfs.writes_under(path)) last = w.bytes;
    return last;
}

// The returned pause notes the requested time and returns at once. It holds `waits` by reference,
// so the vector must outlive every copy of the pause.
brovand_hal::Pause recorder(std::vector<std::chrono::milliseconds>& waits) {
    return [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
}

// Both pointers may stay null: the guard then runs without fans or without a power-cut record. The
// test keeps its own shared_ptr to read the results after the guard is gone.
Am3BbSafetyGuard::Arming arming(BbRig& rig, bool active_high, std::shared_ptr<brovand_hal::FanBackend> fans = nullptr,
                                std::shared_ptr<brovand::modes::PowerCutRecord> cut = nullptr) {
    // Designated initializers must follow the declaration order of the fields in Arming. The safe
    // duty of 30 agrees with quiet_safe_pwm(40, 100), checked further down.
    return {.root = rig.env.root,
            .clock = rig.clock,
            .reset_gpios = RESETS,
            .board_enable_gpio = ENABLE,
            .board_enable_active_high = active_high,
            .fan_backend = std::move(fans),
            .fan_min_pwm = 40,
            .fan_max_pwm = 100,
            .safe_pwm = 30,
            .power_cut = std::move(cut)};
}

TEST(BbGpio, ExportsOnlyMissingLinesAndNamesEveryFailure) {
    BbRig rig(0);
    std::vector<std::chrono::milliseconds> waits;
    rig.sysfs->add_gpio(60, "0", "in");
    ASSERT_TRUE(export_gpio_output(rig.env.root, 60, true, OutputLevel::Low, recorder(waits)));
    EXPECT_TRUE(waits.empty());  // exported already: no export, no wait
    EXPECT_TRUE(rig.sysfs->writes_under("/sys/class/gpio/export").empty());
    EXPECT_EQ(rig.sysfs->gpio_attr(60, "active_low"), "1");

    ASSERT_TRUE(export_gpio_output(rig.env.root, 70, false, OutputLevel::High, recorder(waits)));
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{10ms});
    EXPECT_EQ(last_write(*rig.sysfs, "/sys/class/gpio/gpio70/direction"), "high");

    // A refused active_low write leaves the line usable.
    rig.sysfs->fail_writes("/sys/class/gpio/gpio60/active_low", EIO);
    // The refusal is tolerated here, while a refused direction write below is an error: without
    // the direction the line is not known to be driven at all.
    EXPECT_TRUE(export_gpio_output(rig.env.root, 60, true, OutputLevel::Low, recorder(waits)));
    EXPECT_TRUE(write_gpio_value(rig.env.root, 60, true));
    EXPECT_EQ(rig.sysfs->gpio_attr(60, "value"), "1");

    rig.sysfs->fail_export(80, EBUSY);
    auto busy = export_gpio_output(rig.env.root, 80, true, OutputLevel::Low, recorder(waits));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "am3-bb: export gpio80 failed");
    // Two entries: a cause is carried along with the message that names the line.
    ASSERT_EQ(busy.error().chain().size(), 2u);

    rig.sysfs->fail_writes("/sys/class/gpio/gpio60/direction", EIO);
    auto dir = export_gpio_output(rig.env.root, 60, true, OutputLevel::Low, recorder(waits));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "am3-bb: write gpio60 direction=low failed");

    auto released = write_gpio_value(rig.env.root, 90, false);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message(), "am3-bb: write release to /sys/class/gpio/gpio90/value failed");
}

TEST(BbGpio, PolarityAndQuietCap) {
    struct Case {
        std::string_view text;
        bool active_high;
    };
    // Only "low", trimmed and in either case, selects active-low. Everything else, including an
    // empty text and the near miss "lo", falls back to active-high, whose off level is "0".
    for (const Case c : {Case{" LOW ", false}, Case{"low", false}, Case{"Low", false}, Case{"high", true},
                         Case{"", true}, Case{"lo", true}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(board_enable_active_high(c.text), c.active_high);
        EXPECT_EQ(board_enable_off_level(c.active_high), c.active_high ? "0" : "1");
    }
    // The three points fit a fan minimum held between 10 and 30 and then limited by the maximum: 5
    // rises to 10, 40 drops to 30, and with a maximum of 8 the 10 is cut to 8.
    EXPECT_EQ(quiet_safe_pwm(5, 100), 10);
    EXPECT_EQ(quiet_safe_pwm(40, 100), 30);
    EXPECT_EQ(quiet_safe_pwm(5, 8), 8);
    EXPECT_EQ(reset_lines_in_use(RESETS, 2), (std::vector<std::uint32_t>{60, 61}));
    // Asking for more lines than are configured yields the whole list instead of reading past its
    // end.
    EXPECT_EQ(reset_lines_in_use(RESETS, 5), RESETS);
}

// Keeps every requested duty in order, so a test can check the sequence and not just the final
// speed. The other answers are fixed, with no tachometer.
struct CountingFans final : brovand_hal::FanBackend {
    std::vector<std::uint8_t> set;
    void set_pwm(std::uint8_t percent) override { set.push_back(percent); }
    std::uint32_t fan_rpm() override { return 0; }
    std::uint8_t current_pwm_percent() override { return set.empty() ? 0 : set.back(); }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override { return {}; }
    std::uint8_t fan_count() override { return 4; }
    bool tach_available() override { return false; }
};

TEST(BbSafetyGuard, EveryLegRunsPastAFailingControllerAndReportsIt) {
    BbRig rig(3);
    for (auto& d : rig.dspics) d->set_bridge_envelope(true);
    // The silent controller is the middle one, so a disable reaching 0x22 proves that the loop
    // carried on after the failure.
    rig.silence(0x21);
    CaptureSubscriber logs;
    auto fans = std::make_shared<CountingFans>();
    auto cut = std::make_shared<brovand::modes::PowerCutRecord>();
    {
        // The quiet duty of the default fan minimum.
        Am3BbSafetyGuard::Arming a = arming(rig, true, fans, cut);
        // It has to differ from the cap of 30. With the helper's value the raise after a failed
        // disable would write the same number twice and prove nothing.
        a.safe_pwm = 10;
        // The teardown runs in the destructor at the closing brace, so every check comes after
        // this block. The rig, with its I2C service, and the log capture are declared earlier and
        // outlive the guard.
        Am3BbSafetyGuard guard(std::move(a));
        guard.attach_dspic(rig.i2c(), {0x20, 0x21, 0x22});
    }
    // A controller that did not take its disable may keep its rail on: the
    // fans go from the quiet duty to the mode's cap, not left at 10 %.
    EXPECT_FALSE(cut->confirmed());
    // The order matters: the quiet duty is set first and raised to 30 only once a disable has
    // failed.
    EXPECT_EQ(fans->set, (std::vector<std::uint8_t>{10, 30}));
    const auto held = logs.with_message(
        "am3-bb: safety guard could not prove every hash board off — fans held at the mode's cap over boards that "
        "may still be powered");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field("fan_pwm"), "30");
    EXPECT_EQ(logs.with_message("am3-bb: safety guard disabled dsPIC voltage").size(), 2u);
    ASSERT_EQ(logs.with_message("am3-bb: safety guard dsPIC disable-voltage failed").size(), 1u);
    EXPECT_EQ(logs.with_message("am3-bb: safety guard dsPIC disable-voltage failed")[0].field("addr"), "0x21");
    // The two answering controllers got DISABLE_VOLTAGE.
    for (int i : {0, 2}) {
        const auto got = rig.dspics[static_cast<std::size_t>(i)]->received_bytes();
        // The whole received stream is compared, so a second command or a repeated disable would
        // fail here too.
        EXPECT_EQ(got, (std::vector<std::uint8_t>{0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A}));
    }
    for (std::uint32_t line : RESETS) {
        SCOPED_TRACE(line);
        // With active_low set, a logical 1 pulls the raw line low, which is the asserted state of
        // a reset.
        EXPECT_EQ(rig.sysfs->gpio_attr(line, "active_low"), "1");
        EXPECT_EQ(rig.sysfs->gpio_attr(line, "value"), "1");
    }
    // The enable is active-high in this test, so "0" is off. The cut is still unconfirmed above,
    // because one attached controller failed its disable.
    EXPECT_EQ(rig.sysfs->gpio_attr(ENABLE, "value"), "0");
    EXPECT_FALSE(logs.contains(COMPLETE));
    ASSERT_EQ(logs.with_message(INCOMPLETE).size(), 1u);
    const auto summary = logs.with_message(INCOMPLETE)[0];
    EXPECT_EQ(summary.field("dspic_disable_ok"), "false");
    EXPECT_EQ(summary.field("resets_asserted_ok"), "true");
    EXPECT_EQ(summary.field("reset_gpios"), "[60, 61, 62]");
}

TEST(BbSafetyGuard, OnlyTheBoardEnableLegDecidesTheSummary) {
    struct Case {
        std::string_view name;
        std::string_view failing;  // a refused path, or none
        bool complete;
        bool incomplete;
        bool enable_warning;
    };
    // The refused reset is gpio61, the middle line, so the check on gpio62 shows whether the loop
    // went on. A refused enable produces its own warning in place of both summaries.
    for (const Case c : {Case{"all legs", "", true, false, false},
                         Case{"reset refused", "/sys/class/gpio/gpio61/value", false, true, false},
                         Case{"enable refused", "/sys/class/gpio/gpio59/value", false, false, true}}) {
        SCOPED_TRACE(c.name);
        // Each case builds a new rig, so an injected write failure cannot leak into the next one.
        BbRig rig(0);
        if (!c.failing.empty()) rig.sysfs->fail_writes(c.failing, EIO);
        CaptureSubscriber logs;
        auto cut = std::make_shared<brovand::modes::PowerCutRecord>();
        // No controllers attached: the dsPIC leg is skipped.
        { Am3BbSafetyGuard guard(arming(rig, true, nullptr, cut)); }
        // The run's record: the rails are proven off unless the enable
        // could not be driven off.
        EXPECT_EQ(cut->confirmed(), !c.enable_warning);
        EXPECT_EQ(logs.contains(COMPLETE), c.complete);
        EXPECT_EQ(logs.contains(INCOMPLETE), c.incomplete);
        EXPECT_EQ(logs.contains("am3-bb: safety guard failed to drive board-enable off"), c.enable_warning);
        // A failing reset line never keeps the next one from being asserted.
        EXPECT_EQ(rig.sysfs->gpio_attr(62, "value"), "1");
    }
}

TEST(BbSafetyGuard, TearsDownOnce) {
    BbRig rig(0);
    Am3BbSafetyGuard guard(arming(rig, true));
    safety_teardown(guard);
    EXPECT_TRUE(guard.torn_down());
    // Forgets the first teardown's writes, so anything recorded afterwards can only come from the
    // second call.
    rig.sysfs->clear_writes();
    safety_teardown(guard);
    EXPECT_TRUE(rig.sysfs->writes().empty());
}

// The kernel's "out" drives the raw level low: on an active-low board enable
// that is "on". Neither the teardown nor either panic path may ever make the
// enable line an output at that level, even for a moment.
TEST(BbSafetyGuard, AnActiveLowEnableIsNeverPulsedOn) {
    {
        BbRig rig(0);
        rig.sysfs->add_gpio(ENABLE, "1", "in");  // boards off: the line rests high
        { Am3BbSafetyGuard guard(arming(rig, false)); }
        // Looks at the line's whole history. The final level alone would miss a short pulse that
        // ended high again.
        EXPECT_FALSE(rig.sysfs->ever_at(ENABLE, 0)) << "the boards were switched on during the teardown";
        EXPECT_EQ(rig.sysfs->level(ENABLE), 1);
        EXPECT_EQ(last_write(*rig.sysfs, "/sys/class/gpio/gpio59/direction"), "high");
    }
    {
        BbRig rig(0);
        rig.sysfs->add_gpio(ENABLE, "1", "in");
        brovand::main::PanicContextCells cells;
        // The last member is the enable's polarity, false for active-low, so the panic path must
        // drive the line high to switch the boards off.
        ASSERT_TRUE(cells.set(rig.env.root, brovand::main::Am3BbPanicContext{{60, 61}, ENABLE, false}));
        brovand::main::run_panic_actions(cells, [](std::chrono::milliseconds) {});
        EXPECT_FALSE(rig.sysfs->ever_at(ENABLE, 0)) << "the panic hook switched the boards on";
        EXPECT_EQ(rig.sysfs->level(ENABLE), 1);
        for (std::uint32_t line : {60u, 61u}) EXPECT_EQ(rig.sysfs->level(line), 0);  // resets asserted
    }
    {
        // The signal path writes the real files: the lines exist already.
        BbRig rig(0);
        for (std::uint32_t line : {60u, 61u, ENABLE}) rig.sysfs->add_gpio(line);
        brovand::main::PanicContextCells cells;
        ASSERT_TRUE(cells.set(rig.env.root, brovand::main::Am3BbPanicContext{{60, 61}, ENABLE, false}));
        brovand::main::run_signal_actions(cells);
        // (The signal path writes in place without truncating.)
        EXPECT_TRUE(rig.tmp.read("/sys/class/gpio/gpio59/direction").starts_with("high"));
        EXPECT_TRUE(rig.tmp.read("/sys/class/gpio/gpio59/value").starts_with("1"));
        EXPECT_TRUE(rig.tmp.read("/sys/class/gpio/gpio60/direction").starts_with("low"));
    }
}

TEST(BbSafetyGuard, RepulseHoldsAllThenReleasesInTurn) {
    BbRig rig(0);
    // The re-pulse writes nothing but value files, so the lines must already be set up as outputs.
    for (std::uint32_t line : RESETS) rig.sysfs->add_gpio(line, "0", "low");
    CaptureSubscriber logs;
    ASSERT_TRUE(repulse_asic_resets(rig.env.root, RESETS, 2, *rig.clock));
    // Two lines give two 10 ms waits, between the 200 ms hold and the final 1100 ms.
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<brovand_hal::HwClock::Duration>{200ms, 10ms, 10ms, 1100ms}));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& w : rig.sysfs->writes()) seen.emplace_back(w.path, w.bytes);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"/sys/class/gpio/gpio60/value", "1"},
                                                                      {"/sys/class/gpio/gpio61/value", "1"},
                                                                      {"/sys/class/gpio/gpio60/value", "0"},
                                                                      {"/sys/class/gpio/gpio61/value", "0"}}));
    EXPECT_EQ(logs.with_message("am3-bb: ASIC resets re-pulsed after dsPIC rail enable")[0].field("reset_gpios"),
              "[60, 61]");

    rig.clock->clear_sleeps();
    rig.sysfs->clear_writes();
    // With no chains in use the call succeeds at once, without even the final wait.
    EXPECT_TRUE(repulse_asic_resets(rig.env.root, RESETS, 0, *rig.clock));
    EXPECT_TRUE(rig.clock->sleeps().empty());
    EXPECT_TRUE(rig.sysfs->writes().empty());

    rig.sysfs->fail_writes("/sys/class/gpio/gpio61/value", EIO);
    // The message says "assert", so the call gave up in the first phase and reported the line that
    // refused.
    auto failed = repulse_asic_resets(rig.env.root, RESETS, 3, *rig.clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "am3-bb: write assert to /sys/class/gpio/gpio61/value failed");
}

}  // namespace
}  // namespace brovand::am3_bb_mining::test

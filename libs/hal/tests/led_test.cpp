/*
 * Checks the LED code against a simulated board and a clock that the tests move by hand, so each
 * blink can be asserted to the millisecond. The first part calls free functions directly: the
 * locate library, sysfs reads and writes, and the heartbeat arithmetic. The engine part starts one
 * engine task per test, pushes commands through a channel, advances the clock, then reads recorded
 * LED writes, captured log lines and the published status. Times are measured from the creation of
 * the fixture, and the boot animation fills the first 800 ms, so most engine tests skip it before
 * sending commands.
 */
#include <brovand_hal/led.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/led_board.hpp>

namespace brovand_hal::led {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
using sim::LedBoard;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// ---- library ---------------------------------------------------------------

TEST(LedLocateLibrary, TenPatternsInOrderWithTheirCycles) {
    struct Case {
        std::string_view id;
        std::string_view display;
        std::size_t steps;
        std::uint32_t cycle_ms;
    };
    // Order matters here, because the loop compares the library with this table index by index. A
    // cycle is the sum of the step durations: mario_coin holds 80 + 40 + 200 + 300 + 60 + 200 =
    // 880 ms over its 6 steps.
    const std::vector<Case> cases = {
        {"imperial_march", "Imperial March", 20, 4750}, {"zelda_secret", "Zelda Secret Found", 14, 1800},
        {"mario_coin", "Mario Coin", 6, 880},           {"morse_sos", "Morse SOS", 18, 3300},
        {"heartbeat", "Heartbeat", 8, 1760},            {"cylon", "Cylon Scanner", 12, 1300},
        {"matrix", "Matrix Rain", 20, 1170},            {"bitcoin_mined", "Bitcoin Mined!", 18, 3080},
        {"police", "Police Siren", 16, 960},            {"close_encounters", "Close Encounters", 10, 3100},
    };
    const auto library = locate_patterns();
    // Must be fatal: the loop below indexes the library by the size of the table.
    ASSERT_EQ(library.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(library[i].id, cases[i].id);
        EXPECT_EQ(library[i].display_name, cases[i].display);
        EXPECT_EQ(library[i].steps.size(), cases[i].steps);
        EXPECT_EQ(library[i].cycle_ms(), cases[i].cycle_ms);
    }
    // Spot checks of step contents: police never lights both, matrix is
    // green only.
    for (const LedStep& s : find_locate_pattern("police")->steps) EXPECT_FALSE(s.green != 0 && s.red != 0);
    for (const LedStep& s : find_locate_pattern("matrix")->steps) EXPECT_EQ(s.red, 0);
    const LedStep last = find_locate_pattern("imperial_march")->steps.back();
    EXPECT_EQ(last.duration_ms, 400);
    EXPECT_EQ(last.red, 1);
}

TEST(LedLocateLibrary, FindMatchesIdsExactly) {
    const LocatePattern* found = find_locate_pattern("heartbeat");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->display_name, "Heartbeat");
    // The misses differ from real ids by letter case or a leading space, or use a display name, so
    // the lookup neither folds case nor trims.
    for (std::string_view miss : {"Heartbeat", "HEARTBEAT", " heartbeat", "", "Imperial March"}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(find_locate_pattern(miss), nullptr);
    }
}

TEST(SimLedLines, IsLedOnParsesTheBrightnessFile) {
    struct Case {
        std::optional<std::string_view> content;  // none: file missing
        bool on;
    };
    // A value counts as on only when it parses to more than zero: a trailing newline and a plus
    // sign are accepted, while a negative number is off. A missing file reads as off instead of
    // failing.
    const std::vector<Case> cases = {{"255\n", true}, {"0\n", false}, {"+7", true},
                                     {"-1", false},   {"", false},    {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        // A new root for each case keeps a brightness file written by an earlier case from hiding
        // the missing-file case.
        TempRoot temp;
        if (c.content) temp.write(GREEN_BRIGHTNESS, *c.content);
        EXPECT_EQ(is_led_on(temp.root(), GREEN), c.on);
    }
}

TEST(SimLedLines, ToggleInsideTwiceRestoresAndInitHandsLedsToUserSpace) {
    TempRoot temp;
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto board = LedBoard::create(temp, clock);
    // Gives green a kernel trigger to lose, so the later check for "none" proves that init
    // replaced it.
    temp.write(GREEN_TRIGGER, "[heartbeat] none");
    board->set(INSIDE, true);
    toggle_inside_led(board->root());
    EXPECT_FALSE(board->is_on(INSIDE));
    toggle_inside_led(board->root());
    EXPECT_TRUE(board->is_on(INSIDE));

    CaptureSubscriber capture;
    // Drops the writes made by the toggles, so the exact list below holds only what init does.
    board->clear_writes();
    init_led_lines(board->root());
    for (std::uint8_t led : {GREEN, RED, INSIDE}) EXPECT_EQ(board->file(led, "trigger"), "none");
    // Init first turns all three LEDs off and only then lights green. The list is compared in
    // order, and every time is 0 because the clock has not moved.
    EXPECT_EQ(board->writes(), (std::vector<LedBoard::Write>{{0ns, GREEN, false},
                                                             {0ns, RED, false},
                                                             {0ns, INSIDE, false},
                                                             {0ns, GREEN, true}}));
    EXPECT_TRUE(capture.contains("LED sysfs control initialized (triggers set to none)"));
}

TEST(SimLedLines, MissingLedFilesAreIgnored) {
    TempRoot temp;
    // No LED files exist under this root. Writing, toggling and initializing must all pass
    // quietly, and must not create the brightness files either.
    write_led(temp.root(), GREEN, true);
    toggle_inside_led(temp.root());
    init_led_lines(temp.root());
    EXPECT_FALSE(temp.exists(GREEN_BRIGHTNESS));
    EXPECT_FALSE(temp.exists(INSIDE_BRIGHTNESS));
}

// ---- heartbeat -------------------------------------------------------------

TEST(LedHeartbeat, IntervalFollowsTemperatureWithFloors) {
    struct Case {
        std::uint16_t on, off;
        float temp;
        long on_ms, off_ms;
    };
    // The period on + off is scaled by a temperature factor and floored at 100 ms, then split by
    // the on share, with floors of 30 ms for on and 50 ms for off. Take 100/900 at 65 °C: 1000 ×
    // 0.625 = 625, the on share 0.1 gives 62.5, cut to 62, and off gives 562.5, cut to 562. With
    // 20/20 at 75 °C the scaled period is raised to 100 and halves to 50 and 50. The wrapping rows
    // add up to 65536, which is 0 in 16 bits.
    const std::vector<Case> cases = {
        {100, 900, 40.0F, 100, 900},  // cool: base times
        {100, 900, 55.0F, 100, 900},
        {100, 900, 65.0F, 62, 562},   // factor 0.625, scaled 625
        {100, 900, 80.0F, 30, 225},   // factor 0.25, scaled 250, on at its floor
        {20, 20, 75.0F, 50, 50},      // scaled floored at 100
        {0, 0, 40.0F, 30, 50},        // undefined quotient: the floors
        {100, 900, std::nanf(""), 30, 90},  // NaN factor: scaled at its floor
        // The period wraps to 0: an infinite share, bounded.
        {32768, 32768, 40.0F, 65535, 65535},
        {65535, 1, 40.0F, 65535, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.on << "/" << c.off << " at " << c.temp);
        EXPECT_EQ(heartbeat_interval(c.on, c.off, c.temp, true), milliseconds(c.on_ms));
        EXPECT_EQ(heartbeat_interval(c.on, c.off, c.temp, false), milliseconds(c.off_ms));
    }
}

TEST(LedPatternNames, ApiAndLogNames) {
    EXPECT_EQ(pattern_name(LedPattern::FanFailure), "fan_failure");
    // The variant name is the form the engine puts in the "pattern" field of its log lines, while
    // the snake case name is the API form.
    EXPECT_EQ(pattern_variant_name(LedPattern::FanFailure), "FanFailure");
    EXPECT_EQ(pattern_name(LedPattern::FirmwareUpdate), "firmware_update");
    EXPECT_EQ(pattern_variant_name(LedPattern::PoolDisconnected), "PoolDisconnected");
}

// ---- engine ----------------------------------------------------------------

std::vector<milliseconds> times(const std::vector<LedBoard::Write>& writes) {
    std::vector<milliseconds> out;
    // The board records finer times than milliseconds; the cast truncates them, so expected values
    // can be written in whole milliseconds.
    for (const auto& w : writes) out.push_back(std::chrono::duration_cast<milliseconds>(w.at));
    return out;
}

std::vector<bool> states(const std::vector<LedBoard::Write>& writes) {
    std::vector<bool> out;
    for (const auto& w : writes) out.push_back(w.on);
    return out;
}

// Differences between consecutive write times.
std::vector<milliseconds> gaps(const std::vector<LedBoard::Write>& writes) {
    std::vector<milliseconds> out;
    // Starting at 1 gives one gap fewer than there are writes, and an empty result for zero or one
    // write. Callers that index gap n therefore need at least n + 2 writes.
    for (std::size_t i = 1; i < writes.size(); ++i) {
        out.push_back(std::chrono::duration_cast<milliseconds>(writes[i].at - writes[i - 1].at));
    }
    return out;
}

// Holds one engine with its clock, board and channels. A test calls start() once, after filling in
// its settings, then alternates send() and advance(). Time moves only through advance(), so a send
// and its immediate effects share one instant.
class SimLedEngine : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the engine task can see the cancellation and
    // finish while the clock, board and scope still exist. It also works after a test that has
    // already ended the engine.
    ~SimLedEngine() override {
        shutdown.cancel();
        clock->run_until_idle();
    }

    // Settings are handed over here, so changing them after start() has no effect on the engine.
    // The final run lets the engine reach its first wait, by which time the first boot frame at 0
    // ms is written.
    void start(LedSettings settings = {}) {
        auto [tx, rx] = led_command_channel();
        auto [status_tx, status_rx] = led_status_channel(settings.enabled);
        // The fixture holds the sending end, so resetting this optional is how a test closes the
        // command channel.
        sender.emplace(std::move(tx));
        status.emplace(std::move(status_rx));
        LedState state = LedState::create(settings, board->root(), clock, shutdown, std::move(status_tx));
        scope.emplace(brovand_common::runtime::Executor(io.get_executor()));
        engine = scope->spawn(LedEngine::run(std::move(state), std::move(rx)));
        clock->run_until_idle();
    }

    // Sends and lets the engine take it at the current instant.
    void send(LedCommand command) {
        // A fatal assertion in a helper leaves only the helper: the test body goes on after a
        // failed send.
        ASSERT_TRUE(sender->try_send(std::move(command)).has_value());
        clock->run_until_idle();
    }

    void advance(brovand_common::clock::Duration d) { clock->advance(d); }
    // Skips the boot animation (800 ms) and forgets its writes.
    void past_boot() {
        advance(800ms);
        board->clear_writes();
    }
    // Shares its zero with the write times, since the clock does not move while the fixture is
    // built. The result can therefore be passed as `from` to writes_of().
    [[nodiscard]] milliseconds now() const {
        return std::chrono::duration_cast<milliseconds>(clock->now() - started_at);
    }
    // Returns a copy, so a status taken before a command does not change when the engine publishes
    // again.
    [[nodiscard]] LedStatus current_status() const { return *status->borrow(); }
    // Writes of `led` at or after `from` (ms since start).
    [[nodiscard]] std::vector<LedBoard::Write> writes_of(std::uint8_t led, milliseconds from = 0ms) const {
        std::vector<LedBoard::Write> out;
        for (const auto& w : board->writes_of(led)) {
            if (w.at >= from) out.push_back(w);
        }
        return out;
    }

    // The member order is a dependency order: the clock needs io, and the board needs both temp
    // and clock. Destruction runs in reverse, so the engine handle and its scope go before the
    // things the task uses.
    CaptureSubscriber capture;
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    brovand_common::clock::Instant started_at = clock->now();
    TempRoot temp;
    std::shared_ptr<LedBoard> board = LedBoard::create(temp, clock);
    brovand_common::sync::CancellationToken shutdown;
    std::optional<LedCommandSender> sender;
    std::optional<LedStatusReceiver> status;
    std::optional<brovand_common::runtime::TaskScope> scope;
    brovand_common::runtime::JoinHandle<void> engine;
};

TEST_F(SimLedEngine, BootAnimationThenInsideDoubleBlink) {
    start();
    EXPECT_TRUE(capture.contains("LED engine started"));
    advance(800ms);
    // Four frames of 200 ms: green, both, red, dark. Each frame writes both front LEDs even when
    // one keeps its state, as red does at 400 ms.
    const std::vector<LedBoard::Write> boot = {
        {0ms, GREEN, true},    {0ms, RED, false},     {200ms, GREEN, true}, {200ms, RED, true},
        {400ms, GREEN, false}, {400ms, RED, true},    {600ms, GREEN, false}, {600ms, RED, false},
    };
    // Compares the writes of all LEDs, so it also shows that the inside LED stays untouched during
    // the animation.
    EXPECT_EQ(board->writes(), boot);

    advance(2000ms);
    // Inside: first at 900 ms, then 100/100/150/650 ms holds, on/off/on/off.
    const auto inside = writes_of(INSIDE);
    // Six writes are needed for the five gaps read below. The blink repeats every 100 + 100 + 150
    // + 650 = 1000 ms, so the writes fall at 900, 1000, 1100, 1250, 1900 and 2000 ms.
    ASSERT_GE(inside.size(), 6u);
    EXPECT_EQ(inside[0].at, 900ms);
    EXPECT_EQ(gaps(inside)[0], 100ms);
    EXPECT_EQ(gaps(inside)[1], 100ms);
    EXPECT_EQ(gaps(inside)[2], 150ms);
    EXPECT_EQ(gaps(inside)[3], 650ms);
    EXPECT_EQ(gaps(inside)[4], 100ms);
    const auto inside_states = states(inside);
    EXPECT_EQ(std::vector<bool>(inside_states.begin(), inside_states.begin() + 6),
              (std::vector<bool>{true, false, true, false, true, false}));
    // Booting ticks write nothing to the front LEDs.
    EXPECT_TRUE(writes_of(GREEN, 800ms).empty());
}

TEST_F(SimLedEngine, MiningHeartbeatFollowsTemperature) {
    start();
    past_boot();
    send(SetTemperature{65.0F});
    send(SetPattern{LedPattern::Mining});  // ticks at once: green on
    EXPECT_EQ(current_status().current_pattern, LedPattern::Mining);
    EXPECT_EQ(current_status().temperature_c, 65.0F);
    EXPECT_TRUE(capture.contains("LED pattern changed"));
    EXPECT_EQ(capture.with_message("LED pattern changed").back().field("pattern"), "Mining");
    advance(3000ms);
    // The background timer keeps its 1300 ms deadline; then off 562, on 62.
    auto green = writes_of(GREEN);
    // Five writes give the four gaps that the slice below reaches into.
    ASSERT_GE(green.size(), 5u);
    EXPECT_EQ(green[0].at, 800ms);
    EXPECT_EQ(green[1].at, 1300ms);
    const auto green_gaps = gaps(green);
    const auto green_states = states(green);
    // The first gap is skipped, as it is the 500 ms left on the timer armed earlier. Green goes on
    // at 800, off at 1300, on at 1862, off at 1924 and on at 2486 ms.
    EXPECT_EQ(std::vector<milliseconds>(green_gaps.begin() + 1, green_gaps.begin() + 4),
              (std::vector<milliseconds>{562ms, 62ms, 562ms}));
    EXPECT_EQ(std::vector<bool>(green_states.begin(), green_states.begin() + 4),
              (std::vector<bool>{true, false, true, false}));
    for (const auto& w : writes_of(RED)) EXPECT_FALSE(w.on);

    // A new temperature does not shorten the interval already running. The change comes at 3800
    // ms, just after green went off at 3796 ms, so green comes on at 4358 ms and the shorter times
    // start from there.
    send(SetTemperature{80.0F});
    board->clear_writes();
    const milliseconds from = now();
    advance(2000ms);
    green = writes_of(GREEN, from);
    ASSERT_GE(green.size(), 4u);
    // After the interval armed at 65 °C runs out, 30 ms on and 225 ms off.
    const auto g = gaps(green);
    // Accepts the pair of gaps in either order, so the check does not depend on which phase the
    // temperature change hits.
    bool seen = false;
    for (std::size_t i = 1; i + 1 < g.size(); ++i) {
        if (g[i] == 30ms && g[i + 1] == 225ms) seen = true;
        if (g[i] == 225ms && g[i + 1] == 30ms) seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(SimLedEngine, PatternEffectsOnTick) {
    start();
    past_boot();
    send(SetPattern{LedPattern::Error});
    EXPECT_FALSE(board->is_on(GREEN));
    EXPECT_TRUE(board->is_on(RED));
    send(SetPattern{LedPattern::PoolDisconnected});  // phase was clear: green on, red off
    EXPECT_TRUE(board->is_on(GREEN));
    EXPECT_FALSE(board->is_on(RED));
    board->clear_writes();
    advance(500ms);  // tick at 1300: alternate; next 1000 ms later
    EXPECT_FALSE(board->is_on(GREEN));
    EXPECT_TRUE(board->is_on(RED));
    advance(1000ms);
    EXPECT_TRUE(board->is_on(GREEN));
    EXPECT_EQ(times(writes_of(GREEN)), (std::vector<milliseconds>{1300ms, 2300ms}));
    send(SetFirmwareUpdate{true});
    EXPECT_EQ(current_status().current_pattern, LedPattern::FirmwareUpdate);
    send(SetFirmwareUpdate{false});
    // Ending the update selects Mining, not the PoolDisconnected pattern that was active before
    // it.
    EXPECT_EQ(current_status().current_pattern, LedPattern::Mining);
}

TEST_F(SimLedEngine, FlashesRestoreAndRespectTheirSwitches) {
    LedSettings settings;
    settings.flash_on_rejected_share = false;
    start(settings);
    past_boot();
    // Green starts lit so that restoring can be told apart from simply switching off: after each
    // flash it must be on again.
    board->set(GREEN, true);
    send(FlashAccepted{150});
    send(FlashRejected{300});  // switched off: waits behind the flash, then nothing
    advance(150ms);
    send(FlashBoth{200});
    advance(200ms);
    // The writes come in pairs, flash and restore: 800 and 950 ms for the accepted flash, 950 and
    // 1150 ms for the double one. All four are on because green was lit before.
    EXPECT_EQ(board->writes_of(GREEN), (std::vector<LedBoard::Write>{{800ms, GREEN, true},
                                                                      {950ms, GREEN, true},
                                                                      {950ms, GREEN, true},
                                                                      {1150ms, GREEN, true}}));
    // Red was dark, so its restore is an off. A rejected flash that was not switched off would add
    // red writes to this list.
    EXPECT_EQ(board->writes_of(RED),
              (std::vector<LedBoard::Write>{{950ms, RED, true}, {1150ms, RED, false}}));
}

TEST_F(SimLedEngine, ChainStatusBlinkCodes) {
    struct Case {
        std::uint8_t code;
        std::size_t blinks;
    };
    start();
    past_boot();
    // The pattern is still Booting, whose ticks leave the front LEDs alone. That is why the exact
    // count of green writes below belongs to the blink code alone.
    for (const Case& c : {Case{8, 3}, Case{7, 2}, Case{0, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        board->clear_writes();
        const milliseconds from = now();
        send(ChainStatus{c.code});
        // Each blink takes 250 ms, and the extra 200 ms would expose a blink too many. Code 8 gets
        // 3 × 250 + 200 = 950 ms.
        advance(milliseconds(250 * c.blinks + 200));
        const auto green = writes_of(GREEN, from);
        ASSERT_EQ(green.size(), 2 * c.blinks);
        for (std::size_t i = 0; i < green.size(); ++i) {
            EXPECT_EQ(green[i].on, i % 2 == 0);
            // Even writes switch on at the start of a blink and odd ones switch off 150 ms later.
            // Write 3 is due at 1 × 250 + 150 = 400 ms.
            EXPECT_EQ(green[i].at - from, milliseconds((i / 2) * 250 + (i % 2) * 150));
        }
        EXPECT_TRUE(writes_of(RED, from).empty());
    }
}

TEST_F(SimLedEngine, NightModeDarkensFrontButNotBlinkCodesOrInside) {
    LedSettings settings;
    settings.night_mode_disable = true;
    start(settings);
    past_boot();
    send(SetPattern{LedPattern::Mining});
    // Lights red by hand, since Mining keeps it dark; otherwise the check that night mode turns
    // red off would prove nothing.
    board->set(RED, true);
    send(SetNightMode{true});
    EXPECT_TRUE(current_status().night_mode_active);
    EXPECT_FALSE(board->is_on(GREEN));
    EXPECT_FALSE(board->is_on(RED));
    board->clear_writes();
    advance(3000ms);
    for (const auto& w : board->writes()) {
        if (w.led != INSIDE) {
            EXPECT_FALSE(w.on);
        }
    }
    EXPECT_FALSE(writes_of(GREEN).empty());  // the ticks keep writing "0"
    EXPECT_FALSE(writes_of(INSIDE).empty());

    // These three effects must stay dark at night. One still waiting in the queue would light
    // green during the blink code and push the count below above 3.
    send(FlashAccepted{150});
    send(Celebrate{});
    send(FlashBoth{100});
    board->clear_writes();
    send(ChainStatus{8});
    advance(950ms);
    std::size_t on = 0;
    // Mining ticks go on writing off between the blinks, so only the on writes are counted.
    for (const auto& w : writes_of(GREEN)) on += w.on ? 1 : 0;
    EXPECT_EQ(on, 3u);

    send(SetNightMode{false});
    EXPECT_FALSE(current_status().night_mode_active);
}

TEST_F(SimLedEngine, NightModeWithoutTheSwitchChangesNothing) {
    start();
    past_boot();
    send(SetPattern{LedPattern::Mining});
    // The night_mode_disable setting is left at its default here. Without it the command does not
    // even show in the status, and the heartbeat goes on lighting green.
    send(SetNightMode{true});
    EXPECT_FALSE(current_status().night_mode_active);
    advance(2000ms);
    std::size_t on = 0;
    for (const auto& w : writes_of(GREEN)) on += w.on ? 1 : 0;
    EXPECT_GE(on, 2u);
}

TEST_F(SimLedEngine, DisabledSkipsAnimationTicksAndEffects) {
    LedSettings settings;
    settings.enabled = false;
    // The shortest non-zero duration, to show that a locate request still plays while the LEDs are
    // disabled.
    settings.locate_duration_s = 1;
    start(settings);
    EXPECT_FALSE(current_status().enabled);
    advance(3000ms);
    EXPECT_TRUE(writes_of(GREEN).empty());
    EXPECT_TRUE(writes_of(RED).empty());
    EXPECT_FALSE(writes_of(INSIDE).empty());

    // A pattern change writes its state once even when disabled, but no timer repeats it. The
    // count of one green write must therefore still hold 3 seconds later.
    send(SetPattern{LedPattern::Error});  // one tick at once
    EXPECT_EQ(writes_of(GREEN).size(), 1u);
    EXPECT_TRUE(board->is_on(RED));
    send(FlashAccepted{150});
    send(ChainStatus{8});
    send(Celebrate{});
    advance(3000ms);
    EXPECT_EQ(writes_of(GREEN).size(), 1u);

    send(Locate{"police"});
    EXPECT_TRUE(capture.contains("Playing locate sequence"));
    // The extra 100 ms leaves room for the step that is under way when the one second runs out.
    advance(1100ms);
    EXPECT_GT(writes_of(GREEN).size(), 1u);
    EXPECT_TRUE(capture.contains("Locate sequence finished, resuming background pattern"));
}

TEST_F(SimLedEngine, LocatePlaysTheConfiguredPatternForItsDuration) {
    LedSettings settings;
    settings.locate_pattern = "mario_coin";
    settings.locate_duration_s = 2;
    start(settings);
    past_boot();
    send(Locate{""});
    const auto triggered = capture.with_message("Find My Miner triggered");
    ASSERT_EQ(triggered.size(), 1u);
    // The two log lines name the pattern differently: the trigger line carries the id, the playing
    // line the display name.
    EXPECT_EQ(triggered[0].field("pattern"), "mario_coin");
    const auto playing = capture.with_message("Playing locate sequence");
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0].field("pattern"), "Mario Coin");
    EXPECT_EQ(playing[0].field("duration_s"), "2");
    EXPECT_TRUE(current_status().locate_active);
    EXPECT_EQ(current_status().locate_remaining_s, std::optional<std::uint8_t>(2));

    advance(1000ms);
    // G80, off40, G200, off300, GR60, off200, then again.
    const auto green = writes_of(GREEN);
    const auto red = writes_of(RED);
    const auto green_times = times(green);
    const auto green_states = states(green);
    const auto red_states = states(red);
    ASSERT_GE(green_times.size(), 7u);
    ASSERT_GE(red_states.size(), 6u);
    // Adding the holds to the 800 ms start gives 880, 920, 1120, 1420, 1480 and 1680 ms, where the
    // second cycle begins. Red is written at every step too, and is on only at the fifth.
    EXPECT_EQ(std::vector<milliseconds>(green_times.begin(), green_times.begin() + 7),
              (std::vector<milliseconds>{800ms, 880ms, 920ms, 1120ms, 1420ms, 1480ms, 1680ms}));
    EXPECT_EQ(std::vector<bool>(green_states.begin(), green_states.begin() + 7),
              (std::vector<bool>{true, false, true, false, true, false, true}));
    EXPECT_EQ(std::vector<bool>(red_states.begin(), red_states.begin() + 6),
              (std::vector<bool>{false, false, false, false, true, false}));
    // No background tick or inside blink while the sequence runs.
    EXPECT_TRUE(writes_of(INSIDE).empty());

    // The last step starts at 1880 ms into the sequence and holds 200 ms.
    advance(1079ms);
    EXPECT_TRUE(current_status().locate_active);
    advance(1ms);
    EXPECT_FALSE(current_status().locate_active);
    EXPECT_EQ(current_status().locate_remaining_s, std::nullopt);
    EXPECT_EQ(capture.with_message("Locate sequence finished, resuming background pattern").size(), 1u);
    EXPECT_EQ(writes_of(GREEN).back().at, 800ms + 1880ms);
    // Overdue timers fire at once after the sequence.
    EXPECT_FALSE(writes_of(INSIDE).empty());
    // The inside timer was due at 900 ms and had to wait; its first write lands at the very
    // instant the sequence ends.
    EXPECT_EQ(writes_of(INSIDE).front().at, 800ms + 2080ms);
}

TEST_F(SimLedEngine, LocateFallsBackAndStopsAtOnce) {
    start();
    past_boot();
    send(Locate{"no_such_tune"});
    const auto warned = capture.with_message("Unknown locate pattern, using imperial_march");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(warned[0].field("pattern"), "no_such_tune");
    EXPECT_EQ(capture.with_message("Playing locate sequence")[0].field("pattern"), "Imperial March");
    EXPECT_TRUE(board->is_on(RED));  // R 400

    // Stays inside the first 400 ms step, so the commands below arrive while a step is being held.
    advance(130ms);
    send(SetPattern{LedPattern::Error});  // held until the end: no tick, no publish
    send(Locate{"police"});               // dropped
    send(FlashAccepted{150});             // lost
    EXPECT_EQ(current_status().current_pattern, LedPattern::Booting);
    send(StopLocate{});  // cut the 400 ms step short
    EXPECT_FALSE(current_status().locate_active);
    EXPECT_EQ(current_status().current_pattern, LedPattern::Error);
    // The count of one shows that the second locate request was dropped, not queued to play after
    // the stop.
    EXPECT_EQ(capture.with_message("Find My Miner triggered").size(), 1u);
    EXPECT_EQ(capture.with_message("Locate sequence finished, resuming background pattern").size(), 1u);
    // The end tick shows the new pattern; the flash never happens.
    EXPECT_FALSE(board->is_on(GREEN));
    EXPECT_TRUE(board->is_on(RED));
    advance(1ms);
    for (const auto& w : writes_of(GREEN)) EXPECT_FALSE(w.on);

    send(StopLocate{});  // nothing runs: no change
    EXPECT_EQ(capture.with_message("Locate sequence finished, resuming background pattern").size(), 1u);
}

TEST_F(SimLedEngine, ZeroDurationEndsBeforeTheFirstStep) {
    LedSettings settings;
    settings.locate_duration_s = 0;
    start(settings);
    past_boot();
    send(Locate{"police"});
    EXPECT_TRUE(capture.contains("Locate sequence finished, resuming background pattern"));
    // Holds for all LEDs: the Booting pattern writes nothing on the closing tick, and the inside
    // timer is not due until 900 ms.
    EXPECT_TRUE(board->writes().empty());
    EXPECT_FALSE(current_status().locate_active);
}

TEST_F(SimLedEngine, ShutdownDuringLocateEndsWithAllOff) {
    start();
    past_boot();
    send(Locate{"heartbeat"});
    // The sequence does not drive the inside LED, so lighting it by hand shows that shutdown turns
    // it off as well.
    board->set(INSIDE, true);
    advance(30ms);
    EXPECT_TRUE(board->is_on(GREEN));
    shutdown.cancel();
    clock->run_until_idle();
    ASSERT_TRUE(engine.is_finished());
    EXPECT_TRUE(capture.contains("Locate sequence finished, resuming background pattern"));
    EXPECT_TRUE(capture.contains("LED engine shutting down"));
    for (std::uint8_t led : {GREEN, RED, INSIDE}) EXPECT_FALSE(board->is_on(led));
    // The clock has not moved since the cancel, so the engine left the running step at once
    // instead of waiting for it to end.
    EXPECT_EQ(now(), 830ms);
}

TEST_F(SimLedEngine, ClosedChannelEndsAndLeavesTheLeds) {
    start();
    past_boot();
    send(SetPattern{LedPattern::Error});
    // Dropping the only sender ends the engine by another path than cancellation: it logs a
    // warning and leaves red lit, where shutdown would turn everything off.
    sender.reset();
    clock->run_until_idle();
    ASSERT_TRUE(engine.is_finished());
    const auto closed = capture.with_message("LED command channel closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, brovand_common::log::Level::Warn);
    EXPECT_TRUE(board->is_on(RED));
    EXPECT_FALSE(capture.contains("LED engine shutting down"));
}

TEST(LedCommandChannel, FullChannelFailsAtOnce) {
    auto [tx, rx] = led_command_channel();
    // Nothing reads rx, so every command keeps its slot and the channel is exactly full after this
    // loop. The next send must fail at once with the full kind instead of waiting.
    for (std::size_t i = 0; i < LED_COMMAND_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(ToggleInside{}).has_value());
    auto full = tx.try_send(StopLocate{});
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, brovand_common::sync::mpsc::TrySendError<LedCommand>::Kind::full);
}

}  // namespace
}  // namespace brovand_hal::led

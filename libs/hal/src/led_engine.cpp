/*
 * Drives the front and inside LEDs from one coroutine that waits for shutdown, two blink deadlines
 * and a command channel at once. LedState is owned by that coroutine and lent to the helpers by
 * reference, so its fields need no lock. Command effects are awaited inside the loop, which means
 * the background pattern stands still until a flash or sequence has finished. A locate sequence
 * can last long, so it listens to the same channel itself while it plays. Other tasks see the
 * outcome through the snapshots sent by publish_led_status.
 */
#include <brovand_hal/led.hpp>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace rt = brovand_common::runtime;
using brovand_common::clock::Instant;
using std::chrono::milliseconds;

namespace brovand_hal::led {

namespace {

constexpr std::string_view TARGET = "brovand_hal::led";
// This id must stay in the locate table, because play_locate uses the pointer it gets for it
// without another check.
constexpr std::string_view FALLBACK_LOCATE = "imperial_march";
constexpr milliseconds BOOT_STEP{200};
constexpr milliseconds FIRST_INSIDE{100};
constexpr milliseconds LOCATE_SLICE{50};
// Longest heartbeat interval: a period that wrapped to 0 would otherwise
// give an infinite one.
constexpr float MAX_HEARTBEAT_MS = 65535.0F;

// Inside LED double blink: (on, hold) per step.
constexpr std::array<std::pair<bool, milliseconds>, 4> INSIDE_STEPS = {{
    {true, milliseconds(100)},
    {false, milliseconds(100)},
    {true, milliseconds(150)},
    {false, milliseconds(650)},
}};

void write_front(const LedState& s, bool green, bool red) {
    write_led(s.root, GREEN, green);
    write_led(s.root, RED, red);
}

// Switches one front LED by the blink phase, the other off.
void toggle_one(LedState& s, std::uint8_t index) {
    // The phase is flipped first and the new value is shown. Both LEDs are written on each call,
    // so moving from a red pattern to a green one clears the old colour.
    const bool on = !s.phase;
    s.phase = on;
    write_led(s.root, GREEN, index == GREEN && on);
    write_led(s.root, RED, index == RED && on);
}

// Exactly one colour is lit after each call, green while the phase is true.
void alternate(LedState& s) {
    const bool green = !s.phase;
    s.phase = green;
    write_front(s, green, !green);
}

// The coroutine keeps a reference to s, so it has to be awaited while s is alive.
rt::Task<void> hold(const LedState& s, milliseconds duration) { co_await s.clock->sleep(duration); }

// Three flashes of 100 + 80 ms and a final 400 ms make 940 ms in all. The LEDs' earlier levels are
// not saved; led_tick draws the next frame of the current pattern instead.
rt::Task<void> celebrate(LedState& s) {
    for (int i = 0; i < 3; ++i) {
        write_front(s, true, true);
        co_await hold(s, milliseconds(100));
        write_front(s, false, false);
        co_await hold(s, milliseconds(80));
    }
    write_front(s, true, true);
    co_await hold(s, milliseconds(400));
    led_tick(s);
}

rt::Task<void> chain_status(LedState& s, std::uint8_t code) {
    // Code 7 blinks twice, code 8 three times and other codes once. Code 8 therefore takes 3 × 250
    // + 200 = 950 ms. Red is left as it was, and green stays off until the next background tick.
    const int blinks = code == 7 ? 2 : code == 8 ? 3 : 1;
    for (int i = 0; i < blinks; ++i) {
        write_led(s.root, GREEN, true);
        co_await hold(s, milliseconds(150));
        write_led(s.root, GREEN, false);
        co_await hold(s, milliseconds(100));
    }
    co_await hold(s, milliseconds(200));
}

rt::Task<void> flash_both(LedState& s, std::uint16_t ms) {
    // The levels are read before the flash so that they can be put back after it. No background
    // tick can fall in between, because the main loop is waiting for this coroutine.
    const bool green = is_led_on(s.root, GREEN);
    const bool red = is_led_on(s.root, RED);
    write_front(s, true, true);
    co_await hold(s, milliseconds(ms));
    write_front(s, green, red);
}

// One slice of a locate step: the first of shutdown, a command (or the
// channel's end) and the slice's end.
using SliceWake = std::variant<std::monostate, std::optional<LedCommand>, std::monostate>;

rt::Task<void> play_locate(LedState& s, const LedCommandReceiver& commands, std::string requested) {
    // An empty request stands for the configured default pattern.
    const std::string id = requested.empty() ? s.locate_pattern : std::move(requested);
    BROVAND_INFO(TARGET, "Find My Miner triggered", blog::text("pattern", id));
    const LocatePattern* pattern = find_locate_pattern(id);
    if (pattern == nullptr) {
        BROVAND_WARN(TARGET, "Unknown locate pattern, using imperial_march", blog::text("pattern", id));
        pattern = find_locate_pattern(FALLBACK_LOCATE);
    }
    const Instant started = s.clock->now();
    s.locate_active = true;
    // publish_led_status derives the remaining time from this start, so it has to be set before
    // the call below.
    s.locate_started = started;
    publish_led_status(s);
    BROVAND_INFO(TARGET, "Playing locate sequence", blog::text("pattern", pattern->display_name),
                 blog::field("duration_s", s.locate_duration_s));

    const auto limit = std::chrono::seconds(s.locate_duration_s);
    // The index wraps, so a short sequence repeats until the time limit or a stop. This needs a
    // pattern with at least one step.
    for (std::size_t i = 0;; i = (i + 1) % pattern->steps.size()) {
        // The limit is tested between steps only, so a step that has begun plays to its end: an
        // 800 ms flash begun just before the limit overruns it by almost that much. A duration of
        // 0 ends before the first step is shown.
        if (!s.locate_active || s.clock->now() - started >= limit) break;
        const LedStep& step = pattern->steps[i];
        write_front(s, step.green != 0, step.red != 0);
        // A fixed end time keeps the rhythm: a command that wakes the loop mid-step does not
        // lengthen the step.
        const Instant step_end = s.clock->now() + milliseconds(step.duration_ms);
        while (s.locate_active) {
            const Instant now = s.clock->now();
            if (now >= step_end) break;
            // The last slice is cut to what remains, so a 120 ms step waits 50, 50 and 20 ms.
            const auto slice = std::min<brovand_common::clock::Duration>(step_end - now, LOCATE_SLICE);
            // The variant index follows the argument order: 0 is shutdown, 1 a command and 2 the
            // end of the slice, which needs no action beyond looping again.
            SliceWake wake =
                co_await rt::select(s.shutdown.cancelled(), commands.recv(), s.clock->sleep(slice));
            if (wake.index() == 0) {
                // Only the sequence ends here. The main loop waits on the same token and does the
                // final switching off.
                s.locate_active = false;
            } else if (wake.index() == 1) {
                std::optional<LedCommand>& command = std::get<1>(wake);
                if (!command) {
                    // An empty optional means the channel is closed. The main loop meets the same
                    // condition on its own receive and ends the engine.
                    s.locate_active = false;
                } else if (const auto* set = std::get_if<SetPattern>(&*command)) {
                    // The new pattern is only stored, since drawing it now would disturb the
                    // sequence. It is drawn and published once the sequence is over.
                    s.pattern = set->pattern;
                } else if (std::holds_alternative<StopLocate>(*command)) {
                    s.locate_active = false;
                } else if (const auto* temp = std::get_if<SetTemperature>(&*command)) {
                    s.temperature_c = temp->celsius;
                } else if (std::holds_alternative<ToggleInside>(*command)) {
                    toggle_inside_led(s.root);
                }
                // Anything else, another Locate included, is dropped.
            }
        }
    }

    // Both fields are cleared before the calls below. led_tick honours night mode only while
    // locate_active is false, and the published status carries a remaining time as long as
    // locate_started is set.
    s.locate_active = false;
    s.locate_started.reset();
    BROVAND_INFO(TARGET, "Locate sequence finished, resuming background pattern");
    led_tick(s);
    publish_led_status(s);
}

rt::Task<void> handle_command(LedState& s, const LedCommandReceiver& commands, LedCommand command) {
    // The case numbers are the positions of the alternatives in LedCommand. Reordering that
    // variant means renumbering here, or std::get will throw for the mismatched type.
    switch (command.index()) {
        case 0: {
            const LedPattern next = std::get<SetPattern>(command).pattern;
            BROVAND_DEBUG(TARGET, "LED pattern changed", blog::display("pattern", pattern_variant_name(next)));
            s.pattern = next;
            // Draws at once, since the running background deadline may still be up to 2 s away
            // when coming from Sleep.
            led_tick(s);
            publish_led_status(s);
            break;
        }
        case 1:
            // Neither enabled nor night mode is tested, so a locate request is shown in both
            // cases. The receiver is passed on so that a stop can be heard during the sequence.
            co_await play_locate(s, commands, std::move(std::get<Locate>(command).pattern));
            break;
        case 2:  // StopLocate: no sequence runs here
            break;
        case 3:
            if (s.enabled && s.flash_on_accepted_share) {
                // Night mode is not tested here because flash_led does it itself. flash_both and
                // celebrate do not, so their cases below include the test.
                co_await flash_led(s, GREEN, std::get<FlashAccepted>(command).ms);
            }
            break;
        case 4:
            if (s.enabled && s.flash_on_rejected_share) {
                co_await flash_led(s, RED, std::get<FlashRejected>(command).ms);
            }
            break;
        case 5:
            if (s.enabled && !s.dark) co_await flash_both(s, std::get<FlashBoth>(command).ms);
            break;
        case 6:
            if (s.enabled && s.celebration_on_lucky_share && !s.dark) co_await celebrate(s);
            break;
        case 7:
            // Night mode does not hide blink codes.
            if (s.enabled && s.chain_status_blink_codes) {
                co_await chain_status(s, std::get<ChainStatus>(command).code);
            }
            break;
        case 8:
            s.temperature_c = std::get<SetTemperature>(command).celsius;
            publish_led_status(s);
            break;
        case 9:
            // Night mode darkens the LEDs only if the setting allows it: active with
            // night_mode_disable false leaves dark false.
            s.dark = std::get<SetNightMode>(command).active && s.night_mode_disable;
            // Goes dark immediately. On leaving night mode nothing is drawn here, and the next
            // background tick lights the pattern again.
            if (s.dark) write_front(s, false, false);
            publish_led_status(s);
            break;
        case 10:
            // The end of an update selects Mining, whatever pattern was shown before it. The
            // change becomes visible at the next background tick.
            s.pattern = std::get<SetFirmwareUpdate>(command).active ? LedPattern::FirmwareUpdate : LedPattern::Mining;
            publish_led_status(s);
            break;
        case 11:
            toggle_inside_led(s.root);
            break;
        default:
            break;
    }
}

using MainWake = std::variant<std::monostate, std::monostate, std::monostate, std::optional<LedCommand>>;

}  // namespace

std::string_view pattern_name(LedPattern pattern) {
    // Without a default case, compilers can warn when an enumerator is added but not handled. The
    // final return covers values outside the enumeration.
    switch (pattern) {
        case LedPattern::Booting: return "booting";
        case LedPattern::Initializing: return "initializing";
        case LedPattern::Mining: return "mining";
        case LedPattern::Error: return "error";
        case LedPattern::FanFailure: return "fan_failure";
        case LedPattern::ThermalWarning: return "thermal_warning";
        case LedPattern::PoolDisconnected: return "pool_disconnected";
        case LedPattern::Shutdown: return "shutdown";
        case LedPattern::Sleep: return "sleep";
        case LedPattern::FirmwareUpdate: return "firmware_update";
    }
    return "booting";
}

std::string_view pattern_variant_name(LedPattern pattern) {
    switch (pattern) {
        case LedPattern::Booting: return "Booting";
        case LedPattern::Initializing: return "Initializing";
        case LedPattern::Mining: return "Mining";
        case LedPattern::Error: return "Error";
        case LedPattern::FanFailure: return "FanFailure";
        case LedPattern::ThermalWarning: return "ThermalWarning";
        case LedPattern::PoolDisconnected: return "PoolDisconnected";
        case LedPattern::Shutdown: return "Shutdown";
        case LedPattern::Sleep: return "Sleep";
        case LedPattern::FirmwareUpdate: return "FirmwareUpdate";
    }
    return "Booting";
}

std::pair<LedCommandSender, LedCommandReceiver> led_command_channel() {
    return brovand_common::sync::mpsc::channel<LedCommand>(LED_COMMAND_CAPACITY);
}

std::pair<LedStatusSender, LedStatusReceiver> led_status_channel(bool enabled) {
    // Only enabled is known at this point. The other fields keep their defaults until the engine
    // handles a command that publishes.
    LedStatus initial;
    initial.enabled = enabled;
    return brovand_common::sync::watch::channel(initial);
}

LedState LedState::create(const LedSettings& settings, brovand_common::fs::Root root,
                          std::shared_ptr<brovand_common::clock::Clock> clock,
                          brovand_common::sync::CancellationToken shutdown, LedStatusSender status) {
    // Designated initializers must follow the declaration order of the struct. Members left out
    // here, such as the phase, the pattern and the temperature, start from their declared
    // defaults.
    return LedState{
        .root = std::move(root),
        .clock = std::move(clock),
        .locate_started = std::nullopt,
        .locate_pattern = settings.locate_pattern,
        .heartbeat_on_ms = settings.heartbeat_on_ms,
        .heartbeat_off_ms = settings.heartbeat_off_ms,
        .enabled = settings.enabled,
        .flash_on_accepted_share = settings.flash_on_accepted_share,
        .flash_on_rejected_share = settings.flash_on_rejected_share,
        .night_mode_disable = settings.night_mode_disable,
        .celebration_on_lucky_share = settings.celebration_on_lucky_share,
        .chain_status_blink_codes = settings.chain_status_blink_codes,
        .locate_duration_s = settings.locate_duration_s,
        .shutdown = std::move(shutdown),
        .status = std::move(status),
    };
}

// Returns how long the current half of the blink lasts; hotter means faster. With 100 ms on, 900
// ms off and 75 °C, the period of 1000 shrinks to 250. The on share is then 25 ms, raised to its
// floor of 30, and the off share is about 225 ms.
milliseconds heartbeat_interval(std::uint16_t on_ms, std::uint16_t off_ms, float temperature_c, bool phase) {
    const auto period = static_cast<float>(static_cast<std::uint16_t>(on_ms + off_ms));
    float factor = 1.0F;
    if (temperature_c >= 75.0F) {
        factor = 0.25F;
    } else if (temperature_c > 55.0F) {
        // A straight line that meets both neighbouring branches: 1.0 at 55 °C, 0.625 at 65 °C and
        // 0.25 at 75 °C.
        factor = 1.0F - 0.75F * (temperature_c - 55.0F) / 20.0F;
    } else if (!(temperature_c <= 55.0F)) {
        // Only NaN reaches this branch, because it fails all three comparisons.
        factor = std::nanf("");  // NaN temperature: the floor decides
    }
    // fmax ignores a NaN operand, so an undefined product takes the floor.
    const float scaled = std::trunc(std::fmax(period * factor, 100.0F));
    const float share = phase ? static_cast<float>(on_ms) : static_cast<float>(off_ms);
    const float floor = phase ? 30.0F : 50.0F;
    // If both times are 0, share / period is 0/0, and fmax replaces that NaN with the floor. A
    // zero period with a nonzero share gives infinity, which fmin cuts to the upper limit.
    const float interval = std::fmin(std::fmax(share / period * scaled, floor), MAX_HEARTBEAT_MS);
    return milliseconds(brovand_common::num::saturating_cast<std::int64_t>(interval));
}

// This is the time between two ticks, and a blinking pattern needs two ticks for a full cycle: 167
// ms for FanFailure is about three blinks a second.
milliseconds pattern_interval(const LedState& state) {
    switch (state.pattern) {
        case LedPattern::Booting: return milliseconds(500);
        case LedPattern::Initializing: return milliseconds(250);
        case LedPattern::Mining:
            return heartbeat_interval(state.heartbeat_on_ms, state.heartbeat_off_ms, state.temperature_c,
                                      state.phase);
        case LedPattern::Error: return milliseconds(500);
        case LedPattern::FanFailure: return milliseconds(167);
        case LedPattern::ThermalWarning: return milliseconds(500);
        case LedPattern::PoolDisconnected: return milliseconds(1000);
        case LedPattern::Shutdown: return milliseconds(500);
        case LedPattern::Sleep: return milliseconds(2000);
        case LedPattern::FirmwareUpdate: return milliseconds(300);
    }
    return milliseconds(500);
}

void publish_led_status(LedState& state) {
    std::optional<std::uint8_t> remaining;
    if (state.locate_started) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(state.clock->now() - *state.locate_started).count();
        // A clock reading from before the start counts as 0 seconds elapsed.
        const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
        const auto wrapped = static_cast<std::uint8_t>(whole % 256);
        // Whole seconds count down from the duration: 12.9 s into a 30 s sequence leaves 18. A
        // sequence whose last step overruns the limit shows 0 and not an unsigned wrap.
        remaining = wrapped >= state.locate_duration_s ? std::uint8_t{0}
                                                       : static_cast<std::uint8_t>(state.locate_duration_s - wrapped);
    }
    state.status.send_replace(LedStatus{
        .enabled = state.enabled,
        .current_pattern = state.pattern,
        .locate_active = state.locate_active,
        .locate_remaining_s = remaining,
        .night_mode_active = state.dark,
        .temperature_c = state.temperature_c,
    });
}

void led_tick(LedState& state) {
    // Night mode overrides the pattern before the phase is touched, so blinking resumes from the
    // phase where it stopped.
    if (state.dark && !state.locate_active) {
        write_front(state, false, false);
        return;
    }
    switch (state.pattern) {
        case LedPattern::Booting:
            // Nothing is drawn, so the LEDs keep the state in which the start-up steps left them
            // until another pattern is set.
            break;
        case LedPattern::Initializing:
        case LedPattern::Mining:
        case LedPattern::Sleep:
            toggle_one(state, GREEN);
            break;
        case LedPattern::Error:
            // Steady red, written again on each tick, so a level changed by a flash in the
            // meantime is put right.
            write_front(state, false, true);
            break;
        case LedPattern::FanFailure:
        case LedPattern::ThermalWarning:
            toggle_one(state, RED);
            break;
        case LedPattern::PoolDisconnected:
        case LedPattern::FirmwareUpdate:
            alternate(state);
            break;
        case LedPattern::Shutdown:
            write_front(state, false, false);
            break;
    }
}

// Restores the level found at the start instead of switching off, so an LED that was already lit
// stays lit after the flash. In night mode it returns without touching the LED.
rt::Task<void> flash_led(LedState& state, std::uint8_t index, std::uint16_t ms) {
    if (state.dark) co_return;
    const bool was_on = is_led_on(state.root, index);
    write_led(state.root, index, true);
    co_await state.clock->sleep(milliseconds(ms));
    write_led(state.root, index, was_on);
}

// State and receiver are taken by value, so they live in the coroutine frame and the caller need
// not keep them alive.
rt::Task<void> LedEngine::run(LedState state, LedCommandReceiver commands) {
    BROVAND_INFO(TARGET, "LED engine started");
    if (state.enabled) {
        // (green, red) per step.
        constexpr std::array<std::pair<bool, bool>, 4> BOOT = {
            {{true, false}, {true, true}, {false, true}, {false, false}}};
        // Green, both, red, off at 200 ms each: 800 ms in which neither shutdown nor commands are
        // looked at.
        for (const auto& [green, red] : BOOT) {
            write_front(state, green, red);
            co_await hold(state, BOOT_STEP);
        }
    }
    // The deadlines are absolute points in time. If each pass of the loop slept for a fresh
    // interval instead, frequent commands would keep restarting the wait and the blinking would
    // stall.
    Instant inside_at = state.clock->now() + FIRST_INSIDE;
    Instant background_at = state.clock->now() + pattern_interval(state);

    for (;;) {
        MainWake wake = co_await rt::select(state.shutdown.cancelled(), state.clock->sleep_until(inside_at),
                                            state.clock->sleep_until(background_at), commands.recv());
        switch (wake.index()) {
            case 0:
                BROVAND_INFO(TARGET, "LED engine shutting down");
                write_led(state.root, GREEN, false);
                write_led(state.root, RED, false);
                write_led(state.root, INSIDE, false);
                co_return;
            case 1: {
                // One round takes 100 + 100 + 150 + 650 ms, exactly a second. It runs even when
                // the engine is disabled or in night mode.
                const auto& [on, hold_for] = INSIDE_STEPS[state.inside_step % INSIDE_STEPS.size()];
                write_led(state.root, INSIDE, on);
                // Counted from now and not from the old deadline, so a long command delays the
                // blink instead of causing a burst of missed steps.
                inside_at = state.clock->now() + hold_for;
                state.inside_step = static_cast<std::uint8_t>((state.inside_step + 1) % INSIDE_STEPS.size());
                break;
            }
            case 2:
                if (state.enabled && !state.locate_active) led_tick(state);
                // Computed after the tick, because the heartbeat's on and off times differ and the
                // interval must match the phase just shown.
                background_at = state.clock->now() + pattern_interval(state);
                break;
            default: {
                std::optional<LedCommand>& command = std::get<3>(wake);
                if (!command) {
                    BROVAND_WARN(TARGET, "LED command channel closed");
                    co_return;
                }
                co_await handle_command(state, commands, std::move(*command));
                break;
            }
        }
    }
}

}  // namespace brovand_hal::led

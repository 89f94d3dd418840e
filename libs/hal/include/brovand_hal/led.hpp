#pragma once
// The control board's three status LEDs (front green, front red, inside red),
// the library of locate patterns an operator can ask the miner to play, and
// the LED engine: the one task that owns the LEDs while the default mode
// runs. Everyone else reaches the engine through its command channel (64
// slots; senders use try_send and never wait) and reads its status from a
// latest-value channel.
//
// Every LED read and write is best effort: a failed write is dropped without
// a log and without retry.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/led_settings.hpp>

namespace brovand_hal::led {

// ---- LED lines ---------------------------------------------------------------

// LED indices. Index 3 names the inside LED too (the same device as 2).
inline constexpr std::uint8_t GREEN = 0;
inline constexpr std::uint8_t RED = 1;
inline constexpr std::uint8_t INSIDE = 2;
inline constexpr std::uint8_t INSIDE_ALT = 3;

inline constexpr std::string_view GREEN_BRIGHTNESS = "/sys/class/leds/Green LED/brightness";
inline constexpr std::string_view RED_BRIGHTNESS = "/sys/class/leds/Red LED/brightness";
inline constexpr std::string_view INSIDE_BRIGHTNESS = "/sys/class/leds/Red LED (inside)/brightness";
inline constexpr std::string_view GREEN_TRIGGER = "/sys/class/leds/Green LED/trigger";
inline constexpr std::string_view RED_TRIGGER = "/sys/class/leds/Red LED/trigger";
inline constexpr std::string_view INSIDE_TRIGGER = "/sys/class/leds/Red LED (inside)/trigger";

// The brightness and trigger files of an index 0..3; empty for any other.
[[nodiscard]] std::string_view brightness_path(std::uint8_t index);
[[nodiscard]] std::string_view trigger_path(std::uint8_t index);

// Writes "255" (on) or "0" (off) to the LED's brightness file; best effort.
void write_led(const brovand_common::fs::Root& root, std::uint8_t index, bool on);

// The brightness file read as a decimal u32 (trimmed, optional "+") is not 0.
// False when it cannot be read or parsed, and for an unknown index.
[[nodiscard]] bool is_led_on(const brovand_common::fs::Root& root, std::uint8_t index);

// Switches the inside LED to the other state.
void toggle_inside_led(const brovand_common::fs::Root& root);

// Hands the LEDs to user space: "none" to the three trigger files, "0" to the
// three brightness files, then the front green on so the board shows life
// until the engine first drives it. Done once by the board bring-up; the
// engine never writes a trigger.
void init_led_lines(const brovand_common::fs::Root& root);

// ---- locate patterns ---------------------------------------------------------

struct LedStep {
    std::uint16_t duration_ms = 0;
    std::uint8_t green = 0;  // 1 = front green on
    std::uint8_t red = 0;    // 1 = front red on
};

struct LocatePattern {
    std::string_view display_name;
    std::string_view id;
    std::string_view description;
    std::span<const LedStep> steps;  // never empty

    // Sum of the step durations.
    [[nodiscard]] std::uint32_t cycle_ms() const;
};

// The ten patterns, in library order.
[[nodiscard]] std::span<const LocatePattern> locate_patterns();

// The pattern whose id equals `id` exactly (case counts, no trimming; display
// names never match); null when none.
[[nodiscard]] const LocatePattern* find_locate_pattern(std::string_view id);

// ---- engine records ----------------------------------------------------------

enum class LedPattern : std::uint8_t {
    Booting = 0,
    Initializing = 1,
    Mining = 2,
    Error = 3,
    FanFailure = 4,
    ThermalWarning = 5,
    PoolDisconnected = 6,
    Shutdown = 7,
    Sleep = 8,
    FirmwareUpdate = 9,
};

// "booting", "fan_failure", ...: the API's names.
[[nodiscard]] std::string_view pattern_name(LedPattern pattern);
// "Booting", "FanFailure", ...: the names the engine logs.
[[nodiscard]] std::string_view pattern_variant_name(LedPattern pattern);

// Commands of the engine's channel.
struct SetPattern {
    LedPattern pattern = LedPattern::Booting;
};
struct Locate {
    std::string pattern;  // empty: the configured default
};
struct StopLocate {};
struct FlashAccepted {
    std::uint16_t ms = 0;
};
struct FlashRejected {
    std::uint16_t ms = 0;
};
struct FlashBoth {
    std::uint16_t ms = 0;
};
struct Celebrate {};
struct ChainStatus {
    std::uint8_t code = 0;
};
struct SetTemperature {
    float celsius = 0.0F;
};
struct SetNightMode {
    bool active = false;
};
struct SetFirmwareUpdate {
    bool active = false;
};
struct ToggleInside {};

using LedCommand = std::variant<SetPattern, Locate, StopLocate, FlashAccepted, FlashRejected, FlashBoth, Celebrate,
                                ChainStatus, SetTemperature, SetNightMode, SetFirmwareUpdate, ToggleInside>;

inline constexpr std::size_t LED_COMMAND_CAPACITY = 64;
using LedCommandSender = brovand_common::sync::mpsc::Sender<LedCommand>;
using LedCommandReceiver = brovand_common::sync::mpsc::Receiver<LedCommand>;
// The bounded command channel (64 slots). Senders call try_send: a full or
// closed channel fails at once.
[[nodiscard]] std::pair<LedCommandSender, LedCommandReceiver> led_command_channel();

// The snapshot the engine publishes; the API's LED status answer.
struct LedStatus {
    bool enabled = true;
    LedPattern current_pattern = LedPattern::Booting;
    bool locate_active = false;
    std::optional<std::uint8_t> locate_remaining_s;
    bool night_mode_active = false;
    float temperature_c = 40.0F;

    friend bool operator==(const LedStatus&, const LedStatus&) = default;
};

using LedStatusSender = brovand_common::sync::watch::Sender<LedStatus>;
using LedStatusReceiver = brovand_common::sync::watch::Receiver<LedStatus>;
// The status channel as the daemon creates it: 40 °C, Booting, `enabled`
// from the configuration, flags false, no remaining time.
[[nodiscard]] std::pair<LedStatusSender, LedStatusReceiver> led_status_channel(bool enabled);

// The engine's state, owned by its task once it runs.
struct LedState {
    // Where the LED files are, and the clock the engine sleeps on.
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;

    std::optional<brovand_common::clock::Instant> locate_started;
    std::string locate_pattern;
    std::uint16_t heartbeat_on_ms = 100;
    std::uint16_t heartbeat_off_ms = 900;
    bool enabled = true;
    bool flash_on_accepted_share = true;
    bool flash_on_rejected_share = true;
    bool night_mode_disable = false;
    bool celebration_on_lucky_share = true;
    bool chain_status_blink_codes = true;
    std::uint8_t locate_duration_s = 30;
    // Set once when the daemon shuts down.
    brovand_common::sync::CancellationToken shutdown;
    LedStatusSender status;
    float temperature_c = 40.0F;
    bool dark = false;
    bool locate_active = false;
    bool phase = false;
    LedPattern pattern = LedPattern::Booting;
    std::uint8_t inside_step = 0;  // 0..3

    [[nodiscard]] static LedState create(const LedSettings& settings, brovand_common::fs::Root root,
                                         std::shared_ptr<brovand_common::clock::Clock> clock,
                                         brovand_common::sync::CancellationToken shutdown, LedStatusSender status);
};

// The mining heartbeat's next interval: the base period scaled down from
// 55 °C (x1) to 75 °C (x0.25), at least 100 ms, split by the on/off share;
// the on-time is at least 30 ms and the off-time at least 50 ms. `phase` set
// means the green LED was just switched on.
[[nodiscard]] std::chrono::milliseconds heartbeat_interval(std::uint16_t on_ms, std::uint16_t off_ms,
                                                           float temperature_c, bool phase);

// The background timer's interval for the current pattern (and phase).
[[nodiscard]] std::chrono::milliseconds pattern_interval(const LedState& state);

// Copies the state into a LedStatus and stores it in the status channel.
void publish_led_status(LedState& state);

// One tick of the background pattern on the front LEDs: both off while dark
// and no locate runs, else the pattern's effect.
void led_tick(LedState& state);

// Flashes one front LED (0 green, 1 red) for `ms` and restores it; nothing
// while dark.
[[nodiscard]] brovand_common::runtime::Task<void> flash_led(LedState& state, std::uint8_t index, std::uint16_t ms);

class LedEngine {
public:
    // The task body. Ends when the shutdown token is cancelled (all three
    // LEDs off) or when every sender is gone (LEDs left as they are).
    [[nodiscard]] static brovand_common::runtime::Task<void> run(LedState state, LedCommandReceiver commands);
};

}  // namespace brovand_hal::led

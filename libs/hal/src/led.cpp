/*
 * Switches the board's LEDs through their sysfs files and holds the built-in blink sequences used
 * to locate a unit. An LED index is turned into a path by table lookup, and an index outside the
 * table gives an empty path that the read and write helpers treat as "no such LED". The sequences
 * are constant tables that live as long as the program, so pointers and spans into them stay
 * valid. init_led_lines has to run before the levels mean anything, because it takes the LEDs away
 * from their kernel triggers.
 */
#include <brovand_hal/led.hpp>

#include <array>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace fs = brovand_common::fs;

namespace brovand_hal::led {

namespace {

constexpr std::string_view TARGET = "brovand_hal::led";

// Indices 2 and 3 lead to the same file, so a level written through one is read back through the
// other. The order must match TRIGGER.
constexpr std::array<std::string_view, 4> BRIGHTNESS = {GREEN_BRIGHTNESS, RED_BRIGHTNESS, INSIDE_BRIGHTNESS,
                                                        INSIDE_BRIGHTNESS};
constexpr std::array<std::string_view, 4> TRIGGER = {GREEN_TRIGGER, RED_TRIGGER, INSIDE_TRIGGER, INSIDE_TRIGGER};

// The fields are duration, green, red, so G(80) is {80, 1, 0}.
constexpr LedStep G(std::uint16_t ms) { return {ms, 1, 0}; }
constexpr LedStep R(std::uint16_t ms) { return {ms, 0, 1}; }
constexpr LedStep GR(std::uint16_t ms) { return {ms, 1, 1}; }
constexpr LedStep OFF(std::uint16_t ms) { return {ms, 0, 0}; }

// Neighbouring colours without an OFF between them switch over directly. The table also ends and
// starts with R(400), so red stays lit for 800 ms where the sequence repeats.
constexpr std::array IMPERIAL_MARCH = {R(400),  OFF(100), R(400), OFF(100), R(400), OFF(200), R(250),
                                       G(100),  R(400),   OFF(200), R(250), G(100), R(400),   OFF(400),
                                       G(100),  G(100),   G(100), R(250),   G(100), R(400)};
constexpr std::array ZELDA_SECRET = {G(200), OFF(80), G(160), OFF(60), G(120), OFF(50),  G(100),
                                     OFF(40), G(80),  OFF(30), G(60),  OFF(20), GR(600), OFF(200)};
constexpr std::array MARIO_COIN = {G(80), OFF(40), G(200), OFF(300), GR(60), OFF(200)};
// Short marks last 100 ms and long ones 300 ms. The gap is 100 ms inside a letter, 300 ms between
// letters and 600 ms before the repeat.
constexpr std::array MORSE_SOS = {G(100), OFF(100), G(100), OFF(100), G(100), OFF(300), R(300), OFF(100), R(300),
                                  OFF(100), R(300), OFF(300), G(100), OFF(100), G(100), OFF(100), G(100), OFF(600)};
constexpr std::array HEARTBEAT = {GR(80), OFF(80), GR(120), OFF(600), GR(80), OFF(80), GR(120), OFF(600)};
constexpr std::array CYLON = {G(200), OFF(50), GR(100), OFF(50), R(200), OFF(50),
                              R(200), OFF(50), GR(100), OFF(50), G(200), OFF(50)};
constexpr std::array MATRIX = {G(50), OFF(30), G(120), OFF(20), G(30), OFF(80), G(60), OFF(40), G(150), OFF(10),
                               G(40), OFF(60), G(80),  OFF(30), G(20), OFF(100), G(100), OFF(50), G(30), OFF(70)};
constexpr std::array BITCOIN_MINED = {G(300), OFF(200), R(300), OFF(200), G(200),  OFF(100), R(200), OFF(100),
                                      G(100), OFF(50),  R(100), OFF(50),  GR(60),  OFF(30),  GR(60), OFF(30),
                                      GR(800), OFF(200)};
constexpr std::array POLICE = {R(80), OFF(20), R(80), OFF(20), R(80), OFF(100), G(80), OFF(20),
                               G(80), OFF(20), G(80), OFF(100), R(80), OFF(20), G(80), OFF(20)};
constexpr std::array CLOSE_ENCOUNTERS = {G(400), OFF(100), G(400), OFF(100), R(400),
                                         OFF(100), R(400), OFF(100), GR(800), OFF(300)};

// The second column is the key for find_locate_pattern, which stops at the first match, so each id
// must be unique.
const std::array<LocatePattern, 10> LIBRARY = {{
    {"Imperial March", "imperial_march", "Star Wars villain theme — heavy red bass notes", IMPERIAL_MARCH},
    {"Zelda Secret Found", "zelda_secret", "That satisfying discovery jingle — ascending green staccato",
     ZELDA_SECRET},
    {"Mario Coin", "mario_coin", "Super Mario Bros coin collect — quick green double-tap", MARIO_COIN},
    {"Morse SOS", "morse_sos", "Classic distress signal — green dots, red dashes", MORSE_SOS},
    {"Heartbeat", "heartbeat", "Cardiac rhythm — double-pulse like a real heartbeat", HEARTBEAT},
    {"Cylon Scanner", "cylon", "Battlestar Galactica eye sweep — green to red and back", CYLON},
    {"Matrix Rain", "matrix", "Digital rain — rapid green flicker at varying speeds", MATRIX},
    {"Bitcoin Mined!", "bitcoin_mined", "Celebration crescendo — ascending tempo into grand finale flash",
     BITCOIN_MINED},
    {"Police Siren", "police", "Emergency lights — fast alternating red and green bursts", POLICE},
    {"Close Encounters", "close_encounters", "5-note alien greeting — green high notes, red low notes",
     CLOSE_ENCOUNTERS},
}};

}  // namespace

std::string_view brightness_path(std::uint8_t index) { return index < BRIGHTNESS.size() ? BRIGHTNESS[index] : ""; }

std::string_view trigger_path(std::uint8_t index) { return index < TRIGGER.size() ? TRIGGER[index] : ""; }

// Best effort: an unknown index and a failed write both pass silently, so callers cannot learn
// from this whether the LED changed.
void write_led(const fs::Root& root, std::uint8_t index, bool on) {
    const std::string_view path = brightness_path(index);
    if (path.empty()) return;
    (void)fs::write_existing(root, path, on ? "255" : "0");
}

bool is_led_on(const fs::Root& root, std::uint8_t index) {
    const std::string_view path = brightness_path(index);
    if (path.empty()) return false;
    auto content = fs::read_to_string(root, path);
    if (!content) return false;
    // The text is trimmed before parsing because sysfs values end in a newline, as in "255\n".
    // Text that is not a number counts as off, and a nonzero number as on.
    auto value = brovand_common::text::parse_int<std::uint32_t>(brovand_common::text::trim(*content));
    return value && *value != 0;
}

// The present level comes from the file and not from memory, so the toggle follows whoever wrote
// the LED last.
void toggle_inside_led(const fs::Root& root) { write_led(root, INSIDE_ALT, !is_led_on(root, INSIDE_ALT)); }

void init_led_lines(const fs::Root& root) {
    // All triggers are released before the first level is written, since an active kernel trigger
    // would overwrite it. Both loops rely on the index constants from GREEN to INSIDE being
    // consecutive.
    for (std::uint8_t i = GREEN; i <= INSIDE; ++i) (void)fs::write_existing(root, trigger_path(i), "none");
    for (std::uint8_t i = GREEN; i <= INSIDE; ++i) write_led(root, i, false);
    BROVAND_INFO(TARGET, "LED sysfs control initialized (triggers set to none)");
    // With the others just cleared, green alone is lit when this returns.
    write_led(root, GREEN, true);
}

// Mario Coin, for example, gives 80 + 40 + 200 + 300 + 60 + 200 = 880 ms. The 32-bit sum leaves
// room for totals beyond a single step's 16-bit duration.
std::uint32_t LocatePattern::cycle_ms() const {
    std::uint32_t sum = 0;
    for (const LedStep& step : steps) sum += step.duration_ms;
    return sum;
}

std::span<const LocatePattern> locate_patterns() { return LIBRARY; }

// The match is exact and case-sensitive. The result points into the static table, so the caller
// must not free it, and it is null for an unknown id.
const LocatePattern* find_locate_pattern(std::string_view id) {
    for (const LocatePattern& pattern : LIBRARY) {
        if (pattern.id == id) return &pattern;
    }
    return nullptr;
}

}  // namespace brovand_hal::led

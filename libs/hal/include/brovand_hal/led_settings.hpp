#pragma once
// The LED engine's settings. The daemon's [led] section reads straight into
// this record, so its defaults are the section's defaults.

#include <cstdint>
#include <string>

namespace brovand_hal::led {

struct LedSettings {
    bool enabled = true;
    std::uint16_t heartbeat_on_ms = 100;
    std::uint16_t heartbeat_off_ms = 900;
    // A pattern name; the LED engine decides what an unknown name plays.
    std::string locate_pattern = "imperial_march";
    std::uint8_t locate_duration_s = 30;
    bool flash_on_accepted_share = true;
    bool flash_on_rejected_share = true;
    bool night_mode_disable = false;
    bool celebration_on_lucky_share = true;
    bool chain_status_blink_codes = true;

    friend bool operator==(const LedSettings&, const LedSettings&) = default;
};

}  // namespace brovand_hal::led

#pragma once
// [bridge], [led] and [watchdog]: the accessory-bridge client, the status
// LEDs and the hardware watchdog kicker. Every key has a default, so a
// default-constructed record is what an absent or empty section yields.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}

namespace brovand::config {

struct BridgeConfig {
    bool enabled = false;
    // Used instead of the bridge found by discovery; an empty text is present.
    std::optional<std::string> gateway_override{};
    std::uint64_t heartbeat_interval_s = 60;
    std::uint64_t telemetry_poll_heating_s = 10;
    std::uint64_t telemetry_poll_idle_s = 60;
    bool feed_thermal = true;

    friend bool operator==(const BridgeConfig&, const BridgeConfig&) = default;
};

// Copied by the daemon into the LED engine's state.
struct LedConfig {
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

    friend bool operator==(const LedConfig&, const LedConfig&) = default;
};

struct WatchdogConfig {
    bool enabled = true;
    std::uint32_t timeout_s = 30;
    std::uint32_t kick_interval_s = 5;

    friend bool operator==(const WatchdogConfig&, const WatchdogConfig&) = default;
};

const brovand_common::decode::RecordSpec<BridgeConfig>& decode_spec(std::type_identity<BridgeConfig>);
const brovand_common::decode::RecordSpec<LedConfig>& decode_spec(std::type_identity<LedConfig>);
const brovand_common::decode::RecordSpec<WatchdogConfig>& decode_spec(std::type_identity<WatchdogConfig>);

}  // namespace brovand::config

#pragma once
// [bridge], [led] and [watchdog]: the accessory-bridge client, the status
// LEDs and the hardware watchdog kicker. Every key has a default, so a
// default-constructed record is what an absent or empty section yields.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <brovand_hal/led_settings.hpp>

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

// [led]: the LED engine's own settings record.
using LedConfig = brovand_hal::led::LedSettings;

struct WatchdogConfig {
    bool enabled = true;
    std::uint32_t timeout_s = 30;
    std::uint32_t kick_interval_s = 5;

    friend bool operator==(const WatchdogConfig&, const WatchdogConfig&) = default;
};

const brovand_common::decode::RecordSpec<BridgeConfig>& decode_spec(std::type_identity<BridgeConfig>);
const brovand_common::decode::RecordSpec<WatchdogConfig>& decode_spec(std::type_identity<WatchdogConfig>);

}  // namespace brovand::config

// The LED record's reader sits in its type's namespace so that the decoder's
// argument-dependent lookup finds it; it is defined with the other readers.
namespace brovand_hal::led {
const brovand_common::decode::RecordSpec<LedSettings>& decode_spec(std::type_identity<LedSettings>);
}  // namespace brovand_hal::led

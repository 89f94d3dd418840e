#pragma once
// Home Assistant MQTT discovery: one retained document per entity under
// "homeassistant/", thirteen read-only entities and the three controls the
// unit grants, each with the bounds the daemon clamps its commands to. A
// control the unit does not grant gets an empty retained document, which
// removes what an earlier run advertised. Pure: building the list touches
// nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::mqtt {

// The miner's own local (multicast DNS) name, the configuration URL's host
// when neither a configuration host nor a host name is known.
inline constexpr std::string_view DEFAULT_CONFIGURATION_HOST = "brovaos.local";

struct DiscoveryDeviceInfo {
    std::optional<std::string> device_model;
    std::optional<std::string> host_name;
    std::optional<std::string> configuration_host;
};

struct DiscoveryMessage {
    std::string topic;
    // Compact JSON, members in byte order of their names; empty for a
    // control that is not offered.
    std::string document;
};

// The values a control accepts: what the daemon keeps a command within.
struct ControlRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    friend bool operator==(const ControlRange&, const ControlRange&) = default;
};

// The controls offered to Home Assistant; absent: not granted.
struct OfferedControls {
    std::optional<ControlRange> fan_pwm;
    std::optional<ControlRange> target_watts;
    std::optional<ControlRange> target_temp;

    friend bool operator==(const OfferedControls&, const OfferedControls&) = default;
};

// The three controls in publication order: fan PWM, target power, heater.
inline constexpr std::size_t CONTROL_COUNT = 3;

// 16 messages in publication order: the 13 sensors, then fan PWM, target
// power and the climate entity, each a document when offered and empty
// otherwise.
[[nodiscard]] std::vector<DiscoveryMessage> build_discovery_messages(std::string_view topic_prefix,
                                                                     std::string_view node_suffix,
                                                                     const OfferedControls& controls,
                                                                     const DiscoveryDeviceInfo& device_info);

}  // namespace brovand_api::mqtt

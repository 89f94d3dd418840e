#pragma once
// Home Assistant MQTT discovery: one retained document per entity under
// "homeassistant/", thirteen read-only entities and, with MQTT commands,
// three controls. Pure: building the list touches nothing.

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
    // Compact JSON, members in byte order of their names.
    std::string document;
};

// 13 documents, or 16 when `commands_enabled`, in publication order.
[[nodiscard]] std::vector<DiscoveryMessage> build_discovery_messages(std::string_view topic_prefix,
                                                                     std::string_view node_suffix,
                                                                     bool commands_enabled,
                                                                     const DiscoveryDeviceInfo& device_info);

}  // namespace brovand_api::mqtt

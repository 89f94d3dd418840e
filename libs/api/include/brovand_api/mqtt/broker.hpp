#pragma once
// The [mqtt] "broker" text as a host and TCP port, and whether it asks for
// TLS. The miner speaks MQTT over plain TCP only, so every connecting caller
// refuses a broker that asks for TLS before it sends credentials.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_api::mqtt {

inline constexpr std::uint16_t DEFAULT_BROKER_PORT = 1883;

struct BrokerAddress {
    std::string host;
    std::uint16_t port = DEFAULT_BROKER_PORT;
    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

// Strips leading "mqtt://", then "mqtts://", then "tcp://" (each repeatedly);
// the text after the last ":" is the port (1883 when it is no u16). A blank
// host is "broker hostname is required".
[[nodiscard]] std::expected<BrokerAddress, std::string> parse_broker_address(std::string_view broker);

// After trimming, begins with "mqtts://", "ssl://" or "tls://".
[[nodiscard]] bool broker_requests_tls(std::string_view broker);

}  // namespace brovand_api::mqtt

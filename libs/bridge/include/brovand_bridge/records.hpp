#pragma once
// What the bridge accessory answers. Every key is optional and takes its
// default, unknown keys are skipped; a duplicate key, a null or a value of
// the wrong type fails the whole decode. A record may also come as an array
// of its fields in the order declared here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_bridge::records {

struct PairResponse {
    bool ok = false;
    std::string bridge_name;
    std::string proxy_url;
    std::string telemetry_url;
    friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

struct HeartbeatResponse {
    bool ok = false;
    // False asks the miner to pair again.
    bool paired = false;
    friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

struct HealthMiner {
    bool paired = false;
    friend bool operator==(const HealthMiner&, const HealthMiner&) = default;
};

struct HealthResponse {
    bool ok = false;
    std::string version;
    // "brova-pack" for a bridge accessory.
    std::string product;
    std::uint64_t uptime_s = 0;
    HealthMiner miner;
    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

struct BridgeTemperature {
    std::string sensor;
    bool present = false;
    // A reading is taken only when this is exactly "ok".
    std::string status;
    float external_temperature_c = 0.0F;
    std::uint64_t last_sample_age_ms = 0;
    friend bool operator==(const BridgeTemperature&, const BridgeTemperature&) = default;
};

struct TemperatureFeedback {
    bool enabled = false;
    friend bool operator==(const TemperatureFeedback&, const TemperatureFeedback&) = default;
};

struct BridgeAccessories {
    TemperatureFeedback temperature_feedback;
    friend bool operator==(const BridgeAccessories&, const BridgeAccessories&) = default;
};

struct TelemetryPairing {
    bool paired = false;
    friend bool operator==(const TelemetryPairing&, const TelemetryPairing&) = default;
};

struct BridgeTelemetry {
    bool ok = false;
    std::string bridge_name;
    std::string firmware_version;
    BridgeTemperature temperature;
    BridgeAccessories accessories;
    TelemetryPairing pairing;
    friend bool operator==(const BridgeTelemetry&, const BridgeTelemetry&) = default;
};

// The reader's message, naming records as "struct PairResponse" and so on.
using DecodeError = std::string;

[[nodiscard]] std::expected<PairResponse, DecodeError> decode_pair_response(std::string_view body);
[[nodiscard]] std::expected<HeartbeatResponse, DecodeError> decode_heartbeat_response(std::string_view body);
[[nodiscard]] std::expected<HealthResponse, DecodeError> decode_health_response(std::string_view body);
[[nodiscard]] std::expected<BridgeTelemetry, DecodeError> decode_telemetry(std::string_view body);

}  // namespace brovand_bridge::records

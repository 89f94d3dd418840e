#pragma once
// What the solar routes serve and how they name things: the endpoint kind of
// a provider, the miner's own load, the solar policy's status record and its
// verification history.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

// "staged" for a name the provider parser does not know; "manual"; for
// "ecoflow": "ecoflow-http-bridge" (http:// or https://),
// "ecoflow-mqtt-bridge" (mqtt://, mqtts://, ws://, wss://) or
// "ecoflow-unsupported"; any other provider "http-json" (http:// or
// https://) or "mqtt".
[[nodiscard]] std::string classify_provider_endpoint(std::string_view provider, std::string_view endpoint);

// The miner's own draw as the solar policy counts it.
struct MinerLoad {
    std::uint32_t watts = 0;
    std::string source;
    bool live = false;
    bool modeled = false;
    std::string note;
    friend bool operator==(const MinerLoad&, const MinerLoad&) = default;
};

// A live wall-power reading (watts and where they came from).
struct LiveWallPower {
    double watts = 0.0;
    std::string source;
    bool calibrated = false;
};

// Positive and finite watts: rounded (at most the u32 maximum), live, the
// source ("live_power_watch" when empty), modeled from the source's
// provenance; anything else: 0 W, "unavailable", not live.
[[nodiscard]] MinerLoad miner_load_source_text(const LiveWallPower& reading);

// The solar policy's newest decision, as the solar status route serves it.
struct SolarRuntimeStatus {
    // The run publishes a status only while the solar policy is on.
    bool enabled = true;
    std::string provider;
    std::string transport;
    bool connected = false;
    std::string action = "booting";
    std::string message = "Solar policy waiting for first provider sample";
    std::uint32_t production_watts = 0;
    std::uint32_t site_load_watts = 0;
    std::int64_t net_grid_watts = 0;
    MinerLoad miner_load;
    std::uint64_t solar_surplus_watts = 0;
    std::optional<float> battery_soc_pct;
    std::vector<std::string> matched_fields;
    bool solar_only_mode = false;
    bool control_active = false;
    bool battery_floor_active = false;
    std::optional<std::uint16_t> target_freq_mhz;
    std::optional<std::uint64_t> sample_age_ms;
    bool stale = false;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::uint64_t> last_success_ms;
    std::optional<std::uint64_t> last_update_ms;
    std::string source_profile = "grid";
    bool sleeping = false;
    // "manual_runtime", "telemetry_live" or "telemetry_degraded".
    std::string power_input_mode;
    friend bool operator==(const SolarRuntimeStatus&, const SolarRuntimeStatus&) = default;
};

// One entry of the solar verification history.
struct SolarVerificationRecord {
    std::uint64_t timestamp_ms = 0;
    std::string provider;
    std::string transport;
    bool connected = false;
    std::optional<std::uint64_t> sample_age_ms;
    bool stale = false;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::uint64_t> last_success_ms;
    std::vector<std::string> matched_fields;
    std::uint32_t production_watts = 0;
    std::uint32_t consumption_watts = 0;
    std::int64_t net_grid_watts = 0;
    std::optional<float> battery_soc_pct;
    std::string message;
    friend bool operator==(const SolarVerificationRecord&, const SolarVerificationRecord&) = default;
};

// The verification history the API serves: the newest 720 records, oldest
// first. The solar policy appends; the route copies.
inline constexpr std::size_t SOLAR_VERIFICATION_CAPACITY = 720;
class SolarVerificationRing {
public:
    void push(SolarVerificationRecord record);
    [[nodiscard]] std::vector<SolarVerificationRecord> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::deque<SolarVerificationRecord> m_records;  // guarded by m_mutex
};

}  // namespace brovand_api::rest

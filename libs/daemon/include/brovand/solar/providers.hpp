#pragma once
// One reading of the site's energy flows from the configured solar provider:
// production, consumption, grid exchange and battery, as one SolarSample.

#include <brovand/config/solar.hpp>
#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand::solar {

// Key path to value, ascending byte order of the key.
using MetricMap = std::map<std::string, double>;

struct SolarSample {
    std::optional<std::uint64_t> sample_age_ms;
    std::optional<float> battery_soc_pct;
    std::int64_t net_grid_watts = 0;
    std::string detail;
    std::vector<std::string> matched_fields;
    std::string source;
    std::uint32_t production_watts = 0;
    std::uint32_t site_load_watts = 0;
    bool telemetry_backed = true;
    bool stale = false;

    friend bool operator==(const SolarSample&, const SolarSample&) = default;
};

struct PollOptions {
    // Whole-request limit of each HTTP request.
    std::chrono::milliseconds http_timeout{4000};
    // Receive window of an MQTT session, from the subscription on.
    std::chrono::milliseconds mqtt_window{2000};
    // Trust anchors for verified HTTPS instead of the system store.
    std::optional<std::string> trust_pem;
    // Current Unix time in milliseconds, for bridge timestamps; the system
    // clock when unset.
    std::optional<std::int64_t> now_unix_ms;
};

void flatten_json_metrics(const std::string& prefix, const nlohmann::json& value, MetricMap& map);
[[nodiscard]] std::string normalize_metric_key(std::string_view key);
[[nodiscard]] std::optional<std::pair<double, std::string>> find_metric(const MetricMap& map,
                                                                        const std::vector<std::string_view>& aliases);
[[nodiscard]] std::optional<std::pair<double, std::vector<std::string>>> sum_metrics(
    const MetricMap& map, const std::vector<std::string_view>& keys);
// How far a sample time may lie after the unit's clock and still count as
// taken now: two clocks kept by NTP differ by milliseconds.
inline constexpr std::uint64_t SAMPLE_CLOCK_SKEW_MS = 5'000;
[[nodiscard]] std::optional<std::uint64_t> metric_sample_age_ms(const MetricMap& map,
                                                                const std::vector<std::string_view>& aliases,
                                                                std::int64_t now_unix_ms);
[[nodiscard]] std::string append_api_key_query(const std::string& url, std::string_view api_key);
[[nodiscard]] std::optional<nlohmann::json> find_enphase_measurement(const nlohmann::json& doc, std::string_view array,
                                                                     std::string_view measurement_type);
[[nodiscard]] std::optional<double> json_number_field(const nlohmann::json& value, std::string_view key);
[[nodiscard]] std::optional<std::string> json_unwrap_str(const nlohmann::json& value);
[[nodiscard]] std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_mqtt_host_port(
    std::string_view authority);

// The bridge (and EcoFlow) MQTT collector: the first message on the
// endpoint's topic, flattened. Blocking, one session of at most the window.
[[nodiscard]] std::expected<MetricMap, std::string> bridge_mqtt_metrics(std::string_view endpoint,
                                                                       std::string_view api_key,
                                                                       const PollOptions& options = {});
// Every "N/+/system/0/#" message of the window, flattened under the topic's
// rest. Blocking.
[[nodiscard]] std::expected<MetricMap, std::string> victron_mqtt_metrics(std::string_view endpoint,
                                                                        std::string_view api_key,
                                                                        const PollOptions& options = {});

// One blocking GET returning a JSON document; errors are one line of text and
// never carry the key.
[[nodiscard]] std::expected<nlohmann::json, std::string> http_get_json(const std::string& url,
                                                                      std::string_view api_key,
                                                                      std::string_view label,
                                                                      bool accept_invalid_certs, bool auth_cookie,
                                                                      const PollOptions& options = {});

// The whole poll, blocking; `poll_provider` runs it on the blocking pool.
[[nodiscard]] std::expected<SolarSample, std::string> poll_provider_blocking(const config::SolarConfig& config,
                                                                           std::uint32_t miner_watts,
                                                                           const PollOptions& options = {});
[[nodiscard]] brovand_common::runtime::Task<std::expected<SolarSample, std::string>> poll_provider(
    config::SolarConfig config, std::uint32_t miner_watts, PollOptions options = {});

}  // namespace brovand::solar

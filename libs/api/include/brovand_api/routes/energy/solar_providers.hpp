#pragma once
// The solar provider layer of the live test: one HTTP JSON fetch, the
// flattened metric map with its alias lookups, the vendor readers that turn
// provider documents into one reading, and the MQTT links (broker address,
// bridge topic reader, Victron GX probe). Nothing here stores anything.

#include <brovand_common/mqtt_session.hpp>
#include <brovand_common/runtime.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::rest {

// Limits and trust of the provider links; the defaults are the operator's,
// tests shorten the waits and trust their own certificate authority.
struct ProviderLinkOptions {
    // One whole HTTP request.
    std::chrono::milliseconds http_timeout{4000};
    // PEM trust anchors in place of the system store.
    std::optional<std::string> trust_pem{};
    // One MQTT listening window, from the subscription being queued.
    std::chrono::milliseconds mqtt_window{2000};
    // The longest wait for the next event of an MQTT connection.
    std::chrono::milliseconds mqtt_max_wait{500};
};

// ---- HTTP fetch and metric maps ------------------------------------------------

struct ProviderFetch {
    std::string url{};
    std::string key{};
    // Begins every failure text ("Bridge", "Tesla local", ...).
    std::string label{};
    bool accept_self_signed = false;
    bool send_key_as_cookie = false;
};

// One GET with the key in its headers; the parsed document, or a failure
// text that never names the URL.
[[nodiscard]] brovand_common::runtime::Task<std::expected<nlohmann::json, std::string>> http_get_json(
    ProviderFetch fetch, ProviderLinkOptions options = {});

// The URL with the key as the query parameter "api_key" (unless the key is
// blank or the URL already carries one).
[[nodiscard]] std::string append_api_key_param(std::string_view url, std::string_view key);

// Metric name to value, in ascending byte order of the names.
using MetricMap = std::map<std::string, double>;

// Numbers of `value` under slash-joined names; {"value": x} also gives x
// under the prefix itself.
void flatten_metrics(const std::string& prefix, const nlohmann::json& value, MetricMap& map);

// Lower-case ASCII letters, digits and "/" only.
[[nodiscard]] std::string normalize_metric_key(std::string_view name);

// The first alias (in order) contained in a normalized metric name.
[[nodiscard]] std::optional<std::pair<std::string, double>> find_metric(const MetricMap& map,
                                                                       const std::vector<std::string_view>& aliases);

// The sum over the names that hit, each metric counted once, with the
// metric names that contributed.
[[nodiscard]] std::optional<std::pair<double, std::vector<std::string>>> sum_metric_group(
    const MetricMap& map, const std::vector<std::string_view>& names);

// An age (at most 1e12) as it is, a timestamp in ms turned into its age at
// `now_ms` (a future one counts as its own number); negative: none.
[[nodiscard]] std::optional<std::uint64_t> metric_sample_age_ms(const MetricMap& map,
                                                                const std::vector<std::string_view>& aliases,
                                                                std::uint64_t now_ms);

// The bridge document at `endpoint`, flattened (possibly empty).
[[nodiscard]] brovand_common::runtime::Task<std::expected<MetricMap, std::string>> read_bridge_http(
    std::string endpoint, std::string key, ProviderLinkOptions options = {});

// ---- vendor readers --------------------------------------------------------------

struct SolarProviderReading {
    bool connected = true;
    std::string transport{};
    std::vector<std::string> matched_fields{};
    std::uint32_t production_watts = 0;
    std::uint32_t consumption_watts = 0;
    std::int64_t net_grid_watts = 0;
    std::optional<float> battery_soc_pct{};
    std::string message{};
    std::optional<std::uint64_t> sample_age_ms{};
    bool stale = false;
};

// Provider figures as whole watts: production and consumption never below 0
// (NaN is 0), saturating at the u32 maximum; net grid saturating in i64.
[[nodiscard]] std::uint32_t provider_watts(double figure);
[[nodiscard]] std::int64_t provider_net_watts(double figure);

[[nodiscard]] std::optional<std::string> json_text_value(const nlohmann::json& value);
[[nodiscard]] std::optional<double> json_number_field(const nlohmann::json& value, std::string_view member);
[[nodiscard]] const nlohmann::json* find_measurement(const nlohmann::json& document, std::string_view array_name,
                                                     std::string_view measurement_type);

[[nodiscard]] std::expected<SolarProviderReading, std::string> read_tesla_gateway(
    const nlohmann::json& aggregates, const std::optional<nlohmann::json>& soe);
[[nodiscard]] std::expected<SolarProviderReading, std::string> read_enphase_production(
    const nlohmann::json& production, const std::optional<nlohmann::json>& control);
[[nodiscard]] std::expected<SolarProviderReading, std::string> read_solaredge_flow(
    const nlohmann::json& flow, const std::optional<nlohmann::json>& overview);
[[nodiscard]] std::expected<SolarProviderReading, std::string> read_victron_metrics(const MetricMap& map,
                                                                                   std::uint32_t miner_load_watts,
                                                                                   std::uint32_t base_load_watts,
                                                                                   std::string_view transport);

struct EcoFlowPayloadShape {
    std::string_view name{};
    std::vector<std::string_view> production{};
    std::vector<std::string_view> consumption{};
    std::vector<std::string_view> net_grid{};
    std::vector<std::string_view> battery{};
    std::vector<std::string_view> time{};
};

// The three shapes the live test tries, in its order.
[[nodiscard]] const std::vector<EcoFlowPayloadShape>& ecoflow_payload_shapes();

// A reading when the shape fits the map; `now_ms` dates the sample.
[[nodiscard]] std::optional<SolarProviderReading> match_ecoflow_shape(const MetricMap& map,
                                                                      std::uint32_t miner_load_watts,
                                                                      std::uint32_t base_load_watts,
                                                                      const EcoFlowPayloadShape& shape,
                                                                      std::uint64_t now_ms);

// ---- MQTT links ----------------------------------------------------------------------

struct BrokerAddress {
    std::string host{};
    std::uint16_t port = 1883;
    friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

// Logs the session in as user "brovaos" with `password`, replacing any
// login set before (callers pass the trimmed key, only when not empty).
void set_solar_mqtt_credentials(brovand_common::mqtt::SessionOptions& options, std::string_view password);

// "mqtt://host:port/..." (any number of "mqtt://" prefixes) to host and port.
[[nodiscard]] std::expected<BrokerAddress, std::string> parse_mqtt_endpoint(std::string_view endpoint);

// The first JSON document on the endpoint's topic, flattened.
[[nodiscard]] brovand_common::runtime::Task<std::expected<MetricMap, std::string>> read_bridge_mqtt(
    std::string endpoint, std::string key, ProviderLinkOptions options = {});

struct VictronProbe {
    MetricMap metrics{};
    // "http-json" or "mqtt".
    std::string transport{};
};

// The GX device's system metrics over HTTP or its LAN broker.
[[nodiscard]] brovand_common::runtime::Task<std::expected<VictronProbe, std::string>> probe_victron(
    std::string endpoint, std::string key, ProviderLinkOptions options = {});

}  // namespace brovand_api::rest

#include <brovand_api/routes/energy/solar_config.hpp>

#include "routes/energy/solar_json.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_test.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;

const decode::RecordSpec<SolarConfig>& decode_spec(std::type_identity<SolarConfig>) {
    using P = SolarConfig;
    using decode::field;
    static const decode::RecordSpec<P> spec = decode::record<P>(
        "SolarConfigPayload", decode::UnknownKeys::Skip,
        {field<&P::enabled>("enabled"), field<&P::inverter_brand>("inverterBrand"),
         field<&P::api_endpoint>("apiEndpoint"), field<&P::api_key>("apiKey"),
         field<&P::solar_only_mode>("solarOnlyMode"), field<&P::base_load_watts>("baseLoadWatts"),
         field<&P::battery_threshold_pct>("batteryThresholdPct"),
         field<&P::battery_wake_hysteresis_pct>("batteryWakeHysteresisPct"),
         field<&P::provider_max_sample_age_ms>("providerMaxSampleAgeMs"),
         field<&P::provider_failure_hysteresis_samples>("providerFailureHysteresisSamples"),
         field<&P::hybrid_import_deadband_watts>("hybridImportDeadbandWatts"),
         field<&P::manual_production_watts>("manualProductionWatts"),
         field<&P::manual_site_load_watts>("manualSiteLoadWatts"),
         field<&P::manual_battery_soc_pct>("manualBatterySocPct")});
    return spec;
}

namespace {

using brovand_common::runtime::Task;
using brovand_common::text::trim;
using nlohmann::json;

constexpr std::string_view ROUTE = "/api/solar/config";
constexpr std::string_view REDACTED = "<redacted>";
constexpr std::array<std::string_view, 6> ECOFLOW_SCHEMES = {"http://", "https://", "mqtt://",
                                                             "mqtts://", "ws://", "wss://"};

std::string_view shown_key(const std::string& key) { return key.empty() ? std::string_view() : REDACTED; }

json payload_json(const SolarConfig& p) {
    json o;
    o["apiEndpoint"] = p.api_endpoint;
    o["apiKey"] = shown_key(p.api_key);
    o["baseLoadWatts"] = p.base_load_watts;
    o["batteryThresholdPct"] = p.battery_threshold_pct;
    o["batteryWakeHysteresisPct"] = p.battery_wake_hysteresis_pct;
    o["enabled"] = p.enabled;
    o["hybridImportDeadbandWatts"] = p.hybrid_import_deadband_watts;
    o["inverterBrand"] = p.inverter_brand;
    o["manualBatterySocPct"] = nullable_json::finite_or_null(p.manual_battery_soc_pct);
    o["manualProductionWatts"] = p.manual_production_watts;
    o["manualSiteLoadWatts"] = p.manual_site_load_watts;
    o["providerFailureHysteresisSamples"] = p.provider_failure_hysteresis_samples;
    o["providerMaxSampleAgeMs"] = p.provider_max_sample_age_ms;
    o["solarOnlyMode"] = p.solar_only_mode;
    return o;
}

TomlValue solar_table(const SolarConfig& p) {
    TomlValue t = toml_table();
    table_set(t, "apiEndpoint", toml_string(p.api_endpoint));
    table_set(t, "apiKey", toml_string(p.api_key));
    table_set(t, "baseLoadWatts", toml_integer(p.base_load_watts));
    table_set(t, "batteryThresholdPct", toml_integer(p.battery_threshold_pct));
    table_set(t, "batteryWakeHysteresisPct", toml_integer(p.battery_wake_hysteresis_pct));
    table_set(t, "enabled", toml_bool(p.enabled));
    table_set(t, "hybridImportDeadbandWatts", toml_integer(p.hybrid_import_deadband_watts));
    table_set(t, "inverterBrand", toml_string(p.inverter_brand));
    if (p.manual_battery_soc_pct && std::isfinite(*p.manual_battery_soc_pct)) {
        table_set(t, "manualBatterySocPct", toml_float(static_cast<double>(*p.manual_battery_soc_pct)));
    }
    table_set(t, "manualProductionWatts", toml_integer(p.manual_production_watts));
    table_set(t, "manualSiteLoadWatts", toml_integer(p.manual_site_load_watts));
    table_set(t, "providerFailureHysteresisSamples", toml_integer(p.provider_failure_hysteresis_samples));
    // Checked to at most 300000 before it gets here.
    table_set(t, "providerMaxSampleAgeMs", toml_integer(static_cast<std::int64_t>(p.provider_max_sample_age_ms)));
    table_set(t, "solarOnlyMode", toml_bool(p.solar_only_mode));
    return t;
}

std::expected<void, std::string> save_solar(const brovand_common::fs::Root& root, SolarConfig& p) {
    return update_config_section(root, "power", [&root, &p](TomlValue& power) -> std::expected<void, std::string> {
        if (p.api_key == REDACTED) p.api_key = read_solar_config(root).api_key;
        table_set(power, "solar", solar_table(p));
        return {};
    });
}

http::Response get_solar_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const SolarConfig c = read_solar_config(state->root);
    json o = payload_json(c);
    for (const char* hidden : {"batteryWakeHysteresisPct", "providerMaxSampleAgeMs", "providerFailureHysteresisSamples",
                               "hybridImportDeadbandWatts"}) {
        o.erase(hidden);
    }
    put_provider_support(o, c.inverter_brand);
    return answers::json(200, o);
}

http::Response post_solar_config(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<SolarConfig>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, ROUTE)) return std::move(*refusal);
    if (auto refusal = require_capability(*state, Capability::PowerControl, ROUTE)) return std::move(*refusal);
    if (auto problem = validate_solar_config(*body)) return answers::status_error(400, *problem);
    SolarConfig p = std::move(*body);
    // The stored key goes only to the endpoint it was saved for: kept for
    // another, the provider would hand it to whoever serves that one.
    if (p.api_key == REDACTED) {
        const SolarConfig stored = read_solar_config(state->root);
        if (!stored.api_key.empty() && trim(p.api_endpoint) != trim(stored.api_endpoint)) {
            return answers::status_error(400, "The saved solar API key is kept only for the saved apiEndpoint — "
                                              "enter the key to save another endpoint");
        }
    }
    std::expected<void, std::string> saved = save_solar(state->root, p);
    if (!saved) return answers::status_error(500, saved.error());
    json o;
    o["config"] = payload_json(p);
    o["message"] = "Solar integration config saved.";
    // The running policy keeps the settings it started with.
    o["restart_required"] = true;
    o["status"] = "ok";
    put_provider_support(o, p.inverter_brand);
    return answers::json(200, o);
}

}  // namespace

void put_provider_support(json& o, std::string_view brand) {
    const SolarProviderSupport support = SolarProvider::parse(brand);
    json shapes = json::array();
    for (std::string_view shape : support.accepted_payload_shapes) shapes.push_back(shape);
    o["acceptedPayloadShapes"] = std::move(shapes);
    o["providerBackendScope"] = nullable_json::optional_or_null(support.backend_scope);
    solar_json::put_stage(o, support, brand);
    o["recommendedProvider"] = nullable_json::optional_or_null(support.recommended_provider);
}

void solar_json::put_stage(json& o, const SolarProviderSupport& support, std::string_view provider) {
    o["providerLiveBackend"] = support.live_backend;
    o["providerStage"] = support.stage;
    o["providerStageReason"] = nullable_json::optional_or_null(support.stage_reason);
    o["providerTelemetryBacked"] = trim(provider) != "manual";
}

std::optional<std::string> validate_solar_config(const SolarConfigPayload& p) {
    const unsigned threshold = p.battery_threshold_pct;
    const unsigned hysteresis = p.battery_wake_hysteresis_pct;
    if (threshold > 100) return "batteryThresholdPct must be between 0 and 100";
    if (hysteresis > 50) return "batteryWakeHysteresisPct must be between 0 and 50";
    if (threshold + hysteresis > 100) return "batteryThresholdPct plus batteryWakeHysteresisPct must stay at or below 100";
    if (p.provider_max_sample_age_ms > 300000) return "providerMaxSampleAgeMs must be between 0 and 300000";
    if (p.provider_failure_hysteresis_samples < 1 || p.provider_failure_hysteresis_samples > 10) {
        return "providerFailureHysteresisSamples must be between 1 and 10";
    }
    if (p.hybrid_import_deadband_watts > 5000) return "hybridImportDeadbandWatts must be between 0 and 5000";
    const SolarProviderSupport support = SolarProvider::parse(p.inverter_brand);
    if (support.stage == "unsupported") return std::string(support.stage_reason.value_or("Unsupported inverter brand"));
    if (p.enabled && !support.live_backend) {
        return p.inverter_brand + " is not a live backend yet. " +
               std::string(support.stage_reason.value_or("This provider is staged only.")) +
               " Save it disabled for staging, or normalize EcoFlow telemetry through the bridge provider for active "
               "enforcement.";
    }
    if (p.inverter_brand != "manual" && trim(p.api_endpoint).empty()) {
        return "apiEndpoint is required for non-manual solar providers";
    }
    // The trimmed name, as the start-up check compares it: a save the next
    // start would refuse is refused here.
    if (trim(p.inverter_brand) == "ecoflow") {
        const std::string_view endpoint = p.api_endpoint;
        const bool accepted = std::any_of(ECOFLOW_SCHEMES.begin(), ECOFLOW_SCHEMES.end(),
                                          [endpoint](std::string_view scheme) { return endpoint.starts_with(scheme); });
        if (!accepted) {
            return "ecoflow requires an HTTP(S) or MQTT/WS endpoint serving one of the supported normalized EcoFlow "
                   "bridge payload shapes; direct EcoFlow auth/protocol coverage is intentionally out of scope";
        }
    }
    return std::nullopt;
}

http::RouteList solar_config_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/solar/config", .handler = http::at_once(get_solar_config)},
        {.method = Method::Post, .path = "/api/solar/config", .handler = http::at_once(post_solar_config)},
        {.method = Method::Get, .path = "/api/solar/status", .handler = http::at_once(get_solar_status)},
        {.method = Method::Get, .path = "/api/solar/verification-history",
         .handler = http::at_once(get_solar_verification_history)},
        {.method = Method::Post, .path = "/api/solar/test", .handler = solar_test},
    };
}

}  // namespace brovand_api::rest

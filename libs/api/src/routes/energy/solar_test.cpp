// POST /api/solar/test: reads the named provider once, live, and answers the
// normalized reading with what the provider layer says about the provider.
// Nothing is stored.
#include <brovand_api/routes/energy/solar_test.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_config.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <fmt/format.h>

#include <cmath>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;
using brovand_common::text::trim;
using nlohmann::json;

using Outcome = std::expected<SolarProviderReading, std::string>;


void put_reading(json& o, const SolarProviderReading& r) {
    o["batterySocPct"] =
        r.battery_soc_pct && std::isfinite(*r.battery_soc_pct) ? json(static_cast<double>(*r.battery_soc_pct)) : json(nullptr);
    o["consumptionWatts"] = r.consumption_watts;
    o["matchedFields"] = r.matched_fields;
    o["netGridWatts"] = r.net_grid_watts;
    o["productionWatts"] = r.production_watts;
}

json verdict(bool ok, std::string_view provider, std::string message) {
    json o;
    o["connected"] = ok;
    o["message"] = std::move(message);
    o["ok"] = ok;
    o["provider"] = provider;
    return o;
}

std::string trailing_slashes_removed(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool is_web(std::string_view endpoint) { return endpoint.starts_with("http://") || endpoint.starts_with("https://"); }

// A map from the bridge reader the endpoint's scheme selects.
Task<std::expected<MetricMap, std::string>> read_bridge_map(std::string endpoint, std::string key,
                                                            ProviderLinkOptions options) {
    if (is_web(endpoint)) {
        auto reading = read_bridge_http(std::move(endpoint), std::move(key), std::move(options));
        co_return co_await std::move(reading);
    }
    auto reading = read_bridge_mqtt(std::move(endpoint), std::move(key), std::move(options));
    co_return co_await std::move(reading);
}

Task<Outcome> bridge_branch(const SolarConfigPayload& p, std::uint32_t miner_load, ProviderLinkOptions options) {
    const std::string endpoint(trim(p.api_endpoint));
    if (endpoint.empty()) co_return std::unexpected(std::string("Bridge endpoint is empty."));
    auto reading = read_bridge_map(endpoint, p.api_key, std::move(options));
    std::expected<MetricMap, std::string> map = co_await std::move(reading);
    if (!map) co_return std::unexpected(std::move(map.error()));
    // The bridge contract is the first EcoFlow shape's lists.
    const EcoFlowPayloadShape& contract = ecoflow_payload_shapes().front();
    const auto production = find_metric(*map, contract.production);
    const auto consumption = find_metric(*map, contract.consumption);
    const auto net = find_metric(*map, contract.net_grid);
    const auto battery = find_metric(*map, contract.battery);
    if (!production) {
        co_return std::unexpected(std::string("Bridge provider did not expose a normalized productionWatts field"));
    }
    if (!consumption && !net) {
        co_return std::unexpected(
            std::string("Bridge provider must expose consumptionWatts or netGridWatts alongside productionWatts"));
    }
    SolarProviderReading r;
    for (const auto* hit : {&production, &consumption, &net, &battery}) {
        if (*hit) r.matched_fields.push_back((*hit)->first);
    }
    const double pv = production->second;
    const double grid = net ? net->second : consumption->second - pv;
    const double load = consumption ? consumption->second : pv + net->second;
    const std::uint64_t floor = static_cast<std::uint64_t>(miner_load) + p.base_load_watts;
    const double floor_watts = static_cast<double>(std::min<std::uint64_t>(floor, 0xFFFFFFFFULL));
    r.production_watts = provider_watts(std::max(pv, 0.0));
    r.consumption_watts = provider_watts(std::max(load, floor_watts));
    r.net_grid_watts = provider_net_watts(grid);
    if (battery) r.battery_soc_pct = static_cast<float>(battery->second);
    r.transport = classify_provider_endpoint("bridge", endpoint);
    std::string fields;
    for (const std::string& f : r.matched_fields) fields += (fields.empty() ? "" : ", ") + f;
    r.message = fmt::format("Bridge {} provider connected. Fields matched: {}, using {} as normalized production.",
                            r.transport, fields, production->first);
    co_return r;
}

Task<Outcome> ecoflow_branch(const SolarConfigPayload& p, std::uint32_t miner_load, std::uint64_t now_ms,
                             ProviderLinkOptions options) {
    const std::string endpoint(trim(p.api_endpoint));
    auto reading = read_bridge_map(endpoint, p.api_key, std::move(options));
    std::expected<MetricMap, std::string> map = co_await std::move(reading);
    if (!map) co_return std::unexpected(std::move(map.error()));
    for (const EcoFlowPayloadShape& shape : ecoflow_payload_shapes()) {
        if (auto r = match_ecoflow_shape(*map, miner_load, p.base_load_watts, shape, now_ms)) co_return std::move(*r);
    }
    co_return std::unexpected(std::string(
        "EcoFlow provider did not match any supported normalized payload shape. Expected one of: bridge-contract "
        "(productionWatts + consumptionWatts|netGridWatts), site-summary (pvWatts|solarWatts + "
        "homeLoadWatts|loadPowerWatts|consumptionWatts), or power-summary (solarInputWatts|inputPowerWatts + "
        "outputWatts|homeLoadWatts|consumptionWatts)."));
}

Task<std::expected<nlohmann::json, std::string>> fetch(std::string url, const SolarConfigPayload& p, std::string_view label,
                                                       bool self_signed, bool cookie, const ProviderLinkOptions& options) {
    auto fetching = http_get_json(
        {.url = std::move(url), .key = p.api_key, .label = std::string(label), .accept_self_signed = self_signed,
         .send_key_as_cookie = cookie},
        options);
    co_return co_await std::move(fetching);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Task<Outcome> enphase_branch(const SolarConfigPayload& p, ProviderLinkOptions options) {
    const std::string e = trailing_slashes_removed(trim(p.api_endpoint));
    std::string production_url;
    if (contains(e, "production.json")) {
        production_url = contains(e, "details=") ? e : e + "?details=1";
    } else {
        production_url = e + "/production.json?details=1";
    }
    const std::string base = production_url.substr(0, production_url.find("/production.json"));
    auto first = fetch(production_url, p, "Enphase local", true, false, options);
    std::expected<json, std::string> production = co_await std::move(first);
    if (!production) co_return std::unexpected(std::move(production.error()));
    auto second = fetch(base + "/ivp/ensemble/secctrl", p, "Enphase local", true, false, options);
    std::expected<json, std::string> control = co_await std::move(second);
    if (control) co_return read_enphase_production(*production, std::move(*control));
    if (contains(control.error(), "Authentication is missing or invalid") || contains(control.error(), "returned status 404")) {
        co_return read_enphase_production(*production, std::nullopt);
    }
    co_return std::unexpected(std::move(control.error()));
}

Task<Outcome> solaredge_branch(const SolarConfigPayload& p, ProviderLinkOptions options) {
    const std::string flow_url = contains(p.api_endpoint, "currentPowerFlow")
                                     ? p.api_endpoint
                                     : trailing_slashes_removed(p.api_endpoint) + "/currentPowerFlow";
    const std::string overview_url = replace_all(flow_url, "currentPowerFlow", "overview");
    // The key travels in the URL only, never as a header.
    SolarConfigPayload keyless = p;
    keyless.api_key.clear();
    auto first = fetch(append_api_key_param(flow_url, p.api_key), keyless, "SolarEdge cloud", false, false, options);
    std::expected<json, std::string> flow = co_await std::move(first);
    if (!flow) co_return std::unexpected(std::move(flow.error()));
    auto second = fetch(append_api_key_param(overview_url, p.api_key), keyless, "SolarEdge cloud", false, false, options);
    std::expected<json, std::string> overview = co_await std::move(second);
    co_return read_solaredge_flow(*flow, overview ? std::optional<json>(std::move(*overview)) : std::nullopt);
}

Task<Outcome> tesla_branch(const SolarConfigPayload& p, ProviderLinkOptions options) {
    const std::string e = trailing_slashes_removed(trim(p.api_endpoint));
    if (!is_web(e)) {
        co_return std::unexpected(std::string("Tesla local backend requires an http:// or https:// gateway endpoint"));
    }
    auto first = fetch(e + "/api/meters/aggregates", p, "Tesla local", true, true, options);
    std::expected<json, std::string> aggregates = co_await std::move(first);
    if (!aggregates) co_return std::unexpected(std::move(aggregates.error()));
    auto second = fetch(e + "/api/system_status/soe", p, "Tesla local", true, true, options);
    std::expected<json, std::string> soe = co_await std::move(second);
    if (soe) co_return read_tesla_gateway(*aggregates, std::move(*soe));
    if (contains(soe.error(), "Authentication is missing or invalid")) co_return read_tesla_gateway(*aggregates, std::nullopt);
    co_return std::unexpected(std::move(soe.error()));
}

Task<std::expected<std::pair<MetricMap, std::string>, std::string>> victron_probe(const SolarConfigPayload& p,
                                                                                 ProviderLinkOptions options) {
    auto probing = probe_victron(p.api_endpoint, p.api_key, std::move(options));
    std::expected<VictronProbe, std::string> probe = co_await std::move(probing);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    co_return std::pair{std::move(probe->metrics), std::move(probe->transport)};
}

}  // namespace

Task<json> run_solar_test(SolarConfigPayload p, std::uint32_t miner_load, std::uint64_t now_ms,
                          ProviderLinkOptions options) {
    const SolarProviderSupport support = SolarProvider::parse(p.inverter_brand);
    const bool telemetry = trim(p.inverter_brand) != "manual";
    const std::string& brand = p.inverter_brand;

    if (brand == "manual") {
        json o = verdict(true, "manual", "Manual provider does not require a live connection test.");
        o["transport"] = "manual";
        put_provider_support(o, p.inverter_brand);
        co_return o;
    }
    if (brand == "victron") {
        auto probing = victron_probe(p, std::move(options));
        auto probe = co_await std::move(probing);
        Outcome r = probe ? read_victron_metrics(probe->first, miner_load, p.base_load_watts, probe->second)
                          : Outcome(std::unexpected(std::move(probe.error())));
        if (!r) co_return verdict(false, "victron", std::move(r.error()));
        json o = verdict(true, "victron", r->message);
        o["transport"] = r->transport;
        o["providerTelemetryBacked"] = telemetry;
        put_reading(o, *r);
        co_return o;
    }
    if (brand == "bridge") {
        auto reading = bridge_branch(p, miner_load, std::move(options));
        Outcome r = co_await std::move(reading);
        if (!r) {
            json o = verdict(false, "bridge", std::move(r.error()));
            o["transport"] = classify_provider_endpoint("bridge", p.api_endpoint);
            o["providerTelemetryBacked"] = telemetry;
            co_return o;
        }
        json o = verdict(true, "bridge", r->message);
        o["transport"] = r->transport;
        put_reading(o, *r);
        co_return o;
    }
    if (brand == "ecoflow") {
        auto reading = ecoflow_branch(p, miner_load, now_ms, std::move(options));
        Outcome r = co_await std::move(reading);
        if (!r) {
            json o = verdict(false, "ecoflow", std::move(r.error()));
            o["transport"] = classify_provider_endpoint("ecoflow", p.api_endpoint);
            put_provider_support(o, p.inverter_brand);
            co_return o;
        }
        json o = verdict(true, "ecoflow", r->message);
        o["transport"] = classify_provider_endpoint("ecoflow", trim(p.api_endpoint));
        put_provider_support(o, p.inverter_brand);
        put_reading(o, *r);
        o["sampleAgeMs"] = r->sample_age_ms ? json(*r->sample_age_ms) : json(nullptr);
        o["stale"] = r->stale;
        co_return o;
    }
    if (brand == "enphase" || brand == "solaredge" || brand == "tesla") {
        Outcome r = std::unexpected(std::string());
        if (brand == "enphase") {
            auto reading = enphase_branch(p, std::move(options));
            r = co_await std::move(reading);
        } else if (brand == "solaredge") {
            auto reading = solaredge_branch(p, std::move(options));
            r = co_await std::move(reading);
        } else {
            auto reading = tesla_branch(p, std::move(options));
            r = co_await std::move(reading);
        }
        if (!r) {
            json o = verdict(false, brand, std::move(r.error()));
            o["transport"] = brand == "solaredge" ? "cloud-http" : "http-json";
            co_return o;
        }
        json o = verdict(true, brand, r->message);
        o["transport"] = r->transport;
        put_reading(o, *r);
        co_return o;
    }
    // Matched byte for byte: a name with blanks around it passed the check
    // but names no branch.
    json o = verdict(false, brand,
                     support.stage_reason ? std::string(*support.stage_reason)
                                          : brand + " backend is not implemented yet.");
    o["transport"] = classify_provider_endpoint(p.inverter_brand, p.api_endpoint);
    put_provider_support(o, p.inverter_brand);
    co_return o;
}

Task<http::Response> solar_test_with(http::Request request, std::shared_ptr<AppState> state,
                                     ProviderLinkOptions options) {
    auto body = http::read_json<SolarConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    if (auto problem = validate_solar_config(*body)) {
        json o;
        o["message"] = *problem;
        o["ok"] = false;
        co_return answers::json(400, o);
    }
    const LivePowerState live = state->live_power ? LivePowerState(*state->live_power->borrow()) : LivePowerState{};
    const MinerLoad load =
        miner_load_source_text({.watts = live.watts, .source = live.source, .calibrated = live.calibrated});
    const auto wall = state->clock ? state->clock->wall_now() : brovand_common::clock::SystemTime::clock::now();
    auto testing = run_solar_test(std::move(*body), load.watts, brovand_common::clock::unix_ms(wall), std::move(options));
    json answer = co_await std::move(testing);
    co_return answers::json(200, answer);
}

Task<http::Response> solar_test(http::Request request, std::shared_ptr<AppState> state) {
    auto testing = solar_test_with(std::move(request), std::move(state), ProviderLinkOptions{});
    co_return co_await std::move(testing);
}

}  // namespace brovand_api::rest

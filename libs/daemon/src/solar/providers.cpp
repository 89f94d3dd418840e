/*
 * Polls one configured solar source and reduces its answer to a SolarSample in watts.
 * poll_provider hands the job to run_blocking, and poll_provider_blocking picks a backend from the
 * trimmed brand name. Victron, bridge and EcoFlow documents arrive over HTTP or MQTT, are
 * flattened into a MetricMap and are searched by alias; Enphase, SolarEdge and Tesla read fixed
 * JSON fields. Each backend fills a Raw, which finish rounds, clamps and checks for staleness.
 * Failures travel as std::expected error texts, and those of the network backends have the API key
 * blanked out before they leave. No state is kept between polls.
 */
#include <brovand/solar/providers.hpp>

#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_providers.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_common/http.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include "mqtt_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace brovand::solar {

namespace http = brovand_common::http;
namespace rest = brovand_api::rest;
using nlohmann::json;

namespace {

// These are the six characters that isspace accepts in the C locale, so trimming does not depend
// on the process locale.
constexpr std::string_view WS = " \t\n\r\f\v";

// Returns a view into the argument, so the caller's text must outlive the result. Text made only
// of whitespace gives an empty view, which callers treat the same as a missing setting.
std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(WS);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(WS);
    return s.substr(b, e - b + 1);
}

// substr clamps at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The scheme is compared in lower case only. For victron, bridge and ecoflow this test decides the
// transport: an endpoint that fails it is polled over MQTT.
bool is_web(std::string_view e) { return starts_with(e, "http://") || starts_with(e, "https://"); }

std::string trim_trailing_slash(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Removes every occurrence of the key from an error text.
std::string scrub(std::string text, std::string_view key) {
    // An empty key would be found at every position and the loop below would never end.
    if (key.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) text.replace(pos, key.size(), "***");
    return text;
}

// Rounds watts to the nearest integer and clamps them to the unsigned range: 1499.6 becomes 1500
// and -3.2 becomes 0. The clamps must come before the cast, because converting an out-of-range
// double to an integer is undefined behaviour.
std::uint32_t to_u32(double v) {
    double r = std::round(v);
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up as
    // 0.
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Signed counterpart of to_u32, used for grid exchange, where a negative value is meaningful and
// has to survive.
std::int64_t to_i64(double v) {
    double r = std::round(v);
    if (std::isnan(r)) return 0;
    // The literal is not representable as a double and rounds up to 2^63, one past the largest
    // int64. The test therefore needs >= to keep 2^63 itself away from the cast.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

using brovand_common::num::saturating_add;

// Common result of all backends before rounding. Power is in watts, and grid is positive when
// drawing from the grid and negative when feeding into it. An empty age means the payload gave no
// usable sample time, while 0 means the reading counts as taken at the moment of the poll.
struct Raw {
    double production = 0;
    double site_load = 0;
    double grid = 0;
    std::optional<double> battery;
    std::optional<std::uint64_t> age;
    std::string detail;
    std::vector<std::string> matched;
    std::string source;
};

// The single place where a Raw becomes a SolarSample, so rounding, clamping and the stale rule are
// the same for every provider, including manual.
SolarSample finish(const Raw& raw, const config::SolarConfig& cfg) {
    SolarSample s;
    s.sample_age_ms = raw.age;
    if (raw.battery) s.battery_soc_pct = static_cast<float>(*raw.battery);
    s.net_grid_watts = to_i64(raw.grid);
    s.detail = raw.detail;
    s.matched_fields = raw.matched;
    s.source = raw.source;
    s.production_watts = to_u32(raw.production);
    s.site_load_watts = to_u32(raw.site_load);
    s.telemetry_backed = true;
    // A sample is stale only if its age is known, a limit is configured and the age is strictly
    // above it. With a limit of 60000, an age of 60000 is still fresh and 60001 is stale. A limit
    // of 0 turns the check off, and an unknown age never counts as stale.
    s.stale = raw.age && cfg.providerMaxSampleAgeMs != 0 && *raw.age > cfg.providerMaxSampleAgeMs;
    return s;
}

// A time supplied in the options wins over the system clock, which makes age calculations
// repeatable for a caller that sets it.
std::int64_t now_ms(const PollOptions& o) {
    if (o.now_unix_ms) return *o.now_unix_ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Walks nested objects one key at a time and gives nullopt as soon as a step is missing or is not
// an object. Unlike json_number_field it does not unwrap {"value": ...} objects, and a number
// written as a string is not accepted.
std::optional<double> path_number(const json& v, std::initializer_list<std::string_view> path) {
    const json* cur = &v;
    for (std::string_view k : path) {
        if (!cur->is_object()) return std::nullopt;
        auto it = cur->find(std::string(k));
        if (it == cur->end()) return std::nullopt;
        cur = &*it;
    }
    if (cur->is_number()) return cur->get<double>();
    return std::nullopt;
}

// ---- Victron ----
std::expected<Raw, std::string> victron(const MetricMap& m, const config::SolarConfig& cfg, std::uint32_t miner,
                                        const std::string& kind) {
    std::vector<std::string> matched;
    std::optional<double> production, consumption, grid, battery;
    // Adds up the per-phase keys that are present. The fallback aliases are tried only when none
    // of those keys matched, so a ready-made total is never added on top of its own phases. With
    // L1 at 500 and L2 at 300 and no L3, the result is 800.
    auto take_sum = [&](const std::vector<std::string_view>& keys, const std::vector<std::string_view>& fallback,
                        std::optional<double>& out) {
        if (auto s = sum_metrics(m, keys)) {
            out = s->first;
            matched.insert(matched.end(), s->second.begin(), s->second.end());
        } else if (auto f = find_metric(m, fallback)) {
            out = f->first;
            matched.push_back(f->second);
        }
    };
    take_sum({"/Ac/PvOnGrid/L1/Power", "/Ac/PvOnGrid/L2/Power", "/Ac/PvOnGrid/L3/Power", "/Ac/PvOnOutput/L1/Power",
              "/Ac/PvOnOutput/L2/Power", "/Ac/PvOnOutput/L3/Power", "/Dc/Pv/Power"},
             {"productionWatts", "solarProductionWatts", "pv/power", "solarpower"}, production);
    take_sum({"/Ac/ConsumptionOnInput/L1/Power", "/Ac/ConsumptionOnInput/L2/Power", "/Ac/ConsumptionOnInput/L3/Power",
              "/Ac/ConsumptionOnOutput/L1/Power", "/Ac/ConsumptionOnOutput/L2/Power",
              "/Ac/ConsumptionOnOutput/L3/Power", "/Ac/Consumption/L1/Power", "/Ac/Consumption/L2/Power",
              "/Ac/Consumption/L3/Power"},
             {"consumptionWatts", "siteLoadWatts", "load/power"}, consumption);
    take_sum({"/Ac/Grid/L1/Power", "/Ac/Grid/L2/Power", "/Ac/Grid/L3/Power"},
             {"netGridWatts", "gridPowerWatts", "grid/power"}, grid);
    if (auto b = find_metric(m, {"/Dc/Battery/Soc", "/Soc", "batterySocPct", "batterysoc"})) {
        battery = b->first;
        matched.push_back(b->second);
    }
    // A grid reading alone is not enough to accept the source: at least one of production, load or
    // battery must have been found.
    if (!production && !consumption && !battery) {
        return std::unexpected(std::string(
            "Victron provider connected but no recognizable production/load/battery metrics were found"));
    }
    Raw r;
    r.production = std::max(production.value_or(0), 0.0);
    // Without a load reading, the load is assumed to be the configured base load plus the miner.
    // With a base of 400 and a miner at 3000 that gives 3400. saturating_add keeps a large sum
    // from wrapping to a small one.
    r.site_load = consumption ? std::max(*consumption, 0.0)
                              : static_cast<double>(saturating_add(cfg.baseLoadWatts, miner));
    // A measured exchange is preferred; otherwise it is derived as load minus production. A load
    // of 1000 against 2500 produced gives -1500, which is export.
    r.grid = grid ? *grid : r.site_load - r.production;
    r.battery = battery;
    r.age = 0;
    r.detail = fmt::format("Victron {} provider connected. Fields matched: {}.", kind,
                           matched.empty() ? std::string("none") : join(matched, ", "));
    r.matched = matched;
    r.source = kind;
    return r;
}

// ---- Bridge and EcoFlow ----
// The payload shapes the API's provider test matches, so the poller reads
// what the test promised.
using Shape = rest::EcoFlowPayloadShape;
const std::vector<Shape>& shapes() { return rest::ecoflow_payload_shapes(); }

using Found = std::optional<std::pair<double, std::string>>;

// Shared by bridge and ecoflow. The caller must have checked that production holds a value, since
// it is dereferenced here, and that consumption or grid was found, or the derived figures would
// rest on production alone.
Raw normalized(const MetricMap& m, const Shape& shape, const Found& production, const Found& consumption,
               const Found& grid, const config::SolarConfig& cfg, std::uint32_t miner, std::int64_t now,
               bool ecoflow) {
    Raw r;
    Found battery = find_metric(m, shape.battery);
    // The pointers avoid copying the results, and their fixed order is the order in which field
    // names appear in the detail text.
    for (const Found* f : std::initializer_list<const Found*>{&production, &consumption, &grid, &battery}) {
        if (*f) r.matched.push_back((*f)->second);
    }
    double p = production->first;
    // Without a consumption field, load is production plus net grid: 4000 produced with -1500 at
    // the grid means 2500 used on site.
    double raw_site = consumption ? consumption->first : p + (grid ? grid->first : 0);
    // Derived from the reported consumption and not from the floored site_load below, so raising
    // the load to the configured minimum does not change the grid figure.
    r.grid = grid ? grid->first : (consumption ? consumption->first : 0) - p;
    // The load is never reported below base load plus miner. With 2500 measured, a base of 500 and
    // a miner at 3200, site_load becomes 3700.
    r.site_load = std::max(raw_site, static_cast<double>(saturating_add(cfg.baseLoadWatts, miner)));
    r.production = std::max(p, 0.0);
    if (battery) r.battery = battery->first;
    r.age = metric_sample_age_ms(m, shape.time, now);
    // An EcoFlow payload that matched a later shape may still carry its time under the first
    // shape's names, so those are tried before the age is left unknown.
    if (ecoflow && !r.age) r.age = metric_sample_age_ms(m, shapes()[0].time, now);
    return r;
}

std::expected<Raw, std::string> bridge(const MetricMap& m, const config::SolarConfig& cfg, std::uint32_t miner,
                                       const std::string& kind, std::int64_t now) {
    // The bridge accepts only the first entry of the shared shape list, so the order of that list
    // matters here.
    const Shape& shape = shapes()[0];
    Found production = find_metric(m, shape.production);
    if (!production) {
        return std::unexpected(std::string("Bridge provider did not expose a normalized productionWatts field"));
    }
    Found consumption = find_metric(m, shape.consumption);
    Found grid = find_metric(m, shape.net_grid);
    if (!consumption && !grid) {
        return std::unexpected(
            std::string("Bridge provider must expose consumptionWatts or netGridWatts alongside productionWatts"));
    }
    Raw r = normalized(m, shape, production, consumption, grid, cfg, miner, now, false);
    r.detail = fmt::format("Bridge {} provider connected. Fields matched: {}, using {} as normalized production.", kind,
                           join(r.matched, ", "), production->second);
    r.source = kind;
    return r;
}

std::expected<Raw, std::string> ecoflow(const MetricMap& m, const config::SolarConfig& cfg, std::uint32_t miner,
                                        const std::string& kind, std::int64_t now) {
    // Shapes are tried in list order and the first that has production together with consumption
    // or net grid wins. Fields are never mixed between shapes, apart from the sample time fallback
    // in normalized.
    for (const Shape& shape : shapes()) {
        Found production = find_metric(m, shape.production);
        Found consumption = find_metric(m, shape.consumption);
        Found grid = find_metric(m, shape.net_grid);
        if (!production || (!consumption && !grid)) continue;
        Raw r = normalized(m, shape, production, consumption, grid, cfg, miner, now, true);
        r.detail = fmt::format(
            "EcoFlow provider connected via normalized HTTP payload shape '{}'. BROVA_OS is using normalized "
            "telemetry, not direct EcoFlow auth/protocol. Fields matched: {}.",
            shape.name, join(r.matched, ", "));
        r.source = kind;
        return r;
    }
    return std::unexpected(std::string(
        "EcoFlow provider did not match any supported normalized HTTP payload shape. Expected one of: "
        "bridge-contract (productionWatts + consumptionWatts|netGridWatts), site-summary (pvWatts|solarWatts + "
        "homeLoadWatts|loadPowerWatts|consumptionWatts), or power-summary (solarInputWatts|inputPowerWatts + "
        "outputWatts|homeLoadWatts|consumptionWatts)."));
}

// The two false flags keep certificate checking on and leave out the AuthCookie header. The empty
// prefix makes the flattened names start at the document's top level.
std::expected<MetricMap, std::string> http_metrics(const std::string& url, std::string_view key,
                                                   std::string_view label, const PollOptions& o) {
    auto doc = http_get_json(url, key, label, false, false, o);
    if (!doc) return std::unexpected(doc.error());
    MetricMap m;
    flatten_json_metrics("", *doc, m);
    return m;
}

// ---- Enphase ----
std::expected<Raw, std::string> enphase(const std::string& endpoint, std::string_view key, const PollOptions& o) {
    std::string base = trim_trailing_slash(endpoint);
    std::string production_url, secctrl_url;
    if (base.find("production.json") != std::string::npos) {
        production_url = base.find("details=") != std::string::npos ? base : base + "?details=1";
        secctrl_url = base.substr(0, base.find("/production.json")) + "/ivp/ensemble/secctrl";
    } else {
        production_url = base + "/production.json?details=1";
        secctrl_url = base + "/ivp/ensemble/secctrl";
    }
    auto prod = http_get_json(production_url, key, "Enphase local", true, false, o);
    if (!prod) return std::unexpected(prod.error());
    std::optional<json> secctrl;
    // This second document only supplies the battery level. A refusal (401 or 403) or a 404 is
    // tolerated and leaves the battery to the storage fallback, but another failure, such as a
    // lost connection or a 500, fails the whole poll.
    auto sec = http_get_json(secctrl_url, key, "Enphase local", true, false, o);
    if (sec) {
        secctrl = std::move(*sec);
    } else if (sec.error().find("Authentication is missing or invalid") == std::string::npos &&
               sec.error().find("returned status 404") == std::string::npos) {
        return std::unexpected(sec.error());
    }
    std::optional<double> production;
    if (auto el = find_enphase_measurement(*prod, "production", "production")) production = json_number_field(*el, "wNow");
    // Without a usable production meter, the first "inverters" entry stands in. An entry whose
    // activeCount is a number of 0 or less is skipped; one with no activeCount is accepted. The
    // search ends at the first accepted entry, even if that one has no wNow.
    if (!production && prod->is_object() && prod->contains("production") && (*prod)["production"].is_array()) {
        for (const json& el : (*prod)["production"]) {
            if (!el.is_object() || json_unwrap_str(el.value("type", json())) != std::optional<std::string>("inverters")) {
                continue;
            }
            auto active = json_number_field(el, "activeCount");
            if (active && !(*active > 0)) continue;
            production = json_number_field(el, "wNow");
            break;
        }
    }
    if (!production) {
        return std::unexpected(std::string(
            "Enphase local response is missing solar production (production[].wNow or inverters[].wNow)"));
    }
    std::optional<double> total, net;
    if (auto el = find_enphase_measurement(*prod, "consumption", "total-consumption")) total = json_number_field(*el, "wNow");
    if (auto el = find_enphase_measurement(*prod, "consumption", "net-consumption")) net = json_number_field(*el, "wNow");
    // One of the two consumption meters is enough, because with production known the other figure
    // can be calculated.
    if (!total && !net) {
        return std::unexpected(
            std::string("Enphase local response is missing total-consumption and net-consumption telemetry"));
    }
    Raw r;
    r.production = std::max(*production, 0.0);
    // With a total meter the load is read directly, and the exchange is the net meter or total
    // minus production. With only a net meter, the load is production plus net: 3000 produced and
    // -1200 net give a load of 1800 and an exchange of -1200.
    if (total) {
        r.site_load = *total;
        r.grid = net ? *net : *total - *production;
    } else {
        r.site_load = *production + *net;
        r.grid = *net;
    }
    r.site_load = std::max(r.site_load, 0.0);
    if (secctrl) {
        r.battery = json_number_field(*secctrl, "agg_soc");
        // The battery level is looked for under two names in the ensemble document, and after that
        // in the first storage entry of the production document.
        if (!r.battery) r.battery = json_number_field(*secctrl, "ENC_agg_soc");
    }
    if (!r.battery && prod->is_object() && prod->contains("storage") && (*prod)["storage"].is_array() &&
        !(*prod)["storage"].empty()) {
        r.battery = json_number_field((*prod)["storage"][0], "percentFull");
    }
    r.matched.push_back("production.wNow");
    if (total) r.matched.push_back("consumption.total-consumption.wNow");
    if (net) r.matched.push_back("consumption.net-consumption.wNow");
    if (r.battery) r.matched.push_back("ensemble.agg_soc");
    r.detail = r.battery ? "Enphase local provider connected via Envoy/IQ Gateway."
                         : "Enphase local provider connected, but battery SoC was unavailable from the local gateway.";
    r.source = "http-json";
    r.age = 0;
    return r;
}

// ---- SolarEdge ----
std::expected<Raw, std::string> solaredge(const std::string& endpoint, std::string_view key, const PollOptions& o) {
    std::string flow = endpoint.find("currentPowerFlow") != std::string::npos ? endpoint
                                                                               : trim_trailing_slash(endpoint) +
                                                                                     "/currentPowerFlow";
    std::string overview = flow;
    // flow contains "currentPowerFlow" by construction, so find cannot return npos here. The
    // replacement must happen before the key is appended, so that the search sees only the
    // endpoint's own text.
    overview.replace(overview.find("currentPowerFlow"), std::string_view("currentPowerFlow").size(), "overview");
    flow = append_api_key_query(flow, key);
    overview = append_api_key_query(overview, key);
    // The key travels only in the query: no authentication header.
    auto flow_doc = http_get_json(flow, "", "SolarEdge cloud", false, false, o);
    // The key is part of the request address, and a transport error could repeat that address, so
    // it is blanked out before the text is passed on.
    if (!flow_doc) return std::unexpected(scrub(flow_doc.error(), key));
    auto overview_doc = http_get_json(overview, "", "SolarEdge cloud", false, false, o);
    if (!flow_doc->is_object() || !flow_doc->contains("siteCurrentPowerFlow") ||
        !(*flow_doc)["siteCurrentPowerFlow"].is_object()) {
        return std::unexpected(std::string("SolarEdge response is missing siteCurrentPowerFlow"));
    }
    const json& f = (*flow_doc)["siteCurrentPowerFlow"];
    std::optional<double> pv = path_number(f, {"PV", "currentPower"});
    if (!pv && overview_doc) pv = path_number(*overview_doc, {"overview", "currentPower", "power"});
    if (!pv) return std::unexpected(std::string("SolarEdge response is missing PV currentPower and overview fallback"));
    std::optional<double> load = path_number(f, {"LOAD", "currentPower"});
    if (!load) return std::unexpected(std::string("SolarEdge response is missing LOAD currentPower"));
    std::optional<double> grid = path_number(f, {"GRID", "currentPower"});
    std::optional<double> battery = path_number(f, {"STORAGE", "chargeLevel"});
    // The GRID figure is applied as a magnitude whose direction comes from the connections list:
    // an entry from GRID means import, an entry to GRID means export.
    bool import = false, exp = false;
    if (f.contains("connections") && f["connections"].is_array()) {
        for (const json& c : f["connections"]) {
            if (!c.is_object()) continue;
            if (json_unwrap_str(c.value("from", json())) == std::optional<std::string>("GRID")) import = true;
            if (json_unwrap_str(c.value("to", json())) == std::optional<std::string>("GRID")) exp = true;
        }
    }
    // If exactly one direction is listed, the GRID power is used with that sign, or the absolute
    // difference of load and PV when GRID is absent. If both or neither are listed the direction
    // is unclear, and load minus PV supplies both size and sign.
    double exchange;
    if (import && !exp) {
        exchange = grid ? *grid : std::fabs(*load - *pv);
    } else if (exp && !import) {
        exchange = grid ? -*grid : -std::fabs(*load - *pv);
    } else {
        exchange = *load - *pv;
    }
    // Values count as watts unless the unit reads "kW" in any letter case. An export of 4.0 with
    // unit "kW" becomes -4000. The scale touches only power, not the battery percentage.
    double scale = 1;
    if (f.contains("unit") && f["unit"].is_string()) {
        std::string u = f["unit"].get<std::string>();
        if (u.size() == 2 && std::tolower(static_cast<unsigned char>(u[0])) == 'k' &&
            std::tolower(static_cast<unsigned char>(u[1])) == 'w') {
            scale = 1000;
        }
    }
    Raw r;
    r.production = std::max(*pv * scale, 0.0);
    r.site_load = std::max(*load * scale, 0.0);
    r.grid = exchange * scale;
    r.battery = battery;
    r.matched = {"siteCurrentPowerFlow.PV.currentPower", "siteCurrentPowerFlow.LOAD.currentPower",
                 "siteCurrentPowerFlow.GRID.currentPower"};
    if (battery) r.matched.push_back("siteCurrentPowerFlow.STORAGE.chargeLevel");
    r.detail = battery ? "SolarEdge cloud provider connected via currentPowerFlow."
                       : "SolarEdge cloud provider connected. Battery SoC is unavailable from currentPowerFlow for "
                         "this site.";
    r.source = "http-json";
    r.age = 0;
    return r;
}

// ---- Tesla ----
std::expected<Raw, std::string> tesla(const std::string& endpoint, std::string_view key, const PollOptions& o) {
    std::string base = trim_trailing_slash(endpoint);
    if (!is_web(base)) {
        return std::unexpected(std::string("Tesla local backend requires an http:// or https:// gateway endpoint"));
    }
    auto agg = http_get_json(base + "/api/meters/aggregates", key, "Tesla local", true, true, o);
    if (!agg) return std::unexpected(agg.error());
    auto soe = http_get_json(base + "/api/system_status/soe", key, "Tesla local", true, true, o);
    auto solar = path_number(*agg, {"solar", "instant_power"});
    auto load = path_number(*agg, {"load", "instant_power"});
    auto site = path_number(*agg, {"site", "instant_power"});
    if (!solar || !load || !site) {
        return std::unexpected(std::string(
            "Tesla local API response is missing one or more required fields: solar.instant_power, "
            "load.instant_power, site.instant_power"));
    }
    Raw r;
    r.production = std::max(*solar, 0.0);
    r.site_load = std::max(*load, 0.0);
    r.grid = *site;
    // A failure of the battery request is ignored whatever its cause, and then only the detail
    // text mentions that the level is unavailable.
    if (soe) r.battery = path_number(*soe, {"percentage"});
    r.matched = {"solar.instant_power", "load.instant_power", "site.instant_power"};
    if (r.battery) r.matched.push_back("percentage");
    r.detail = r.battery ? "Tesla local provider connected via Powerwall/Gateway API."
                         : "Tesla local provider connected, but battery SoC was unavailable from /api/system_status/soe.";
    r.source = "http-json";
    r.age = 0;
    return r;
}


// The parser's own account of why a text is not JSON.
std::string json_error_text(std::string_view text) {
    return brovand_common::json::nlohmann_parse_error(text).value_or("invalid JSON");
}

}  // namespace

// Turns nested JSON into slash-separated names with numeric values, recursing through objects and
// arrays. {"pv":[{"w":10},{"w":20}]} yields "pv/0/w" = 10 and "pv/1/w" = 20. Strings, booleans and
// nulls are dropped. An object with a "value" member is replaced by that member, so its siblings
// are not recorded. A name that is already in the map is overwritten, so the latest value stays.
void flatten_json_metrics(const std::string& prefix, const json& value, MetricMap& map) {
    const json* v = &value;
    while (v->is_object() && v->contains("value")) v = &(*v)["value"];
    auto child = [&](const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; };
    if (v->is_number()) {
        map[prefix] = v->get<double>();
    } else if (v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) flatten_json_metrics(child(it.key()), it.value(), map);
    } else if (v->is_array()) {
        for (std::size_t i = 0; i < v->size(); ++i) flatten_json_metrics(child(std::to_string(i)), (*v)[i], map);
    }
}

// Reduces names to lower-case ASCII letters, digits and slashes, so that "Battery_SoC" and
// "batterySoc" compare equal as "batterysoc". Slashes are kept so that path aliases still respect
// segment borders.
std::string normalize_metric_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '/') out += l;
    }
    return out;
}

// Alias order sets the priority: the whole map is searched for the first alias before the second
// is tried. A match is a substring of the normalized name, so "productionWatts" finds
// "site/production_watts", and the original name is returned for display. An alias must keep at
// least one character after normalizing, as an empty one would match every name.
std::optional<std::pair<double, std::string>> find_metric(const MetricMap& map,
                                                          const std::vector<std::string_view>& aliases) {
    for (std::string_view alias : aliases) {
        std::string a = normalize_metric_key(alias);
        for (const auto& [k, v] : map) {
            if (normalize_metric_key(k).find(a) != std::string::npos) return std::pair{v, k};
        }
    }
    return std::nullopt;
}

// Adds up the metrics found for the given keys and returns the names used. Keys without a match
// are left out of the sum; nullopt means that none matched, which differs from a real sum of 0.
std::optional<std::pair<double, std::vector<std::string>>> sum_metrics(const MetricMap& map,
                                                                       const std::vector<std::string_view>& keys) {
    double sum = 0;
    std::vector<std::string> used;
    for (std::string_view k : keys) {
        auto f = find_metric(map, {k});
        // Substring matching can lead two keys to the same metric; counting it once keeps the sum
        // from doubling.
        if (!f || std::find(used.begin(), used.end(), f->second) != used.end()) continue;
        sum += f->first;
        used.push_back(f->second);
    }
    if (used.empty()) return std::nullopt;
    return std::pair{sum, used};
}

// Accepts either an age or a timestamp under the same aliases. Values up to 10^12 are taken as an
// age in milliseconds, larger ones as Unix time in milliseconds. With now at 1700000005000, a
// stamp of 1700000000000 gives 5000, and a plain 5000 gives 5000 as well.
std::optional<std::uint64_t> metric_sample_age_ms(const MetricMap& map, const std::vector<std::string_view>& aliases,
                                                  std::int64_t now_unix_ms) {
    auto f = find_metric(map, aliases);
    if (!f) return std::nullopt;
    double r = std::round(f->first);
    // Rejects NaN as well as negative values, leaving the age unknown.
    if (!(r >= 0)) return std::nullopt;
    std::uint64_t v = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(r);
    if (v > 1'000'000'000'000ULL) {
        // A clock before 1970 is treated as 0, because a negative value would turn into a huge
        // unsigned number.
        std::uint64_t now = now_unix_ms < 0 ? 0 : static_cast<std::uint64_t>(now_unix_ms);
        // Two clocks never agree to the millisecond: a sample stamped a
        // little after now is fresh. One stamped further ahead (a clock wrong
        // on either side) could not age while the provider froze, so it is
        // as stale as it is large.
        if (v > now) return v - now <= SAMPLE_CLOCK_SKEW_MS ? 0 : v;
        return now - v;
    }
    return v;
}

std::string append_api_key_query(const std::string& url, std::string_view api_key) {
    std::string_view key = trim(api_key);
    // A blank key or an address that already carries api_key= leaves the address unchanged, so a
    // key written into the endpoint takes precedence over the configured one.
    if (key.empty() || url.find("api_key=") != std::string::npos) return url;
    return url + (url.find('?') != std::string::npos ? "&" : "?") + "api_key=" + std::string(api_key);
}

// Returns a copy of the first matching element, so the result does not depend on the lifetime of
// the document. The type may be a plain string or wrapped in a "value" object.
std::optional<json> find_enphase_measurement(const json& doc, std::string_view array, std::string_view type) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(std::string(array));
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    for (const json& el : *it) {
        if (!el.is_object() || !el.contains("measurementType")) continue;
        if (json_unwrap_str(el["measurementType"]) != std::optional<std::string>(std::string(type))) continue;
        auto active = json_number_field(el, "activeCount");
        // Stricter than the inverter fallback in enphase: if activeCount is present it must be a
        // number above 0, otherwise the meter is skipped. A missing activeCount is accepted.
        if (el.contains("activeCount") && !(active && *active > 0)) continue;
        return el;
    }
    return std::nullopt;
}

// Looks up one member and unwraps nested "value" objects, so {"wNow":812} and
// {"wNow":{"value":812}} both give 812. A non-object, a missing key and a non-numeric value all
// give nullopt.
std::optional<double> json_number_field(const json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(std::string(key));
    if (it == value.end()) return std::nullopt;
    const json* v = &*it;
    while (v->is_object() && v->contains("value")) v = &(*v)["value"];
    if (v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<std::string> json_unwrap_str(const json& value) {
    const json* v = &value;
    while (v->is_object() && v->contains("value")) v = &(*v)["value"];
    if (v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_mqtt_host_port(std::string_view authority) {
    if (starts_with(authority, "mqtt://")) authority.remove_prefix(7);
    authority = authority.substr(0, authority.find('/'));
    std::size_t colon = authority.find(':');
    std::string host(trim(authority.substr(0, colon)));
    if (host.empty()) return std::unexpected(std::string("Victron MQTT endpoint must include a hostname"));
    if (colon == std::string_view::npos) return std::pair{host, std::uint16_t{1883}};
    std::string_view port = authority.substr(colon + 1);
    // One leading plus sign is allowed, so "+1883" is read as 1883; the error text still shows the
    // port as it was written.
    std::string_view digits = starts_with(port, "+") ? port.substr(1) : port;
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    for (char c : digits) {
        // Stopping once the value passes 65535 keeps a very long digit string from overflowing the
        // accumulator, and the value stays large enough for the check below to reject it.
        if (!ok || value > 65535) break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || value > 65535) return std::unexpected(fmt::format("Invalid MQTT port: {}", port));
    return std::pair{host, static_cast<std::uint16_t>(value)};
}

// Performs one GET and returns the parsed body. The label only identifies the provider in error
// texts. The trimmed key decides the authentication: one containing '=' is sent unchanged as a
// cookie, another goes out as both a bearer token and X-Api-Key, and an empty key adds no headers.
std::expected<json, std::string> http_get_json(const std::string& url, std::string_view api_key,
                                               std::string_view label, bool accept_invalid_certs, bool auth_cookie,
                                               const PollOptions& options) {
    std::string key(trim(api_key));
    std::vector<http::Header> headers;
    if (!key.empty()) {
        if (key.find('=') != std::string::npos) {
            // A cookie the gateway issued; dropped rather than sent broken.
            if (http::header_value_ok(key)) headers.emplace_back("Cookie", key);
        } else {
            // Stopping here gives a readable error that names the provider without repeating the
            // key.
            if (!http::header_value_ok(key)) {
                return std::unexpected(fmt::format("{} API key contains a control character", label));
            }
            headers.emplace_back("Authorization", "Bearer " + key);
            headers.emplace_back("X-Api-Key", key);
            if (auth_cookie) headers.emplace_back("Cookie", "AuthCookie=" + key);
        }
    }
    http::Client client(http::ClientOptions{options.http_timeout, accept_invalid_certs, options.trust_pem});
    auto resp = client.get(url, headers);
    if (!resp) return std::unexpected(scrub(resp.error(), key));
    // Kept apart from other statuses because enphase recognizes a refusal by this wording.
    if (resp->status == 401 || resp->status == 403) {
        return std::unexpected(fmt::format(
            "{} HTTP endpoint rejected the request with status {}. Authentication is missing or invalid.", label,
            http::status_text(resp->status)));
    }
    if (resp->status < 200 || resp->status > 299) {
        return std::unexpected(fmt::format("{} HTTP endpoint returned status {}", label, http::status_text(resp->status)));
    }
    // The false argument turns parse exceptions off; a malformed body yields a discarded value,
    // which has to be checked before use.
    json doc = json::parse(resp->body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(fmt::format("{} HTTP endpoint returned a body that is not JSON", label));
    return doc;
}

// Collects system metrics from every matching topic into one map. A later message for the same
// name replaces the earlier value.
std::expected<MetricMap, std::string> victron_mqtt_metrics(std::string_view endpoint, std::string_view api_key,
                                                          const PollOptions& options) {
    auto hp = parse_mqtt_host_port(trim(endpoint));
    if (!hp) return std::unexpected(hp.error());
    const mqtt::SessionParams params{hp->first, hp->second, std::string(trim(api_key)), "N/+/system/0/#",
                                     options.mqtt_window};
    MetricMap map;
    // Messages with an unexpected topic or a payload that is not JSON are skipped without failing
    // the poll. Every path returns false, unlike the bridge callback, which returns true once its
    // topic has matched.
    auto ran = mqtt::collect(params, [&map](const mqtt::Message& m) {
        constexpr std::string_view MARK = "/system/0/";
        const std::size_t at = m.topic.find(MARK);
        if (at == std::string::npos) return false;
        // The topic after the marker becomes the metric name: "N/abc/system/0/Dc/Battery/Soc" with
        // {"value":55} is stored as "Dc/Battery/Soc" = 55.
        const std::string rest = m.topic.substr(at + MARK.size());
        if (rest.empty()) return false;
        const json doc = json::parse(m.payload, nullptr, false);
        if (doc.is_discarded()) return false;
        flatten_json_metrics(rest, doc, map);
        return false;
    });
    if (!ran) {
        const bool subscribe = ran.error().stage == mqtt::FailureStage::Subscribe;
        return std::unexpected(fmt::format("Victron MQTT {} failed: {}", subscribe ? "subscribe" : "polling",
                                           ran.error().text));
    }
    // A session that ran without error but delivered no numbers is still reported as a failure, so
    // the caller never works with an empty map.
    if (map.empty()) return std::unexpected(std::string("No Victron MQTT metrics were received"));
    return map;
}

std::expected<MetricMap, std::string> bridge_mqtt_metrics(std::string_view endpoint, std::string_view api_key,
                                                         const PollOptions& options) {
    std::string_view rest = trim(endpoint);
    if (starts_with(rest, "mqtt://")) rest.remove_prefix(7);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view topic = slash == std::string_view::npos ? std::string_view{} : trim(rest.substr(slash));
    while (!topic.empty() && topic.front() == '/') topic.remove_prefix(1);
    auto hp = parse_mqtt_host_port(authority);
    if (!hp) return std::unexpected(hp.error());
    if (topic.empty()) {
        return std::unexpected(std::string(
            "Bridge MQTT endpoint must include a topic path, for example mqtt://broker:1883/brovaos/solar"));
    }
    const mqtt::SessionParams params{hp->first, hp->second, std::string(trim(api_key)), std::string(topic),
                                     options.mqtt_window};
    std::optional<json> payload;
    std::string payload_parse_error;
    auto ran = mqtt::collect(params, [&](const mqtt::Message& m) {
        // Topics are compared for exact equality, so the endpoint has to name one concrete topic;
        // a wildcard filter would never equal the topic of a delivered message.
        if (m.topic != topic) return false;
        payload = json::parse(m.payload, nullptr, false);
        // The non-throwing parse gives no reason for a failure, so the text is parsed again for
        // one while the message is still at hand.
        if (payload->is_discarded()) payload_parse_error = json_error_text(m.payload);
        return true;
    });
    if (!ran) {
        const bool subscribe = ran.error().stage == mqtt::FailureStage::Subscribe;
        return std::unexpected(fmt::format("Bridge MQTT {} failed: {}", subscribe ? "subscribe" : "polling",
                                           ran.error().text));
    }
    MetricMap map;
    // An empty optional means that no message arrived, while a discarded value means that one
    // arrived but was malformed. Only the second gets its own error; the first falls through to
    // the empty map check.
    if (payload) {
        if (payload->is_discarded()) {
            return std::unexpected(fmt::format("Bridge MQTT payload on '{}' was not valid JSON: {}", topic,
                                               payload_parse_error));
        }
        flatten_json_metrics("", *payload, map);
    }
    if (map.empty()) return std::unexpected(fmt::format("No bridge MQTT metrics were received on topic '{}'", topic));
    return map;
}

std::expected<SolarSample, std::string> poll_provider_blocking(const config::SolarConfig& cfg,
                                                               std::uint32_t miner_watts, const PollOptions& o) {
    std::string provider(trim(cfg.inverterBrand));
    // Handled before the endpoint and provider checks, because manual mode needs neither an
    // address nor a network.
    if (provider == "manual") {
        Raw r;
        r.production = cfg.manualProductionWatts;
        // The miner's draw is added to the configured site load. With 3000 produced, 500 on site
        // and a miner at 1000, the load is 1500 and the exchange -1500.
        r.site_load = saturating_add(cfg.manualSiteLoadWatts, miner_watts);
        r.grid = r.site_load - r.production;
        if (cfg.manualBatterySocPct) r.battery = *cfg.manualBatterySocPct;
        r.age = 0;
        r.detail = "Manual solar provider active.";
        r.matched = {"manual_production_watts", "manual_site_load_watts"};
        r.source = "manual";
        return finish(r, cfg);
    }
    std::string endpoint(trim(cfg.apiEndpoint));
    if (endpoint.empty()) return std::unexpected(fmt::format("{} endpoint is empty", provider));
    // Unknown names stop here. The dispatch below relies on that, since its last branch treats
    // every remaining accepted name as Tesla; a newly accepted provider needs its own branch
    // there.
    if (auto known = rest::SolarProvider::parse_known(provider); !known) {
        return std::unexpected(std::string(known.error()));
    }
    const std::string& key = cfg.apiKey.expose();
    std::string kind = rest::classify_provider_endpoint(provider, endpoint);
    bool web = is_web(endpoint);
    // Starts as an error so that the variable has a value before the branches assign it.
    std::expected<Raw, std::string> raw = std::unexpected(std::string());
    if (provider == "victron" || provider == "bridge" || provider == "ecoflow") {
        std::string_view label = provider == "victron" ? "Victron" : provider == "bridge" ? "Bridge" : "EcoFlow HTTP";
        std::expected<MetricMap, std::string> metrics = web                    ? http_metrics(endpoint, key, label, o)
                                                        : provider == "victron" ? victron_mqtt_metrics(endpoint, key, o)
                                                                                : bridge_mqtt_metrics(endpoint, key, o);
        // Blanks the trimmed key, which is the form http_get_json and the MQTT sessions are given.
        if (!metrics) return std::unexpected(scrub(metrics.error(), trim(key)));
        if (provider == "victron") {
            raw = victron(*metrics, cfg, miner_watts, kind);
        } else if (provider == "bridge") {
            raw = bridge(*metrics, cfg, miner_watts, kind, now_ms(o));
        } else {
            raw = ecoflow(*metrics, cfg, miner_watts, kind, now_ms(o));
        }
    } else if (provider == "enphase") {
        raw = enphase(endpoint, key, o);
    } else if (provider == "solaredge") {
        raw = solaredge(endpoint, key, o);
    } else {
        raw = tesla(endpoint, key, o);
    }
    if (!raw) return std::unexpected(scrub(raw.error(), trim(key)));
    return finish(*raw, cfg);
}

// Takes its arguments by value and moves them into the job, so the blocking work owns its data and
// holds no reference to the caller or to this coroutine's frame.
brovand_common::runtime::Task<std::expected<SolarSample, std::string>> poll_provider(config::SolarConfig config,
                                                                                     std::uint32_t miner_watts,
                                                                                     PollOptions options) {
    auto job = [config = std::move(config), miner_watts, options = std::move(options)]() {
        return poll_provider_blocking(config, miner_watts, options);
    };
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
    // Two failure levels are kept apart: this one means that the job itself did not complete,
    // while an ordinary poll error is inside the joined value and is returned unchanged.
    if (!joined) co_return std::unexpected(std::string("solar poll task failed"));
    co_return std::move(*joined);
}

}  // namespace brovand::solar

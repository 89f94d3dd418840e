// Vendor documents and metric maps to one normalized provider reading.
#include <brovand_api/routes/energy/solar_providers.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand_api::rest {

namespace {

using nlohmann::json;

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

using brovand_common::num::saturating_add;

const json* member(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// A number right at `outer.inner`, without any unwrapping.
std::optional<double> plain_number(const json& document, std::string_view outer, std::string_view inner) {
    const json* o = member(document, outer);
    const json* n = o != nullptr ? member(*o, inner) : nullptr;
    if (n == nullptr || !n->is_number()) return std::nullopt;
    return n->get<double>();
}

bool active(const json& entry) {
    const std::optional<double> count = json_number_field(entry, "activeCount");
    return !count || std::isnan(*count) || *count > 0.0;
}

}  // namespace

std::uint32_t provider_watts(double figure) {
    if (std::isnan(figure) || figure <= 0.0) return 0;
    const double r = std::round(figure);
    constexpr double MAX = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    return r >= MAX ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

std::int64_t provider_net_watts(double figure) {
    if (std::isnan(figure)) return 0;
    const double r = std::round(figure);
    // 2^63 is exactly representable; anything at or past it saturates.
    constexpr double LIMIT = 9223372036854775808.0;
    if (r >= LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (r <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::optional<std::string> json_text_value(const json& value) {
    if (value.is_object()) {
        if (const json* inner = member(value, "value")) return json_text_value(*inner);
        return std::nullopt;
    }
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

std::optional<double> json_number_field(const json& value, std::string_view name) {
    const json* w = member(value, name);
    if (w == nullptr) return std::nullopt;
    while (const json* inner = member(*w, "value")) w = inner;
    if (!w->is_number()) return std::nullopt;
    return w->get<double>();
}

const json* find_measurement(const json& document, std::string_view array_name, std::string_view measurement_type) {
    const json* array = member(document, array_name);
    if (array == nullptr || !array->is_array()) return nullptr;
    for (const json& entry : *array) {
        if (!entry.is_object()) continue;
        const json* type = member(entry, "measurementType");
        if (type == nullptr || json_text_value(*type) != measurement_type) continue;
        if (active(entry)) return &entry;
    }
    return nullptr;
}

std::expected<SolarProviderReading, std::string> read_tesla_gateway(const json& aggregates,
                                                                    const std::optional<json>& soe) {
    const std::optional<double> solar = plain_number(aggregates, "solar", "instant_power");
    const std::optional<double> load = plain_number(aggregates, "load", "instant_power");
    const std::optional<double> site = plain_number(aggregates, "site", "instant_power");
    if (!solar || !load || !site) {
        return std::unexpected(std::string("Tesla local API response is missing one or more required fields: "
                                           "solar.instant_power, load.instant_power, site.instant_power"));
    }
    std::optional<double> battery;
    if (soe) {
        const json* pct = member(*soe, "percentage");
        if (pct != nullptr && pct->is_number()) battery = pct->get<double>();
    }
    SolarProviderReading r;
    r.transport = "http-json";
    r.production_watts = provider_watts(*solar);
    r.consumption_watts = provider_watts(*load);
    r.net_grid_watts = provider_net_watts(*site);
    r.matched_fields = {"solar.instant_power", "load.instant_power", "site.instant_power"};
    if (battery) {
        r.battery_soc_pct = static_cast<float>(*battery);
        r.matched_fields.emplace_back("percentage");
        r.message = "Tesla local provider connected via Powerwall/Gateway API.";
    } else {
        r.message = "Tesla local provider connected, but battery SoC was unavailable from /api/system_status/soe.";
    }
    return r;
}

std::expected<SolarProviderReading, std::string> read_enphase_production(const json& production,
                                                                         const std::optional<json>& control) {
    const json* meter = find_measurement(production, "production", "production");
    const json* inverter = nullptr;
    if (const json* entries = member(production, "production"); entries != nullptr && entries->is_array()) {
        for (const json& entry : *entries) {
            if (!entry.is_object()) continue;
            const json* type = member(entry, "type");
            if (type != nullptr && json_text_value(*type) == "inverters" && active(entry)) {
                inverter = &entry;
                break;
            }
        }
    }
    const json* total_entry = find_measurement(production, "consumption", "total-consumption");
    const json* net_entry = find_measurement(production, "consumption", "net-consumption");

    std::optional<double> pv = meter != nullptr ? json_number_field(*meter, "wNow") : std::nullopt;
    if (!pv && inverter != nullptr) pv = json_number_field(*inverter, "wNow");
    if (!pv) {
        return std::unexpected(std::string(
            "Enphase local response is missing solar production telemetry (production[].wNow or inverters[].wNow)"));
    }
    const std::optional<double> total = total_entry != nullptr ? json_number_field(*total_entry, "wNow") : std::nullopt;
    const std::optional<double> net = net_entry != nullptr ? json_number_field(*net_entry, "wNow") : std::nullopt;

    std::optional<double> battery;
    if (control) {
        battery = json_number_field(*control, "agg_soc");
        if (!battery) battery = json_number_field(*control, "ENC_agg_soc");
    }
    if (!battery) {
        const json* storage = member(production, "storage");
        if (storage != nullptr && storage->is_array() && !storage->empty()) {
            battery = json_number_field(storage->front(), "percentFull");
        }
    }

    double consumption = 0.0;
    double grid = 0.0;
    if (total) {
        consumption = *total;
        grid = net ? *net : *total - *pv;
    } else if (net) {
        grid = *net;
        consumption = *pv + *net;
    } else {
        return std::unexpected(
            std::string("Enphase local response is missing both total-consumption and net-consumption telemetry"));
    }
    SolarProviderReading r;
    r.transport = "http-json";
    r.production_watts = provider_watts(*pv);
    r.consumption_watts = provider_watts(consumption);
    r.net_grid_watts = provider_net_watts(grid);
    r.matched_fields = {"production.wNow"};
    if (total_entry != nullptr) r.matched_fields.emplace_back("consumption.total-consumption.wNow");
    if (net_entry != nullptr) r.matched_fields.emplace_back("consumption.net-consumption.wNow");
    if (battery) {
        r.battery_soc_pct = static_cast<float>(*battery);
        r.matched_fields.emplace_back("ensemble.agg_soc");
        r.message = "Enphase local provider connected via Envoy / IQ Gateway.";
    } else {
        r.message = "Enphase local provider connected, but battery SoC was unavailable from the local gateway.";
    }
    return r;
}

std::expected<SolarProviderReading, std::string> read_solaredge_flow(const json& flow,
                                                                     const std::optional<json>& overview) {
    const json* f = member(flow, "siteCurrentPowerFlow");
    if (f == nullptr) return std::unexpected(std::string("SolarEdge response is missing siteCurrentPowerFlow"));
    std::optional<std::string> unit;
    std::optional<double> pv;
    std::optional<double> load;
    std::optional<double> grid;
    std::optional<double> battery;
    auto figure = [f](std::string_view part, std::string_view name) -> std::optional<double> {
        const json* p = member(*f, part);
        return p != nullptr ? json_number_field(*p, name) : std::nullopt;
    };
    if (f->is_object()) {
        if (const json* u = member(*f, "unit")) unit = json_text_value(*u);
        pv = figure("PV", "currentPower");
        load = figure("LOAD", "currentPower");
        grid = figure("GRID", "currentPower");
        battery = figure("STORAGE", "chargeLevel");
    }
    if (!pv && overview) {
        const json* o = member(*overview, "overview");
        const json* current = o != nullptr ? member(*o, "currentPower") : nullptr;
        if (current != nullptr) pv = json_number_field(*current, "power");
    }
    if (!pv) return std::unexpected(std::string("SolarEdge response is missing PV currentPower and overview fallback"));
    if (!load) return std::unexpected(std::string("SolarEdge response is missing LOAD currentPower"));

    bool from_grid = false;
    bool to_grid = false;
    if (const json* connections = member(*f, "connections"); connections != nullptr && connections->is_array()) {
        for (const json& c : *connections) {
            const json* from = member(c, "from");
            const json* to = member(c, "to");
            if (from != nullptr && json_text_value(*from) == "GRID") from_grid = true;
            if (to != nullptr && json_text_value(*to) == "GRID") to_grid = true;
        }
    }
    const double magnitude = grid ? *grid : std::abs(*load - *pv);
    double net = *load - *pv;
    if (to_grid && !from_grid) net = -magnitude;
    if (from_grid && !to_grid) net = magnitude;
    const bool kilowatts = unit && unit->size() == 2 && ((*unit)[0] == 'k' || (*unit)[0] == 'K') &&
                           ((*unit)[1] == 'w' || (*unit)[1] == 'W');
    const double scale = kilowatts ? 1000.0 : 1.0;

    SolarProviderReading r;
    r.transport = "cloud-http";
    r.production_watts = provider_watts(*pv * scale);
    r.consumption_watts = provider_watts(*load * scale);
    r.net_grid_watts = provider_net_watts(net * scale);
    r.matched_fields = {"siteCurrentPowerFlow.PV.currentPower", "siteCurrentPowerFlow.LOAD.currentPower",
                        "siteCurrentPowerFlow.GRID.currentPower"};
    if (battery) {
        r.battery_soc_pct = static_cast<float>(*battery);
        r.matched_fields.emplace_back("siteCurrentPowerFlow.STORAGE.chargeLevel");
        r.message = "SolarEdge cloud provider connected via currentPowerFlow.";
    } else {
        r.message = "SolarEdge cloud provider connected. Battery SoC is unavailable from currentPowerFlow for this site.";
    }
    return r;
}

std::expected<SolarProviderReading, std::string> read_victron_metrics(const MetricMap& map,
                                                                      std::uint32_t miner_load_watts,
                                                                      std::uint32_t base_load_watts,
                                                                      std::string_view transport) {
    // A group sum, else the first alias that hits.
    auto figure = [&map](const std::vector<std::string_view>& group, const std::vector<std::string_view>& aliases)
        -> std::optional<std::pair<double, std::vector<std::string>>> {
        if (auto sum = sum_metric_group(map, group)) return sum;
        if (auto hit = find_metric(map, aliases)) return std::pair{hit->second, std::vector<std::string>{hit->first}};
        return std::nullopt;
    };
    const auto production = figure({"/Ac/PvOnGrid/L1/Power", "/Ac/PvOnGrid/L2/Power", "/Ac/PvOnGrid/L3/Power",
                                    "/Ac/PvOnOutput/L1/Power", "/Ac/PvOnOutput/L2/Power", "/Ac/PvOnOutput/L3/Power",
                                    "/Dc/Pv/Power"},
                                   {"productionWatts", "solarProductionWatts", "pv/power", "solarpower"});
    const auto consumption =
        figure({"/Ac/ConsumptionOnInput/L1/Power", "/Ac/ConsumptionOnInput/L2/Power", "/Ac/ConsumptionOnInput/L3/Power",
                "/Ac/ConsumptionOnOutput/L1/Power", "/Ac/ConsumptionOnOutput/L2/Power",
                "/Ac/ConsumptionOnOutput/L3/Power", "/Ac/Consumption/L1/Power", "/Ac/Consumption/L2/Power",
                "/Ac/Consumption/L3/Power"},
               {"consumptionWatts", "siteLoadWatts", "load/power"});
    const auto grid = figure({"/Ac/Grid/L1/Power", "/Ac/Grid/L2/Power", "/Ac/Grid/L3/Power"},
                             {"netGridWatts", "gridPowerWatts", "grid/power"});
    const auto battery = find_metric(map, {"/Dc/Battery/Soc", "/Soc", "batterySocPct", "batterysoc"});
    if (!production && !consumption && !battery) {
        return std::unexpected(std::string(
            "Victron provider connected but no recognizable production/load/battery metrics were found. Use a GX JSON "
            "bridge exposing Victron D-Bus keys or enable LAN MQTT on the GX device."));
    }
    SolarProviderReading r;
    r.transport = std::string(transport);
    r.production_watts = production ? provider_watts(production->first) : 0;
    r.consumption_watts =
        consumption ? provider_watts(consumption->first) : saturating_add(miner_load_watts, base_load_watts);
    r.net_grid_watts = grid ? provider_net_watts(grid->first)
                            : static_cast<std::int64_t>(r.consumption_watts) - static_cast<std::int64_t>(r.production_watts);
    for (const auto* part : {&production, &consumption, &grid}) {
        if (*part) r.matched_fields.insert(r.matched_fields.end(), (*part)->second.begin(), (*part)->second.end());
    }
    if (battery) {
        r.battery_soc_pct = static_cast<float>(battery->second);
        r.matched_fields.push_back(battery->first);
    }
    r.message = fmt::format("Victron {} provider connected. Fields matched: {}.", transport, join(r.matched_fields));
    return r;
}

const std::vector<EcoFlowPayloadShape>& ecoflow_payload_shapes() {
    static const std::vector<EcoFlowPayloadShape> shapes{
        {"bridge-contract",
         {"productionWatts", "solarProductionWatts", "pvProductionWatts", "solar/power", "production/power"},
         {"consumptionWatts", "siteLoadWatts", "loadWatts", "site/load/power", "load/power"},
         {"netGridWatts", "gridPowerWatts", "siteImportWatts", "grid/power", "site/grid/power"},
         {"batterySocPct", "battery/soc", "soc"},
         {"timestampMs", "timestamp_ms", "sampleAgeMs", "sample_age_ms"}},
        {"site-summary",
         {"pvWatts", "solarWatts", "pvPowerWatts"},
         {"homeLoadWatts", "loadPowerWatts", "consumptionWatts", "outputWatts"},
         {"gridExchangeWatts", "netGridWatts", "gridPowerWatts"},
         {"batteryPercent", "batterySocPct", "batterySoc", "soc"},
         {"updatedAtMs", "lastUpdatedMs", "sampleAgeMs", "timestampMs"}},
        {"power-summary",
         {"solarInputWatts", "inputPowerWatts", "solarWatts"},
         {"outputWatts", "homeLoadWatts", "consumptionWatts"},
         {"netGridWatts", "gridExchangeWatts", "gridPowerWatts"},
         {"batteryLevelPct", "batteryPercent", "batterySocPct", "soc"},
         {"telemetryTimestampMs", "updatedAtMs", "lastUpdatedMs", "sampleAgeMs"}},
    };
    return shapes;
}

std::optional<SolarProviderReading> match_ecoflow_shape(const MetricMap& map, std::uint32_t miner_load_watts,
                                                        std::uint32_t base_load_watts, const EcoFlowPayloadShape& shape,
                                                        std::uint64_t now_ms) {
    const auto p = find_metric(map, shape.production);
    if (!p) return std::nullopt;
    const auto c = find_metric(map, shape.consumption);
    const auto n = find_metric(map, shape.net_grid);
    const auto b = find_metric(map, shape.battery);
    if (!c && !n) return std::nullopt;
    const double consumption = c ? c->second : n->second + p->second;
    const double net = n ? n->second : c->second - p->second;

    SolarProviderReading r;
    auto list = [&r](const std::string& name) {
        if (std::find(r.matched_fields.begin(), r.matched_fields.end(), name) == r.matched_fields.end()) {
            r.matched_fields.push_back(name);
        }
    };
    r.matched_fields.push_back(p->first);
    if (c) r.matched_fields.push_back(c->first);
    if (n) list(n->first);
    if (b) list(b->first);
    r.sample_age_ms = metric_sample_age_ms(map, shape.time, now_ms);
    if (!r.sample_age_ms) {
        r.sample_age_ms = metric_sample_age_ms(map, {"timestampMs", "timestamp_ms", "sampleAgeMs", "sample_age_ms"}, now_ms);
    }
    r.production_watts = provider_watts(p->second);
    const double floor = static_cast<double>(saturating_add(miner_load_watts, base_load_watts));
    r.consumption_watts = provider_watts(std::max(consumption, floor));
    r.net_grid_watts = provider_net_watts(net);
    if (b) r.battery_soc_pct = static_cast<float>(b->second);
    r.transport = "ecoflow-http-bridge";
    r.stale = r.sample_age_ms && *r.sample_age_ms > 60000;
    r.message = fmt::format(
        "EcoFlow provider connected via normalized HTTP payload shape '{}'. BROVA_OS is using normalized telemetry, "
        "not direct EcoFlow auth/protocol. Fields matched: {}.",
        shape.name, join(r.matched_fields));
    return r;
}

}  // namespace brovand_api::rest

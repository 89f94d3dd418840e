// GET /api/solar/status: the running solar policy's status, else what the
// saved settings say (waiting for a restart, or off); GET
// /api/solar/verification-history: the policy's verification records.
#include <brovand_api/routes/energy/solar_config.hpp>

#include "routes/energy/solar_json.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/live_power.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using brovand_common::runtime::Task;
using brovand_common::text::trim;
using nlohmann::json;

void put_load(json& o, const MinerLoad& load) {
    o["miningWatts"] = load.watts;
    o["miningWattsLive"] = load.live;
    o["miningWattsModeled"] = load.modeled;
    o["miningWattsNote"] = load.note;
    o["miningWattsSource"] = load.source;
}

// The published record (document A).
json runtime_json(const SolarRuntimeStatus& s) {
    json o;
    o["action"] = s.action;
    o["batteryFloorActive"] = s.battery_floor_active;
    o["batterySocPct"] = nullable_json::finite_or_null(s.battery_soc_pct);
    o["commissioningState"] = s.power_input_mode;
    o["connected"] = s.connected;
    o["consecutiveFailures"] = s.consecutive_failures;
    o["consumptionWatts"] = s.site_load_watts;
    o["controlActive"] = s.control_active;
    o["enabled"] = s.enabled;
    o["lastSuccessMs"] = optional_or_null(s.last_success_ms);
    o["lastUpdateMs"] = s.last_update_ms.value_or(0);
    o["matchedFields"] = s.matched_fields;
    o["message"] = s.message;
    put_load(o, s.miner_load);
    o["netGridWatts"] = s.net_grid_watts;
    o["productionWatts"] = s.production_watts;
    o["provider"] = s.provider;
    // The policy runs only with a provider it can reach: a transport word.
    o["providerConfigured"] = !trim(s.provider).empty() && (s.provider == "manual" || !s.transport.empty());
    solar_json::put_stage(o, SolarProvider::parse(s.provider), s.provider);
    o["runtimeAdopted"] = true;
    o["sampleAgeMs"] = optional_or_null(s.sample_age_ms);
    o["sleeping"] = s.sleeping;
    o["solarOnlyMode"] = s.solar_only_mode;
    o["solarSurplusWatts"] = s.solar_surplus_watts;
    o["sourceProfile"] = s.source_profile;
    o["stale"] = s.stale;
    o["targetFreqMhz"] = optional_or_null(s.target_freq_mhz);
    o["transport"] = s.transport;
    return o;
}

std::string saved_source_profile(const brovand_common::fs::Root& root) {
    std::expected<TomlValue, std::string> document = load_config_document(root);
    if (!document) return "grid";
    const TomlValue* power = table_get(*document, "power");
    if (power == nullptr || !is_table(*power)) return "grid";
    const TomlValue* profile = table_get(*power, "source_profile");
    return profile != nullptr && is_string(*profile) ? profile->text : std::string("grid");
}

// Documents B (saved, not adopted) and C (disabled).
json saved_json(const AppState& state) {
    const SolarConfig c = read_solar_config(state.root);
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    const MinerLoad load = miner_load_source_text({.watts = live.watts, .source = live.source, .calibrated = live.calibrated});
    json o;
    put_provider_support(o, c.inverter_brand);
    o["batterySocPct"] = nullptr;
    o["connected"] = false;
    o["enabled"] = c.enabled;
    put_load(o, load);
    o["netGridWatts"] = load.watts;
    o["productionWatts"] = 0;
    o["provider"] = c.inverter_brand;
    o["runtimeAdopted"] = false;
    o["solarSurplusWatts"] = 0;
    if (!c.enabled) {
        o["commissioningState"] = "disabled";
        o["consumptionWatts"] = 0;
        o["message"] = "Solar integration is disabled.";
        o["providerConfigured"] = false;
        return o;
    }
    const bool telemetry = trim(c.inverter_brand) != "manual";
    o["action"] = "pending_restart";
    o["batteryFloorActive"] = false;
    o["commissioningState"] = "pending_restart";
    o["consecutiveFailures"] = 0;
    o["consumptionWatts"] = load.watts;
    o["controlActive"] = false;
    o["lastSuccessMs"] = nullptr;
    o["lastUpdateMs"] = 0;
    o["matchedFields"] = json::array();
    o["message"] = telemetry ? "Solar provider config is saved, but the running daemon has not adopted it yet. Restart "
                               "brovand before treating solar policy as active."
                             : "Manual solar provider values are saved, but the running daemon has not adopted them "
                               "yet. Restart brovand before treating manual solar policy as active.";
    o["providerConfigured"] = !trim(c.inverter_brand).empty() &&
                              (c.inverter_brand == "manual" || !trim(c.api_endpoint).empty());
    o["sampleAgeMs"] = nullptr;
    o["sleeping"] = false;
    o["solarOnlyMode"] = c.solar_only_mode;
    o["sourceProfile"] = saved_source_profile(state.root);
    o["stale"] = true;
    o["targetFreqMhz"] = nullptr;
    o["transport"] = classify_provider_endpoint(c.inverter_brand, c.api_endpoint);
    return o;
}

json record_json(const SolarVerificationRecord& r) {
    json o;
    o["batterySocPct"] = nullable_json::finite_or_null(r.battery_soc_pct);
    o["connected"] = r.connected;
    o["consecutiveFailures"] = r.consecutive_failures;
    o["consumptionWatts"] = r.consumption_watts;
    o["lastSuccessMs"] = optional_or_null(r.last_success_ms);
    o["matchedFields"] = r.matched_fields;
    o["message"] = r.message;
    o["netGridWatts"] = r.net_grid_watts;
    o["productionWatts"] = r.production_watts;
    o["provider"] = r.provider;
    o["sampleAgeMs"] = optional_or_null(r.sample_age_ms);
    o["stale"] = r.stale;
    o["timestampMs"] = r.timestamp_ms;
    o["transport"] = r.transport;
    return o;
}

}  // namespace

http::Response get_solar_verification_history(http::Request /*request*/, std::shared_ptr<AppState> state) {
    // Copied under the ring's lock; the answer is built after it is released.
    const std::vector<SolarVerificationRecord> records =
        state->solar_verification ? state->solar_verification->snapshot() : std::vector<SolarVerificationRecord>{};
    json entries = json::array();
    for (const SolarVerificationRecord& r : records) entries.push_back(record_json(r));
    const auto now = state->clock ? state->clock->wall_now() : brovand_common::clock::SystemTime::clock::now();
    json o;
    o["entries"] = std::move(entries);
    o["generatedAtMs"] = brovand_common::clock::unix_ms(now);
    return answers::json(200, o);
}

http::Response get_solar_status(http::Request /*request*/, std::shared_ptr<AppState> state) {
    if (state->solar_status) {
        const SolarRuntimeStatus published = *state->solar_status->borrow();
        if (published.enabled) return answers::json(200, runtime_json(published));
    }
    return answers::json(200, saved_json(*state));
}

}  // namespace brovand_api::rest

#include <brovand_api/routes/setup/setup_status.hpp>

#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/routes/setup/setup_readers.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {
namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";

bool mining_observed(const AppState& state) {
    const auto miner = state.runtime_rx.borrow();
    if (miner->hashrate_5s_ghs > 0.0) return true;
    for (const auto& chain : miner->chains) {
        if (chain.hashrate_ghs > 0.0 || chain.chips != 0) return true;
    }
    return false;
}

bool solar_enabled(const AppState& state) {
    if (!state.solar_status) return false;
    return state.solar_status->borrow()->enabled;
}

// A same-origin page is not enough once a password exists: Origin, Referer
// and Sec-Fetch-Site are forged by any client on the LAN, so the pool,
// worker and trust record also need an active bearer session.
bool full_answer_allowed(auth::AuthRuntime& rt, const http::Request& request, bool password_set) {
    if (!password_set) return true;
    if (!auth::dashboard_origin_ok(request.headers)) return false;
    const std::optional<std::string_view> value = answers::authorization(request);
    if (!value || !value->starts_with(BEARER_PREFIX)) return false;
    const std::optional<auth::AuthData> store = auth::load_auth_store(rt);
    return store && auth::find_active_session(rt, store->sessions, value->substr(BEARER_PREFIX.size()));
}

nlohmann::json current_json(const SetupConfigSummary& c) {
    nlohmann::json j;
    j["circuit_amperage_a"] = c.circuit_amperage_a ? nlohmann::json(*c.circuit_amperage_a) : nlohmann::json();
    j["circuit_voltage_v"] = c.circuit_voltage_v ? nlohmann::json(*c.circuit_voltage_v) : nlohmann::json();
    j["currency"] = c.currency;
    j["electricity_rate"] = c.electricity_rate;
    j["electricity_rate_calibrated"] = c.electricity_rate_calibrated;
    j["hostname"] = c.hostname;
    j["mode"] = c.mode;
    j["pool"] = {{"url", c.pool_url}, {"worker", c.pool_worker}};
    j["power_source"] = c.power_source;
    return j;
}

http::Response status_now(auth::AuthRuntime& rt, const AppState& state, const http::Request& request) {
    const auth::OnboardingState ob = auth::load_onboarding_state(rt);
    const std::string power_source = effective_power_source(rt.root, ob);
    const bool solar_required = power_source == "solar_battery";
    const bool solar_live = solar_required && solar_enabled(state);

    nlohmann::json commissioning;
    commissioning["solar_provider"] = nullptr;
    commissioning["solar_provider_required"] = false;
    commissioning["solar_provider_runtime_adopted"] = false;
    commissioning["solar_provider_saved"] = false;
    commissioning["solar_provider_trust"] = nullptr;
    if (solar_required) {
        const SolarConfig solar = read_solar_config(rt.root);
        const std::string_view brand = brovand_common::text::trim(solar.inverter_brand);
        commissioning["solar_provider"] = solar.inverter_brand;
        commissioning["solar_provider_required"] = true;
        commissioning["solar_provider_runtime_adopted"] = solar_live;
        commissioning["solar_provider_saved"] =
            solar.enabled && !brand.empty() &&
            (solar.inverter_brand == "manual" || !brovand_common::text::trim(solar.api_endpoint).empty());
        commissioning["solar_provider_trust"] = brand == "manual" ? "manual" : "telemetry";
    }

    const bool password_decision = ob.auth.password_set || ob.auth.password_opt_out;
    const bool safety_decision = ob.steps.safety_ack || ob.steps.safety_opt_out;
    const bool device_ready = ob.steps.complete && ob.steps.mode_configured && safety_decision && password_decision;
    bool mining_ready = mining_observed(state);
    if (!mining_ready && device_ready && ob.steps.pool_configured) {
        mining_ready = effective_power_source(rt.root, ob) != "solar_battery" || solar_live;
    }
    const bool full = full_answer_allowed(rt, request, ob.auth.password_set);

    nlohmann::json body;
    body["auth"] = {{"password_opt_out", ob.auth.password_opt_out},
                    {"password_set", ob.auth.password_set},
                    {"token_issued", full && ob.auth.token_issued}};
    body["commissioning"] = full ? commissioning : nlohmann::json();
    body["completed_at"] = ob.completed_at ? nlohmann::json(*ob.completed_at) : nlohmann::json();
    body["current"] = full ? current_json(read_setup_config_summary(rt.root, ob)) : nlohmann::json();
    body["device_ready"] = device_ready;
    body["mining_ready"] = mining_ready;
    body["needs_setup"] = !device_ready;
    body["password_decision_made"] = password_decision;
    body["password_opt_out"] = ob.auth.password_opt_out;
    body["phase"] = ob.phase;
    body["power_source"] = full ? nlohmann::json(power_source) : nlohmann::json();
    body["progress"] = {{"circuit", ob.steps.circuit_configured}, {"complete", ob.steps.complete},
                        {"mode", ob.steps.mode_configured},       {"password", password_decision},
                        {"pool", ob.steps.pool_configured},       {"safety", safety_decision},
                        {"solar_provider", solar_required ? solar_live : true}};
    body["resume_requires_auth"] = ob.auth.password_set;
    body["safety_decision_made"] = safety_decision;
    body["safety_opt_out"] = ob.steps.safety_opt_out;
    body["steps"] = {"safety", "circuit", "solar_provider", "password", "mode", "pool", "complete"};
    nlohmann::json trust;
    if (full) {
        trust["bootstrap_transport"] = ob.trust.bootstrap_transport;
        trust["credentials_rotated"] = ob.trust.credentials_rotated;
        trust["hardening_profile"] = ob.trust.hardening_profile;
        trust["install_origin"] = ob.trust.install_origin;
        trust["password_auth_disabled"] = ob.trust.password_auth_disabled;
        trust["ssh_keys_enrolled"] = ob.trust.ssh_keys_enrolled;
    }
    body["trust"] = trust;
    return answers::json(200, body);
}

}  // namespace

brovand_common::runtime::Task<http::Response> setup_status(http::Request request, std::shared_ptr<AppState> state) {
    std::shared_ptr<const AppState> shared = state;
    return answers::on_blocking_pool(std::move(state), [shared, request = std::move(request)](auth::AuthRuntime& rt) {
        return status_now(rt, *shared, request);
    });
}

}  // namespace brovand_api::rest

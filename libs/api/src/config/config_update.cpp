#include <brovand_api/config/config_update.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/wallet_mask.hpp>

#include "write_gates.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand_api::rest::late";

// An update of nothing but `[mining] enabled`: whether the next start
// brings the hardware up, which then resolves the identity.
bool only_mining_switch(const nlohmann::json& body) {
    if (!body.is_object() || body.size() != 1 || !body.contains("mining")) return false;
    const nlohmann::json& mining = body["mining"];
    return mining.is_object() && mining.size() == 1 && mining.contains("enabled");
}

// Every text member named "worker" (the pool entries'), shortened: a payout
// address as the worker is not shown whole.
void shorten_workers(nlohmann::json& value) {
    if (value.is_array()) {
        for (nlohmann::json& item : value) shorten_workers(item);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
        if (key == "worker" && member.is_string()) {
            member = brovand_common::wallet_mask::mask_middle(member.get<std::string>());
        } else {
            shorten_workers(member);
        }
    }
}

}  // namespace

http::Response apply_config_json_update(const AppState& state, const nlohmann::json& body) {
    if (!(state.identity_awaits_bring_up && only_mining_switch(body))) {
        if (auto refused = config_gates::require_config_rw(state, "/api/config")) return std::move(*refused);
    }
    return update_config_with(state, body, &apply_config_patch);
}

http::Response update_config_with(const AppState& state, const nlohmann::json& body, const ConfigPatchFn& patch) {
    std::vector<std::string> keys;
    if (body.is_object()) {
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
    }
    BROVAND_INFO(TARGET, "Config update request received", blog::debug("keys", keys));

    const auto mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    const std::string mode_before(to_string(mode));

    auto merged = patch(state.root, PRIMARY_CONFIG_PATH, body);
    if (!merged) {
        const RestError& error = merged.error();
        const std::string text = std::holds_alternative<RestError::BadRequest>(error.value)
                                     ? std::get<RestError::BadRequest>(error.value).message
                                     : std::get<RestError::Storage>(error.value).detail;
        BROVAND_ERROR(TARGET, "Failed to save config update", blog::text("error", text));
        return config_save_error_response(error);
    }
    BROVAND_INFO(TARGET, "Config updated — restart required to apply", blog::text("config_path", PRIMARY_CONFIG_PATH));

    if (body.is_object()) {
        const auto mode_it = body.find("mode");
        if (mode_it != body.end() && mode_it->is_object()) {
            const auto active = mode_it->find("active");
            if (active != mode_it->end() && active->is_string() && active->get<std::string>() != mode_before) {
                config_gates::record_dashboard_event(
                    state, brovand_api_types::audit_log::ModeChange{mode_before, active->get<std::string>()});
            }
        }
    }

    nlohmann::json answer;
    answer["status"] = "ok";
    answer["message"] = "Configuration updated. Restart required to apply.";
    answer["config_path"] = PRIMARY_CONFIG_PATH;
    // The merged document goes back with every secret masked and every
    // worker shortened like everywhere it is shown, whoever asked (the
    // dashboard or a cgminer setter); the file keeps them.
    redact_secret_json(*merged);
    shorten_workers(*merged);
    answer["config"] = std::move(*merged);
    return http::Response::json(200, brovand_common::json::to_string(answer));
}

void audit_dashboard_action(const AppState& state, std::string message) {
    config_gates::record_dashboard_event(state,
                                         brovand_api_types::audit_log::Free{"curtailment", std::move(message)});
}

}  // namespace brovand_api::rest

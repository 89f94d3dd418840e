// GET and POST /api/config/donation: the [donation] section with its
// defaults filled in, and its update through the configuration patch service.
#include <brovand_api/routes/config/donation_config.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;
using nlohmann::json;

constexpr double DEFAULT_PERCENT = 2.0;
constexpr std::int64_t DEFAULT_CYCLE_S = 3600;

const TomlValue* member(const TomlValue* section, std::string_view key) {
    return section == nullptr ? nullptr : table_get(*section, key);
}

json flag(const TomlValue* v, bool fallback) { return v != nullptr && v->kind == TomlKind::Bool ? v->boolean : fallback; }

json text(const TomlValue* v, std::string_view fallback) {
    return v != nullptr && is_string(*v) ? v->text : std::string(fallback);
}

json percent(const TomlValue* v) {
    double value = DEFAULT_PERCENT;
    if (v != nullptr && is_integer(*v)) value = static_cast<double>(v->integer);
    if (v != nullptr && v->kind == TomlKind::Float) value = v->number;
    return std::isfinite(value) ? json(value) : json();
}

json cycle_seconds(const TomlValue* v) {
    if (v != nullptr && is_integer(*v)) return v->integer;
    if (v != nullptr && v->kind == TomlKind::Float) return brovand_common::num::saturating_cast<std::int64_t>(v->number);
    return DEFAULT_CYCLE_S;
}

// The saved section as the answer shows it: secret texts masked.
json masked_section(const json& section) {
    json out = section;
    for (auto& [key, value] : out.items()) {
        if (value.is_string() && is_secret_config_key("donation." + key)) value = REDACTED_PLACEHOLDER;
    }
    return out;
}

}  // namespace

json donation_config_view(const TomlValue& document) {
    const TomlValue* found = table_get(document, "donation");
    const TomlValue* section = found != nullptr && is_table(*found) ? found : nullptr;
    json view;
    view["cycle_duration_s"] = cycle_seconds(member(section, "cycle_duration_s"));
    view["enabled"] = flag(member(section, "enabled"), true);
    view["fallback_enabled"] = flag(member(section, "fallback_enabled"), true);
    view["fallback_password"] = REDACTED_PLACEHOLDER;
    view["fallback_pool_url"] = text(member(section, "fallback_pool_url"), DEFAULT_DONATION_FALLBACK_POOL_URL);
    view["fallback_worker"] = text(member(section, "fallback_worker"), DEFAULT_DONATION_WORKER);
    view["password"] = REDACTED_PLACEHOLDER;
    view["percent"] = percent(member(section, "percent"));
    view["pool_url"] = text(member(section, "pool_url"), DEFAULT_DONATION_POOL_URL);
    view["worker"] = text(member(section, "worker"), DEFAULT_DONATION_WORKER);
    return view;
}

http::Response update_donation_config_with(const brovand_common::fs::Root& root, const json& body,
                                           const ConfigPatchFn& patch) {
    if (!body.is_object()) {
        http::Response r = json_error_response(
            ApiErrorBody{.error = "Donation config update body must be a JSON object",
                         .code = "config_validation",
                         .suggestion = "Submit a JSON object containing only donation config fields."});
        r.status = 400;
        return r;
    }
    json wrapped;
    wrapped["donation"] = body;
    auto merged = patch(root, PRIMARY_CONFIG_PATH, wrapped);
    if (!merged) return config_save_error_response(merged.error());

    const auto saved = merged->find("donation");
    json answer;
    answer["config"] = saved != merged->end() && saved->is_object() ? masked_section(*saved)
                                                                     : donation_config_view(toml_table());
    answer["config_path"] = PRIMARY_CONFIG_PATH;
    answer["message"] = "Donation configuration updated. Restart required to apply.";
    answer["restart_required"] = true;
    answer["status"] = "ok";
    return answers::json(200, answer);
}

Task<http::Response> get_donation_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    // An unreadable or invalid file shows the defaults.
    auto job = [root = state->root] {
        auto document = load_config_document(root);
        json body;
        body["config"] = donation_config_view(document ? *document : toml_table());
        body["restart_required"] = false;
        body["status"] = "ok";
        return answers::json(200, body);
    };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    co_return std::move(*done);
}

Task<http::Response> update_donation_config(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refusal = http::json_content_type_refusal(request)) co_return std::move(*refusal);
    auto body = brovand_common::json::parse_value(request.body);
    if (!body) co_return http::json_syntax_refusal(body.error());
    if (auto refused = require_capability(*state, Capability::ConfigRw, "/api/config/donation")) {
        co_return std::move(*refused);
    }
    auto job = [root = state->root, value = std::move(*body)] {
        return update_donation_config_with(root, value, apply_config_patch);
    };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    co_return std::move(*done);
}

}  // namespace brovand_api::rest

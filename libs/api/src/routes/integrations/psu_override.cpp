#include <brovand_api/routes/integrations/psu_override.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/nullable_json.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/fs_util.hpp>
#include "any_json_body.hpp"
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using answers::TARGET;
using brovand_api::nullable_json::finite_or_null;

constexpr double MIN_VOLTS = 10.0;
constexpr double MAX_VOLTS = 20.0;
constexpr double DEFAULT_VOLTS = 12.0;

struct OverrideRequest {
    bool enabled = false;
    std::string model = "APW7";
    double voltage_v = DEFAULT_VOLTS;
    std::optional<std::string> variant;
};

// Only an object gives items; a member of another type keeps the default.
OverrideRequest request_items(const nlohmann::json& body) {
    OverrideRequest r;
    if (!body.is_object()) return r;
    if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) r.enabled = it->get<bool>();
    if (auto it = body.find("model"); it != body.end() && it->is_string()) r.model = it->get<std::string>();
    if (auto it = body.find("voltage_v"); it != body.end() && it->is_number()) r.voltage_v = it->get<double>();
    if (auto it = body.find("psu_hardware_variant"); it != body.end() && it->is_string()) {
        r.variant = it->get<std::string>();
    }
    return r;
}

bool known_model(std::string_view model) {
    for (const PsuModelChoice& m : PSU_OVERRIDE_MODELS) {
        if (m.id == model) return true;
    }
    return false;
}

// The parsed file: the primary one when it reads, else the fallback.
std::optional<TomlValue> read_config_tree(const brovand_common::fs::Root& root) {
    auto text = brovand_common::fs::read_to_string(root, PRIMARY_CONFIG_PATH);
    if (!text) text = brovand_common::fs::read_to_string(root, FALLBACK_CONFIG_PATH);
    if (!text) return std::nullopt;
    std::expected<TomlValue, std::string> tree = parse_config_text(*text);
    if (!tree) return std::nullopt;
    return std::move(*tree);
}

const TomlValue* override_table(const TomlValue& tree) {
    const TomlValue* power = table_get(tree, "power");
    if (power == nullptr || !is_table(*power)) return nullptr;
    const TomlValue* table = table_get(*power, "psu_override");
    if (table == nullptr || !is_table(*table)) return nullptr;
    return table;
}

// Writes the change to the file it picks; true when the file was replaced.
bool persist_override(const brovand_common::fs::Root& root, const OverrideRequest& r) {
    std::string_view path;
    if (brovand_common::fs::exists(root, PRIMARY_CONFIG_PATH)) {
        path = PRIMARY_CONFIG_PATH;
    } else if (brovand_common::fs::exists(root, FALLBACK_CONFIG_PATH)) {
        // Units set up before the data partition existed keep their only
        // file; writing a new primary one would hide its other settings.
        path = FALLBACK_CONFIG_PATH;
    } else {
        return false;
    }
    auto text = brovand_common::fs::read_to_string(root, path);
    if (!text) {
        BROVAND_WARN(TARGET, "Failed to read config file", blog::text("error", text.error().chain().back()),
                     blog::text("path", path));
        return false;
    }
    if (auto refused = held_primary_refusal(root, path, *text)) {
        BROVAND_WARN(TARGET, "Failed to read config file", blog::text("error", *refused), blog::text("path", path));
        return false;
    }
    std::expected<TomlValue, std::string> tree = parse_config_text(*text);
    if (!tree) {
        BROVAND_WARN(TARGET, "Failed to parse config TOML", blog::text("error", tree.error()), blog::text("path", path));
        return false;
    }
    std::expected<TomlValue*, std::string> power = config_root_table(*tree, "power");
    if (!power) {
        BROVAND_WARN(TARGET, "Failed to update PSU override config", blog::text("error", power.error()),
                     blog::text("path", path));
        return false;
    }
    if (r.enabled) {
        TomlValue table = toml_table();
        table_set(table, "enabled", toml_bool(true));
        table_set(table, "model", toml_string(r.model));
        table_set(table, "voltage_v", toml_float(r.voltage_v));
        if (r.variant) table_set(table, "psu_hardware_variant", toml_string(*r.variant));
        table_set(**power, "psu_override", std::move(table));
    } else {
        (void)table_remove(**power, "psu_override");
    }
    if (auto refused = loader_refusal(root, *tree)) {
        BROVAND_WARN(TARGET, "PSU override refused by the config loader", blog::text("error", *refused),
                     blog::text("path", path));
        return false;
    }
    std::expected<std::string, std::string> out = config_to_toml(*tree);
    if (!out) {
        BROVAND_WARN(TARGET, "Failed to serialize PSU override config", blog::text("error", out.error()));
        return false;
    }
    fs_util::IoStatus written = fs_util::atomic_write_bytes(root, path, *out);
    if (!written) {
        BROVAND_WARN(TARGET, "Failed to write PSU override config", blog::text("error", written.error().message),
                     blog::text("path", path));
        return false;
    }
    BROVAND_INFO(TARGET, "PSU override saved to config", blog::text("path", path));
    return true;
}

void update_identity(AppState& state, const OverrideRequest& r) {
    std::lock_guard lock(state.hardware_info->mutex);
    // The gates passed, so an identity is resolved; a state without one has
    // nothing to show the override in.
    auto& info = state.hardware_info->info;
    if (!info) return;
    info->psu_override_active = r.enabled;
    info->psu_fw_version.reset();
    info->psu_serial.reset();
    if (r.enabled) {
        info->psu_model = r.model;
        info->psu_voltage_range = fmt::format("{:.2f} V (fixed)", r.voltage_v);
    } else {
        info->psu_model.reset();
        info->psu_voltage_range.reset();
    }
}

}  // namespace

http::Response get_psu_override(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const auto info = state->hardware_info->get().value_or(brovand_api_types::hardware_info::HardwareInfo{});
    const std::optional<TomlValue> tree = read_config_tree(state->root);
    const TomlValue* table = tree ? override_table(*tree) : nullptr;
    auto item = [table](std::string_view key) -> const TomlValue* {
        return table == nullptr ? nullptr : table_get(*table, key);
    };
    nlohmann::json models = nlohmann::json::array();
    for (const PsuModelChoice& m : PSU_OVERRIDE_MODELS) {
        models.push_back({{"id", m.id}, {"name", m.name}, {"voltage_range", m.voltage_range}});
    }
    nlohmann::json body;
    body["active"] = info.psu_override_active;
    body["available_models"] = std::move(models);
    if (info.psu_override_active) {
        const TomlValue* model = item("model");
        body["model"] = model != nullptr && is_string(*model) ? model->text : std::string();
    } else {
        body["model"] = info.psu_model.value_or("");
    }
    const TomlValue* variant = item("psu_hardware_variant");
    body["psu_hardware_variant"] =
        variant != nullptr && is_string(*variant) ? nlohmann::json(variant->text) : nlohmann::json(nullptr);
    const TomlValue* volts = item("voltage_v");
    body["voltage_v"] =
        volts != nullptr && volts->kind == TomlKind::Float ? finite_or_null(volts->number) : nlohmann::json(DEFAULT_VOLTS);
    body["voltage_range"] = info.psu_voltage_range.value_or("");
    return answers::json(200, body);
}

Task<http::Response> post_psu_override(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<nlohmann::json, http::Response> body = read_any_json(request);
    if (!body) co_return std::move(body.error());
    constexpr std::string_view route = "/api/config/psu-override";
    if (auto refusal = require_capability(*state, Capability::ConfigRw, route)) co_return std::move(*refusal);
    if (auto refusal = require_capability(*state, Capability::PowerControl, route)) co_return std::move(*refusal);
    const OverrideRequest r = request_items(*body);
    if (r.enabled && !known_model(r.model)) {
        co_return answers::status_error(
            200, fmt::format("Unknown PSU model '{}'. Allowed: APW3, APW7, APW9, APW12, custom.", r.model));
    }
    if (!std::isfinite(r.voltage_v) || r.voltage_v < MIN_VOLTS || r.voltage_v > MAX_VOLTS) {
        co_return answers::status_error(200, "Voltage must be between 10.0V and 20.0V");
    }
    // Held to the answer, as every writer of the file holds it.
    std::unique_lock lock(config_file_lock());
    const bool persisted = persist_override(state->root, r);
    if (!persisted) BROVAND_WARN(TARGET, "PSU override applied in memory only — no config file was writable");
    update_identity(*state, r);
    BROVAND_INFO(TARGET, "PSU override updated", blog::field("enabled", r.enabled), blog::text("model", r.model),
                 blog::field("voltage_v", r.voltage_v), blog::field("persisted", persisted));
    brovand_api_types::audit_log::AuditEvent event = brovand_api_types::audit_log::Free{
        .category = "psu_override",
        .message = fmt::format("PSU override updated: enabled={}, model={}, voltage_v={:.2f}, persisted={}", r.enabled,
                               r.model, r.voltage_v, persisted)};
    nlohmann::json answer;
    answer["enabled"] = r.enabled;
    if (r.enabled) {
        std::string message = fmt::format(
            "PSU override active: {} at {:.2f}V — no Kovu device needed. Restart brovand to apply efficiency changes.",
            r.model, r.voltage_v);
        if (!persisted) message += " (NOT saved to disk — config file read-only)";
        answer["message"] = std::move(message);
    } else {
        answer["message"] = "PSU override disabled — auto-detect via I2C";
    }
    answer["model"] = r.model;
    answer["persisted"] = persisted;
    answer["psu_hardware_variant"] = r.variant ? nlohmann::json(*r.variant) : nlohmann::json(nullptr);
    answer["restart_required"] = true;
    answer["status"] = persisted ? "ok" : "warning";
    answer["voltage_v"] = r.voltage_v;
    lock.unlock();
    // The audit append runs on the blocking pool; the file lock is not held
    // across a suspension, where another request on this thread could wait
    // for it.
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    co_return answers::json(200, answer);
}

}  // namespace brovand_api::rest

// POST /api/config/import: an uploaded configuration document, checked, with
// the unit's own secrets put back behind the export's placeholders, merged
// section by section onto the current document.
#include <brovand_api/routes/config/io.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_common/decode.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace brovand_api::rest {

struct ConfigImportPayload {
    std::string config_toml;
};

const brovand_common::decode::RecordSpec<ConfigImportPayload>& decode_spec(std::type_identity<ConfigImportPayload>) {
    namespace decode = brovand_common::decode;
    static const decode::RecordSpec<ConfigImportPayload> spec = decode::record<ConfigImportPayload>(
        "ConfigImportPayload", decode::UnknownKeys::Skip,
        {decode::field<&ConfigImportPayload::config_toml>("config_toml", decode::Need::Required)});
    return spec;
}

namespace {

using brovand_common::runtime::Task;

constexpr std::string_view IMPORT_MESSAGE =
    "Configuration imported, value-validated, and merged onto the current config (omitted sections preserved). "
    "Restart brovand to apply. NOTE: unknown/typo'd NESTED keys are only fully checked at the next daemon start "
    "\xE2\x80\x94 if one is present the daemon parks in management-only mode (mining disabled, config NOT lost) until "
    "corrected.";

RestError bad_request(std::string message) { return RestError{RestError::BadRequest{std::move(message)}}; }

// Every root key outside the importable sections, in key order (the parsed
// table keeps its keys sorted).
std::optional<std::string> disallowed_sections(const TomlValue& uploaded) {
    std::vector<std::string> found;
    for (const auto& e : uploaded.entries) {
        if (std::find(IMPORTABLE_CONFIG_SECTIONS.begin(), IMPORTABLE_CONFIG_SECTIONS.end(), e.key) ==
            IMPORTABLE_CONFIG_SECTIONS.end()) {
            found.push_back(e.key);
        }
    }
    if (found.empty()) return std::nullopt;
    return fmt::format("Disallowed config sections: {}. Allowed: {}", fmt::join(found, ", "),
                       fmt::join(IMPORTABLE_CONFIG_SECTIONS, ", "));
}

std::vector<std::string> root_keys(const TomlValue& table) {
    std::vector<std::string> keys;
    for (const auto& e : table.entries) keys.push_back(e.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The merged document on disk, with the caller holding the configuration
// lock. Storage failures keep their OS error for the answer's class.
std::expected<void, RestError> write_merged(const brovand_common::fs::Root& root, const TomlValue& merged) {
    const std::string dir = std::filesystem::path(PRIMARY_CONFIG_PATH).parent_path().string();
    std::error_code made;
    std::filesystem::create_directories(root.resolve(dir), made);
    if (made) return std::unexpected(classify_storage_error("Failed to create config directory", made));
    auto text = config_to_toml(merged);
    if (!text) return std::unexpected(bad_request("Failed to serialize config: " + text.error()));
    if (auto written = fs_util::atomic_write_bytes(root, PRIMARY_CONFIG_PATH, *text); !written) {
        return std::unexpected(classify_storage_error("Failed to write config", written.error().code()));
    }
    return {};
}

}  // namespace

std::expected<ConfigImportOutcome, RestError> import_config_text(const brovand_common::fs::Root& root,
                                                                std::string_view config_toml) {
    auto parsed = parse_config_text(config_toml);
    if (!parsed) return std::unexpected(bad_request("Invalid config TOML: " + parsed.error()));
    TomlValue uploaded = std::move(*parsed);
    if (auto refused = disallowed_sections(uploaded)) return std::unexpected(bad_request(std::move(*refused)));
    // The values are checked as uploaded: a placeholder is never a valid
    // value for a rule that looks at it. The loader's verdict on the merged
    // document comes first, so its text is what a refused document gets.
    const std::optional<std::string> value_refusal = validate_config(uploaded);

    ConfigImportOutcome outcome;
    const std::lock_guard lock(config_file_lock());
    // An unreadable or broken file may be repaired by an import; one that
    // held the configuration and went blank or missing is not a fresh start.
    if (auto refused = held_primary_refusal(root)) return std::unexpected(bad_request(std::move(*refused)));
    auto loaded = load_config_document(root);
    TomlValue merged = loaded ? std::move(*loaded) : toml_table();
    const TomlValue before = merged;
    restore_redacted_secrets(uploaded, &merged);
    for (auto& e : uploaded.entries) {
        outcome.applied_sections.push_back(e.key);
        table_set(merged, e.key, std::move(e.value));
    }
    std::sort(outcome.applied_sections.begin(), outcome.applied_sections.end());
    for (const std::string& key : root_keys(merged)) {
        if (!std::binary_search(outcome.applied_sections.begin(), outcome.applied_sections.end(), key)) {
            outcome.preserved_sections.push_back(key);
        }
    }
    check_config_schema_version(merged);
    // What the next start would make of the file: refused here, nothing
    // written.
    if (auto refused = loader_refusal(root, merged)) return std::unexpected(bad_request(std::move(*refused)));
    if (value_refusal) return std::unexpected(bad_request(*value_refusal));
    if (auto unsafe = protection_change_refusal(before, merged)) {
        return std::unexpected(bad_request(std::move(*unsafe)));
    }
    if (auto fault = new_fault_refusal(before, merged)) return std::unexpected(bad_request(std::move(*fault)));
    if (auto written = write_merged(root, merged); !written) return std::unexpected(std::move(written.error()));
    return outcome;
}

Task<http::Response> import_config(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<ConfigImportPayload, http::Response> payload = http::read_json<ConfigImportPayload>(request);
    if (!payload) co_return std::move(payload.error());
    if (auto refused = require_capability(*state, Capability::ConfigRw, "/api/config/import")) {
        co_return std::move(*refused);
    }

    auto job = [root = state->root, text = std::move(payload->config_toml)] { return import_config_text(root, text); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    if (!*done) co_return config_save_error_response(done->error());
    const ConfigImportOutcome outcome = std::move(**done);

    brovand_api_types::audit_log::Free event{
        "config_import", fmt::format("Config imported and validated ({} sections applied, {} preserved, restart required)",
                                     outcome.applied_sections.size(), outcome.preserved_sections.size())};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);

    nlohmann::json body;
    body["applied_sections"] = outcome.applied_sections;
    body["message"] = IMPORT_MESSAGE;
    body["preserved_sections"] = outcome.preserved_sections;
    body["restart_required"] = true;
    body["sections"] = outcome.applied_sections;
    body["status"] = "ok";
    co_return answers::json(200, body);
}

}  // namespace brovand_api::rest

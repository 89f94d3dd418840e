// GET /api/config/export and GET /api/config/backup/manifest: the
// configuration as a re-importable copy without its secrets, and what is
// known about the two configuration files without reading them.
#include <brovand_api/routes/config/io.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <sys/stat.h>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

constexpr std::string_view EXPORT_AUDIT_MESSAGE = "Config exported (secrets, wallet workers, and credential URLs redacted)";

const std::vector<std::string_view>& export_notes() {
    static const std::vector<std::string_view> notes{
        "Full effective daemon config. All secrets (passwords/tokens/keys, whatever their type) and operator "
        "wallet/payout addresses (worker/fallback_worker/coinbase_output_address) are replaced with the redaction "
        "placeholder, and so is the inline user:pass of credential URLs (scheme://<redacted>@host).",
        "NOT a complete copy: these redacted values are NOT in the export. Re-importing onto the SAME unit restores "
        "them keep-existing (each placeholder is replaced from the running config). Restoring onto a DIFFERENT or "
        "wiped unit DROPS them \xE2\x80\x94 secrets, worker/payout addresses, and the credentials inside URLs must be "
        "re-entered there.",
        "Re-import via POST /api/config/import. Import MERGES the uploaded sections onto the current config: sections "
        "you omit are preserved, and placeholder values are kept-existing so a round-trip never overwrites a stored "
        "secret with the mask.",
    };
    return notes;
}

const std::vector<std::string_view>& redaction_notes() {
    static const std::vector<std::string_view> notes{
        "This manifest does not include TOML contents.",
        "GET /api/config/export returns the full effective config with secrets, wallet/payout addresses "
        "(worker/fallback_worker/coinbase_output_address), and credential URLs redacted (helper: "
        "redact_config_table_for_export). Those redacted values are NOT included in the export.",
        "POST /api/config/import validates (fail-closed) then MERGES the uploaded sections onto the current config "
        "(omitted sections are preserved). Redaction-placeholder values are kept-existing, so a SAME-UNIT round-trip "
        "never overwrites a stored secret with the mask; restoring onto a DIFFERENT/wiped unit drops the redacted "
        "secrets/addresses/credential URLs and they must be re-entered.",
    };
    return notes;
}

const std::vector<std::string_view>& manifest_limitations() {
    static const std::vector<std::string_view> notes{
        "This endpoint reports daemon config source metadata only.",
        "It does not return, parse, validate, import, restore, or write configuration values; use /api/config/export "
        "and /api/config/import for that.",
        "Dashboard preference export is browser-local and is not a full firmware backup.",
    };
    return notes;
}

struct ConfigSource {
    std::string_view id;
    std::string_view label;
    std::string_view path;
};

constexpr std::array<ConfigSource, 2> CONFIG_SOURCES{{
    {"persistent-config", "persistent daemon config", PRIMARY_CONFIG_PATH},
    {"factory-default-config", "factory default daemon config", FALLBACK_CONFIG_PATH},
}};

// How the platform names the kind of a metadata failure.
std::string_view error_kind_text(int errnum) {
    switch (errnum) {
        case EACCES:
        case EPERM: return "permission denied";
        case ENOTDIR: return "not a directory";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case ENAMETOOLONG: return "invalid filename";
        default: return "uncategorized error";
    }
}

nlohmann::ordered_json source_object(const brovand_common::fs::Root& root, const ConfigSource& source,
                                     std::string_view in_force) {
    nlohmann::ordered_json o;
    o["id"] = source.id;
    o["label"] = source.label;
    o["path"] = source.path;
    o["active"] = source.path == in_force;
    o["writable_target"] = source.path == PRIMARY_CONFIG_PATH;
    struct stat st {};
    if (::stat(root.resolve(source.path).c_str(), &st) != 0) {
        const int err = errno;
        o["metadata_status"] = err == ENOENT ? std::string("missing")
                                             : "metadata_unavailable: " + std::string(error_kind_text(err));
        o["exists"] = false;
        o["size_bytes"] = nullptr;
        o["modified_ms"] = nullptr;
        return o;
    }
    o["metadata_status"] = "available";
    o["exists"] = true;
    o["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        o["modified_ms"] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
    } else {
        o["modified_ms"] = nullptr;
    }
    return o;
}

}  // namespace

std::expected<ConfigExport, std::string> export_config_text(const brovand_common::fs::Root& root) {
    auto document = load_config_document(root);
    if (!document) return std::unexpected(std::move(document.error()));
    redact_config_table(*document, "");
    redact_connection_secrets(*document);
    auto text = config_to_toml(*document);
    if (!text) return std::unexpected("Failed to serialize config: " + text.error());
    ConfigExport out{.config_toml = std::move(*text), .schema_version = std::nullopt};
    if (const TomlValue* general = table_get(*document, "general")) {
        const TomlValue* version = table_get(*general, "schema_version");
        if (version != nullptr && is_integer(*version)) out.schema_version = version->integer;
    }
    return out;
}

std::string config_backup_manifest_body(const brovand_common::fs::Root& root) {
    const std::string_view in_force = config_read_path(root);
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    for (const ConfigSource& source : CONFIG_SOURCES) sources.push_back(source_object(root, source, in_force));

    nlohmann::ordered_json policy;
    policy["content_included"] = false;
    policy["secret_key_patterns"] = SECRET_KEY_PATTERNS;
    policy["notes"] = redaction_notes();

    nlohmann::ordered_json m;
    m["status"] = "ok";
    m["read_only"] = true;
    m["content_collected"] = false;
    m["restore_supported"] = true;
    m["daemon_config_export_supported"] = true;
    m["dashboard_preferences_export_supported"] = true;
    m["sources"] = std::move(sources);
    m["redaction_policy"] = std::move(policy);
    m["limitations"] = manifest_limitations();
    return brovand_common::json::to_string(m);
}

Task<http::Response> export_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    auto job = [root = state->root] { return export_config_text(root); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    if (!*done) co_return answers::status_error(500, done->error());
    ConfigExport exported = std::move(**done);
    const brovand_common::clock::SystemTime now =
        state->clock ? state->clock->wall_now() : brovand_common::clock::SystemTime::clock::now();

    brovand_api_types::audit_log::Free event{"config_export", std::string(EXPORT_AUDIT_MESSAGE)};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);

    nlohmann::json body;
    body["config_toml"] = std::move(exported.config_toml);
    body["exported_at_ms"] = brovand_common::clock::unix_ms(now);
    body["notes"] = export_notes();
    body["redacted"] = true;
    body["reimportable"] = true;
    body["schema_version"] = exported.schema_version ? nlohmann::json(*exported.schema_version) : nlohmann::json();
    body["secret_key_patterns"] = SECRET_KEY_PATTERNS;
    body["secret_placeholder"] = REDACTED_PLACEHOLDER;
    body["status"] = "ok";
    co_return answers::json(200, body);
}

Task<http::Response> config_backup_manifest(http::Request /*request*/, std::shared_ptr<AppState> state) {
    auto job = [root = state->root] { return config_backup_manifest_body(root); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return answers::join_failure(done.error());
    co_return http::Response::json(200, std::move(*done));
}

}  // namespace brovand_api::rest

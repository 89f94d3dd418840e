/*
 * Serves the Job Declaration status, saves its configuration and lists its routes. A status
 * request loads the saved section from the TOML file on the blocking pool, copies the published
 * supervisor and miner states, and merges the three into one document. A save normalises the body,
 * then loads the file, edits its job_declaration table and writes it back under the file lock.
 * Saving does not change the running supervisor, so the status compares saved with running
 * settings and says when a restart is needed.
 */
#include <brovand_api/routes/protocol/jd.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/v2/jd.hpp>

#include "internal.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace brovand_api::routes::jd {

namespace {

using nullable_json::optional_or_null;

using json = nlohmann::json;
using rest::TomlKind;
using rest::TomlValue;
using JdRuntimeStatus = brovand_stratum::v2::jd::JdRuntimeStatus;
using brovand_common::runtime::Task;

// Only reported to the client after a save. Reading and writing get their location from the root
// and the rest helpers, so changing this text moves no file.
constexpr std::string_view CONFIG_PATH = "/data/brovand.toml";

// A missing key or a value of another type leaves the field at its default, so one odd entry does
// not make the whole load fail.
void take_text(std::string& field, const TomlValue& table, std::string_view key) {
    const TomlValue* v = rest::table_get(table, key);
    if (v != nullptr && v->kind == TomlKind::String) field = v->text;
}

// Only a real TOML boolean is taken; the integer 1 does not count as true.
void take_bool(bool& field, const TomlValue& table, std::string_view key) {
    const TomlValue* v = rest::table_get(table, key);
    if (v != nullptr && v->kind == TomlKind::Bool) field = v->boolean;
}

template <class T>
void take_unsigned(T& field, const TomlValue& table, std::string_view key) {
    const TomlValue* v = rest::table_get(table, key);
    // Negative values are turned away before the cast below, which would make them huge.
    if (v == nullptr || v->kind != TomlKind::Integer || v->integer_is_u64 || v->integer < 0) return;
    // A value too large for the field is ignored rather than wrapped: for a 32-bit field
    // 4294967296 would otherwise become 0.
    if (static_cast<std::uint64_t>(v->integer) > std::numeric_limits<T>::max()) return;
    field = static_cast<T>(v->integer);
}

// The supervisor shows its endpoints without user information, so a saved
// URL is compared in that form: one with credentials would otherwise differ
// for ever and ask for a restart that cannot help.
bool same_endpoint(std::string_view saved, std::string_view running) {
    return brovand_stratum::redact_url(saved) == running;
}

// Compares just the enabled flag, the two endpoints and the mode with what is running. A change to
// another setting, such as the RPC URL or the refresh interval, does not raise the flag.
bool restart_required(const JobDeclarationConfig& saved, const JdRuntimeStatus& jd) {
    if (saved.enabled != jd.enabled) return true;
    if (!same_endpoint(saved.template_provider_url, jd.template_provider_url)) return true;
    if (!same_endpoint(saved.job_declarator_url, jd.job_declarator_url)) return true;
    const auto mode = normalize_jd_mode(saved.mode);
    // An unsupported mode is compared as its raw text, which matches neither name below and so
    // asks for a restart.
    const std::string& saved_mode = mode ? *mode : saved.mode;
    return saved_mode != (jd.full_template ? "full_template" : "coinbase_only");
}

// The first match wins, so the order carries meaning. Causes that make the running state beside
// the point come first: a pending restart, disabled, not configured. Then progress is tested from
// the furthest stage backwards. With the plain "connected" test placed earlier, a supervisor that
// already holds a token would be described as having only finished its handshakes.
std::string_view reason(bool restart, const JobDeclarationConfig& saved, const JdRuntimeStatus& jd,
                        const std::optional<CustomJobRecord>& bridge, bool injection_active) {
    if (restart) {
        return "Saved SV2 Job Declaration config differs from the running supervisor. Restart brovand to apply the "
               "new runtime endpoints.";
    }
    if (!saved.enabled) return "SV2 Job Declaration is disabled.";
    if (!jd.configured) {
        return "SV2 Job Declaration is enabled but missing Template Provider or Job Declarator endpoint "
               "configuration.";
    }
    if (injection_active) {
        return "SV2 custom work was accepted by the upstream pool and is active in the mining pipeline.";
    }
    if (bridge && bridge->status == "declared") {
        return "SV2 custom work was sent to the upstream pool and is waiting for SetCustomMiningJob.Success.";
    }
    if (jd.custom_job_candidate_ready) {
        return "SV2 Job Declaration supervisor has a Template Provider candidate and JDS mining-job token. The "
               "mining bridge will inject it after SV2 work-selection channel setup.";
    }
    if (jd.connected && jd.mining_job_token_available) {
        return "SV2 Job Declaration supervisor completed setup handshakes and allocated a mining-job token. Waiting "
               "for a complete Template Provider candidate.";
    }
    if (jd.connected) {
        return "SV2 Job Declaration supervisor completed Template Provider and Job Declarator setup handshakes. "
               "Custom-job injection remains gated until the full declaration pipeline is enabled.";
    }
    if (jd.template_provider_connected || jd.job_declarator_connected) {
        return "SV2 Job Declaration supervisor has a partial protocol connection. Custom jobs are not being "
               "injected.";
    }
    return "SV2 Job Declaration supervisor is active but has not completed both setup handshakes.";
}

// Builds the status from the saved settings, the supervisor's state and the pool's last custom
// job. The saved record supplies "enabled", "config" and "bitcoind_url"; the endpoint URLs and the
// mode at the top level are the running ones.
json status_document(const JobDeclarationConfig& saved, const JdRuntimeStatus& jd, const MinerState& miner) {
    const std::optional<CustomJobRecord>& bridge = miner.pool.last_custom_job;
    const bool injection_active = bridge && bridge->status == "accepted";
    const bool restart = restart_required(saved, jd);
    // Picks the pool record's value when there is a record and the member is set, else the
    // supervisor's, else null. A record without a request_id beside a supervisor value of 7 gives
    // 7.
    auto bridge_or = [&bridge](auto member, const auto& fallback) {
        if (bridge && (*bridge).*member) return json(*((*bridge).*member));
        return optional_or_null(fallback);
    };
    // "enabled" is the saved flag and "live_jdc_runtime" the running one, so they can differ
    // between a save and the restart. "status" and "runtime_state" carry the same value.
    return {
        {"bitcoind_url", brovand_stratum::redact_url(saved.bitcoind_rpc_url)},
        {"coinbase_output_count", optional_or_null(jd.coinbase_output_count)},
        {"coinbase_value_remaining_sats", optional_or_null(jd.coinbase_value_remaining_sats)},
        {"config", jd_config_view(saved)},
        {"configured", jd.configured},
        {"connected", jd.connected},
        {"current_fees_btc", nullptr},
        {"current_template_id", optional_or_null(jd.current_template_id)},
        {"current_tx_count", optional_or_null(jd.current_tx_count)},
        {"custom_job_bridge", serialize_jd_status(bridge)},
        {"custom_job_candidate_ready", jd.custom_job_candidate_ready},
        {"custom_job_injection_active", injection_active},
        {"custom_job_injection_ready", jd.custom_job_candidate_ready && miner.pool.encrypted},
        {"custom_job_last_request_id", bridge_or(&CustomJobRecord::request_id, jd.custom_job_last_request_id)},
        {"custom_job_last_template_id", bridge_or(&CustomJobRecord::template_id, jd.custom_job_last_template_id)},
        {"enabled", saved.enabled},
        {"job_declarator_connected", jd.job_declarator_connected},
        {"job_declarator_url", jd.job_declarator_url},
        {"last_connection_attempt_s", optional_or_null(jd.last_connection_attempt_s)},
        {"last_declared_job_id", bridge_or(&CustomJobRecord::job_id, jd.last_declared_job_id)},
        {"last_error", optional_or_null(jd.last_error)},
        {"last_template_age_s", optional_or_null(jd.last_template_age_s)},
        {"last_update_s", optional_or_null(jd.last_update_s)},
        {"live_jdc_runtime", jd.enabled},
        {"mining_job_token_available", jd.mining_job_token_available},
        {"mode", jd.full_template ? "full_template" : "coinbase_only"},
        {"protocol_ready", jd.protocol_ready},
        {"reason", reason(restart, saved, jd, bridge, injection_active)},
        {"restart_required", restart},
        {"runtime_state", jd.runtime_state},
        {"status", jd.runtime_state},
        {"template_prev_hash_ready", jd.template_prev_hash_ready},
        {"template_provider_connected", jd.template_provider_connected},
        {"template_provider_url", jd.template_provider_url},
        {"templates_constructed", jd.templates_constructed},
    };
}

// TOML integers are signed, so the value must not exceed INT64_MAX. A larger one would be stored
// as negative, and take_unsigned would skip it on the next load.
TomlValue toml_unsigned(std::uint64_t v) { return rest::toml_integer(static_cast<std::int64_t>(v)); }

// The saved URL when `sent` is its display form (the views show endpoints
// without their user and password), else what was sent.
const std::string& kept_url(const std::string& sent, const std::string& saved) {
    // Returns a reference to one of its arguments, so both must outlive the use of the result. A
    // URL edited in any way is stored as sent, and saved credentials do not follow it to another
    // host.
    return sent == brovand_stratum::redact_url(saved) ? saved : sent;
}

// A save the file cannot take (500), or one refused as asked (400).
struct SaveFailure {
    // Failures of the file keep 500; the refused password is the one case that sets 400.
    std::uint16_t status = 500;
    std::string message;
};

// Steps 3 to 9 of a save, under the configuration-file lock.
std::expected<void, SaveFailure> save_section(const brovand_common::fs::Root& root, const JdConfigRequest& r) {
    // Held from the load to the write. If it were taken for the write alone, two saves could start
    // from the same document and the later one would undo the earlier.
    const std::lock_guard lock(rest::config_file_lock());
    auto document = rest::load_config_document(root);
    if (!document) return std::unexpected(SaveFailure{500, std::move(document.error())});
    // The stored section goes through the same normalisation as the request, so the URL comparison
    // below is not upset by stray spaces in the file.
    const JobDeclarationConfig saved = jd_config_from_document(*document);
    // An empty password keeps the stored one only for the node it was saved
    // for: kept for another URL, the supervisor would send it there.
    if (r.bitcoind_rpc_password.empty() && !saved.bitcoind_rpc_password.empty() &&
        kept_url(r.bitcoind_rpc_url, saved.bitcoind_rpc_url) != saved.bitcoind_rpc_url) {
        // Returned before the document is changed or written, so a refused save leaves the file as
        // it was.
        return std::unexpected(SaveFailure{400, "The saved bitcoind RPC password is kept only for the saved "
                                                "bitcoind_rpc_url — enter the password to save another URL"});
    }
    TomlValue* table = rest::table_get(*document, "job_declaration");
    // A missing entry, or one that is not a table, is replaced by an empty table. The pointer
    // leads into the loaded document, so the sets below change what is written at the end.
    if (table == nullptr || !rest::is_table(*table)) {
        table = &rest::table_set(*document, "job_declaration", rest::toml_table());
    }
    // After the test above, an empty password means that the URL is the saved one or that no
    // password was stored. Taking the saved value therefore cannot pair it with another node.
    const std::string& password = !r.bitcoind_rpc_password.empty() ? r.bitcoind_rpc_password
                                                                     : saved.bitcoind_rpc_password;
    rest::table_set(*table, "enabled", rest::toml_bool(r.enabled));
    rest::table_set(*table, "mode", rest::toml_string(r.mode));
    // The client usually sends back the redacted URL it was shown; storing that as it is would
    // drop the saved credentials. The two endpoint URLs below get the same treatment.
    rest::table_set(*table, "bitcoind_rpc_url", rest::toml_string(kept_url(r.bitcoind_rpc_url, saved.bitcoind_rpc_url)));
    rest::table_set(*table, "bitcoind_rpc_user", rest::toml_string(r.bitcoind_rpc_user));
    rest::table_set(*table, "bitcoind_rpc_password", rest::toml_string(password));
    rest::table_set(*table, "bitcoind_rpc_cookie", rest::toml_string(r.bitcoind_rpc_cookie));
    rest::table_set(*table, "template_provider_url",
                    rest::toml_string(kept_url(r.template_provider_url, saved.template_provider_url)));
    rest::table_set(*table, "job_declarator_url",
                    rest::toml_string(kept_url(r.job_declarator_url, saved.job_declarator_url)));
    rest::table_set(*table, "coinbase_output_address", rest::toml_string(r.coinbase_output_address));
    rest::table_set(*table, "template_refresh_interval_s", toml_unsigned(r.template_refresh_interval_s));
    rest::table_set(*table, "fallback_to_pool_templates", rest::toml_bool(r.fallback_to_pool_templates));
    rest::table_set(*table, "declare_tx_data", rest::toml_bool(r.declare_tx_data));
    rest::table_set(*table, "coinbase_output_max_additional_size",
                    toml_unsigned(r.coinbase_output_max_additional_size));
    rest::table_set(*table, "coinbase_output_max_additional_sigops",
                    toml_unsigned(r.coinbase_output_max_additional_sigops));
    // The document is written once, after all the keys are set, so no half-updated section is
    // handed to the writer.
    if (auto written = rest::write_config_document(root, *document); !written) {
        return std::unexpected(SaveFailure{500, std::move(written.error())});
    }
    return {};
}

}  // namespace

// Starts from the defaults and overlays the keys that have a usable type, then normalises the
// result. Without a job_declaration table the defaults are returned as they are.
JobDeclarationConfig jd_config_from_document(const TomlValue& root) {
    JobDeclarationConfig c;
    const TomlValue* table = rest::table_get(root, "job_declaration");
    if (table == nullptr || !rest::is_table(*table)) return c;
    take_bool(c.enabled, *table, "enabled");
    take_text(c.mode, *table, "mode");
    take_text(c.bitcoind_rpc_url, *table, "bitcoind_rpc_url");
    take_text(c.bitcoind_rpc_user, *table, "bitcoind_rpc_user");
    take_text(c.bitcoind_rpc_password, *table, "bitcoind_rpc_password");
    take_text(c.bitcoind_rpc_cookie, *table, "bitcoind_rpc_cookie");
    take_text(c.template_provider_url, *table, "template_provider_url");
    take_text(c.job_declarator_url, *table, "job_declarator_url");
    take_text(c.coinbase_output_address, *table, "coinbase_output_address");
    take_unsigned(c.template_refresh_interval_s, *table, "template_refresh_interval_s");
    take_bool(c.fallback_to_pool_templates, *table, "fallback_to_pool_templates");
    take_bool(c.declare_tx_data, *table, "declare_tx_data");
    take_unsigned(c.coinbase_output_max_additional_size, *table, "coinbase_output_max_additional_size");
    take_unsigned(c.coinbase_output_max_additional_sigops, *table, "coinbase_output_max_additional_sigops");
    auto normalised = normalize_jd_request(std::move(c));
    // A section that fails normalisation is dropped as a whole. One with enabled = true and no
    // template_provider_url loads as the defaults, not as a partly filled record.
    return normalised ? std::move(*normalised) : JobDeclarationConfig{};
}

// A file that cannot be read or parsed gives the defaults and no error, so a status request still
// gets an answer. It reads from disk, so jd_status runs it on the blocking pool.
JobDeclarationConfig load_daemon_config(const brovand_common::fs::Root& root) {
    auto text = brovand_common::fs::read_to_string(root, rest::config_read_path(root));
    if (!text) return {};
    auto document = rest::parse_config_text(*text);
    if (!document) return {};
    return jd_config_from_document(*document);
}

// Copying the struct alone would share the candidate through its pointer. Here the copy gets a
// candidate of its own; a null one stays null.
JdRuntimeStatus clone_mining_state(const JdRuntimeStatus& status) {
    JdRuntimeStatus copy = status;
    if (status.candidate) {
        copy.candidate = std::make_shared<const brovand_stratum::v2::jd::CustomJobCandidate>(*status.candidate);
    }
    return copy;
}

// No record gives JSON null instead of an object. Inside a record the unset members are null too,
// so its keys are the same each time.
json serialize_jd_status(const std::optional<CustomJobRecord>& b) {
    if (!b) return nullptr;
    return {
        {"channel_id", optional_or_null(b->channel_id)},   {"job_id", optional_or_null(b->job_id)},
        {"last_error", optional_or_null(b->last_error)},   {"request_id", optional_or_null(b->request_id)},
        {"status", b->status},                {"template_id", optional_or_null(b->template_id)},
        {"updated_at_s", optional_or_null(b->updated_at_s)},
    };
}

Task<http::Response> jd_status(http::Request, std::shared_ptr<AppState> state) {
    // The root is captured by value, so the job on the pool thread does not reach into this
    // coroutine's frame.
    auto loaded_job = [root = state->root] { return load_daemon_config(root); };
    auto loaded = co_await brovand_common::runtime::run_blocking(std::move(loaded_job));
    // If the job breaks off, the status is built from the default settings rather than failing the
    // request.
    const JobDeclarationConfig saved = loaded ? std::move(*loaded) : JobDeclarationConfig{};
    JdRuntimeStatus jd;
    // There may be no supervisor receiver; the default-constructed status then stands for it. Both
    // states are copied here, so the document is built from one fixed picture of each.
    if (state->jd_status_rx) jd = clone_mining_state(*state->jd_status_rx->borrow());
    const MinerState miner = *state->runtime_rx.borrow();
    co_return http::Response::json(200, brovand_common::json::to_string(status_document(saved, jd, miner)));
}

// Answers 400 for settings that cannot be normalised, before the file is touched. A body that
// cannot be read returns the reader's own refusal.
Task<http::Response> update_jd_config(http::Request request, std::shared_ptr<AppState> state) {
    auto body = read_jd_request(request);
    if (!body) co_return std::move(body.error());
    auto normalised = normalize_jd_request(std::move(*body));
    if (!normalised) co_return jd_error(400, normalised.error());
    // The job gets a copy of the record, because the answer below still shows it after the save.
    auto saved_job = [root = state->root, r = *normalised] { return save_section(root, r); };
    auto saved = co_await brovand_common::runtime::run_blocking(std::move(saved_job));
    // The outer result says whether the job ran to its end, the inner one whether the save was
    // accepted. The outer must be tested first, since the inner exists only when the job returned.
    if (!saved) co_return jd_error(500, "Failed to write config: " + saved.error().panic_message());
    if (!*saved) co_return jd_error(saved->error().status, saved->error().message);
    // restart_required is fixed to true here, even when the save changed nothing; the status route
    // works it out by comparison.
    const json answer = {
        {"config", jd_config_view(*normalised)},
        {"config_path", CONFIG_PATH},
        {"message", "Job Declaration configuration saved; restart brovand to apply the live supervisor endpoints"},
        {"restart_required", true},
        {"status", "ok"},
    };
    co_return http::Response::json(200, brovand_common::json::to_string(answer));
}

// Builds a new list on each call, so the caller is free to move the bindings out of it.
http::RouteList jd_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/jd/status", .handler = jd_status},
        http::Binding{.method = Method::Post, .path = "/api/jd/config", .handler = update_jd_config},
        http::Binding{.method = Method::Post, .path = "/api/jd/test-connection", .handler = test_connection},
    };
}

}  // namespace brovand_api::routes::jd

// The shared configuration patch: the body's records, the port replacement
// of the stored pool URL, and the load-apply-check-save sequence.
#include <brovand_api/routes/config/shared_config.hpp>

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
using decode::Need;
using decode::UnknownKeys;

const decode::RecordSpec<SharedNetworkPatch>& decode_spec(std::type_identity<SharedNetworkPatch>) {
    static const decode::RecordSpec<SharedNetworkPatch> spec = decode::record<SharedNetworkPatch>(
        "SharedNetworkPatch", UnknownKeys::Skip,
        {decode::field<&SharedNetworkPatch::hostname>("hostname"), decode::field<&SharedNetworkPatch::ssid>("ssid"),
         decode::field<&SharedNetworkPatch::wifi_password>("wifiPassword", Need::Default, {"wifi_password"})});
    return spec;
}

const decode::RecordSpec<SharedPoolPatch>& decode_spec(std::type_identity<SharedPoolPatch>) {
    static const decode::RecordSpec<SharedPoolPatch> spec = decode::record<SharedPoolPatch>(
        "SharedPoolPatch", UnknownKeys::Skip,
        {decode::field<&SharedPoolPatch::url>("url"), decode::field<&SharedPoolPatch::port>("port"),
         decode::field<&SharedPoolPatch::worker>("worker"), decode::field<&SharedPoolPatch::password>("password"),
         decode::field<&SharedPoolPatch::protocol>("protocol"), decode::field<&SharedPoolPatch::enabled>("enabled")});
    return spec;
}

const decode::RecordSpec<SharedMiningPatch>& decode_spec(std::type_identity<SharedMiningPatch>) {
    static const decode::RecordSpec<SharedMiningPatch> spec = decode::record<SharedMiningPatch>(
        "SharedMiningPatch", UnknownKeys::Skip,
        {decode::field<&SharedMiningPatch::enabled>("enabled"),
         decode::field<&SharedMiningPatch::frequency_mhz>("frequencyMhz", Need::Default, {"frequency_mhz"}),
         decode::field<&SharedMiningPatch::voltage_mv>("voltageMv", Need::Default, {"voltage_mv"}),
         decode::field<&SharedMiningPatch::overclock_enabled>("overclockEnabled", Need::Default,
                                                              {"overclock_enabled"})});
    return spec;
}

const decode::RecordSpec<SharedThermalPatch>& decode_spec(std::type_identity<SharedThermalPatch>) {
    static const decode::RecordSpec<SharedThermalPatch> spec = decode::record<SharedThermalPatch>(
        "SharedThermalPatch", UnknownKeys::Skip,
        {decode::field<&SharedThermalPatch::target_temp_c>("targetTempC", Need::Default, {"target_temp_c"}),
         decode::field<&SharedThermalPatch::manual_fan_speed_pct>("manualFanSpeedPct", Need::Default,
                                                                 {"manual_fan_speed_pct"})});
    return spec;
}

const decode::RecordSpec<SharedAuthPatch>& decode_spec(std::type_identity<SharedAuthPatch>) {
    static const decode::RecordSpec<SharedAuthPatch> spec = decode::record<SharedAuthPatch>(
        "SharedAuthPatch", UnknownKeys::Skip,
        {decode::field<&SharedAuthPatch::metrics_require_auth>("metricsRequireAuth", Need::Default,
                                                               {"metrics_require_auth"}),
         decode::field<&SharedAuthPatch::allow_unsigned_ota>("allowUnsignedOta", Need::Default,
                                                             {"allow_unsigned_ota"})});
    return spec;
}

const decode::RecordSpec<SharedConfigPatch>& decode_spec(std::type_identity<SharedConfigPatch>) {
    static const decode::RecordSpec<SharedConfigPatch> spec = decode::record<SharedConfigPatch>(
        "SharedConfigPatch", UnknownKeys::Skip,
        {decode::field<&SharedConfigPatch::network>("network"),
         decode::field<&SharedConfigPatch::primary_pool>("primaryPool", Need::Default, {"primary_pool"}),
         decode::field<&SharedConfigPatch::fallback_pool>("fallbackPool", Need::Default, {"fallback_pool"}),
         decode::field<&SharedConfigPatch::mining>("mining"), decode::field<&SharedConfigPatch::thermal>("thermal"),
         decode::field<&SharedConfigPatch::auth>("auth")});
    return spec;
}

std::string replace_pool_url_port(std::string_view url, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        // Not a URL with an authority: the text after its last colon is the port.
        const std::size_t colon = url.rfind(':');
        if (colon == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, colon)) + ":" + port_text;
    }
    // Only the authority (up to the first "/") holds a port, and only its
    // host part (after the last "@"); a bracketed IPv6 host's own colons are
    // no port separator.
    const std::size_t authority_begin = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find('/', authority_begin), url.size());
    const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
    const std::size_t at = authority.rfind('@');
    const std::size_t host_begin = authority_begin + (at == std::string_view::npos ? 0 : at + 1);
    const std::string_view host = url.substr(host_begin, authority_end - host_begin);
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::size_t host_end = has_port ? host_begin + colon : authority_end;
    return std::string(url.substr(0, host_end)) + ":" + port_text + std::string(url.substr(authority_end));
}

namespace {

// The part's top-level table, added when missing; null when the key holds
// another kind of value (the part is then skipped).
TomlValue* part_table(TomlValue& document, std::string_view section) {
    TomlValue& table = table_entry_or_table(document, section);
    return is_table(table) ? &table : nullptr;
}

std::expected<void, std::string> apply_pool(TomlValue& document, const SharedPoolPatch& pool_patch) {
    TomlValue* pool = part_table(document, "pool");
    if (pool == nullptr) return {};
    if (pool_patch.url) {
        const auto valid =
            brovand_stratum::router::validate_pool_url(*pool_patch.url, brovand_stratum::router::PoolUrlFamily::V1);
        if (!valid) return std::unexpected(valid.error().message());
        table_set(*pool, "url", toml_string(*pool_patch.url));
    }
    if (pool_patch.port) {
        TomlValue* url = table_get(*pool, "url");
        if (url != nullptr && is_string(*url) && url->text.find(':') != std::string::npos) {
            url->text = replace_pool_url_port(url->text, *pool_patch.port);
        }
    }
    if (pool_patch.worker) {
        // The shared view shows the worker shortened; that form sent back
        // unchanged keeps the stored worker.
        const TomlValue* stored = table_get(*pool, "worker");
        const bool masked_echo =
            stored != nullptr && is_string(*stored) && shortened_worker_echo(stored->text, *pool_patch.worker);
        if (!masked_echo) table_set(*pool, "worker", toml_string(*pool_patch.worker));
    }
    if (pool_patch.password) table_set(*pool, "password", toml_string(*pool_patch.password));
    if (pool_patch.protocol) table_set(*pool, "protocol", toml_string(*pool_patch.protocol));
    return {};
}

}  // namespace

std::expected<void, std::string> apply_shared_config_patch(TomlValue& document, const SharedConfigPatch& patch) {
    if (const auto& network = patch.network) {
        if (network->ssid || network->wifi_password) {
            return std::unexpected(std::string("network.ssid and network.wifiPassword are not supported on BROVA_OS"));
        }
        TomlValue* general = part_table(document, "general");
        if (general != nullptr && network->hostname) table_set(*general, "hostname", toml_string(*network->hostname));
    }
    if (patch.primary_pool) {
        if (auto applied = apply_pool(document, *patch.primary_pool); !applied) return applied;
    }
    if (patch.fallback_pool) return std::unexpected(std::string("fallbackPool is not supported on BROVA_OS yet"));
    if (const auto& mining_patch = patch.mining) {
        if (TomlValue* mining = part_table(document, "mining")) {
            if (mining_patch->enabled) table_set(*mining, "enabled", toml_bool(*mining_patch->enabled));
            if (mining_patch->frequency_mhz) {
                // Nearest whole MHz, halves away from zero.
                const float mhz = std::round(*mining_patch->frequency_mhz);
                table_set(*mining, "frequency_mhz",
                          toml_integer(brovand_common::num::saturating_cast<std::int64_t>(mhz)));
            }
            if (mining_patch->voltage_mv) table_set(*mining, "voltage_mv", toml_integer(*mining_patch->voltage_mv));
        }
    }
    if (const auto& thermal_patch = patch.thermal) {
        if (thermal_patch->manual_fan_speed_pct) {
            return std::unexpected(std::string("thermal.manualFanSpeedPct is not supported on BROVA_OS"));
        }
        TomlValue* thermal = part_table(document, "thermal");
        if (thermal != nullptr && thermal_patch->target_temp_c) {
            table_set(*thermal, "target_temp_c", toml_integer(*thermal_patch->target_temp_c));
        }
    }
    if (const auto& auth_patch = patch.auth) {
        TomlValue* api = part_table(document, "api");
        if (api != nullptr && auth_patch->metrics_require_auth) {
            table_set(*api, "metrics_require_auth", toml_bool(*auth_patch->metrics_require_auth));
        }
    }
    return {};
}

http::Response patch_shared_config(const AppState& state, const SharedConfigPatch& patch) {
    if (auto refused = require_capability(state, Capability::ConfigRw, "/api/v1/config")) return std::move(*refused);
    auto bad_request = [](std::string message) {
        return config_save_error_response(RestError{RestError::BadRequest{std::move(message)}});
    };
    TomlValue written;
    {
        const std::lock_guard lock(config_file_lock());
        auto document = load_config_document(state.root);
        if (!document) return bad_request(std::move(document.error()));
        const TomlValue before = *document;
        if (auto applied = apply_shared_config_patch(*document, patch); !applied) {
            return bad_request(std::move(applied.error()));
        }
        if (auto refused = protection_change_refusal(before, *document)) return bad_request(std::move(*refused));
        if (auto fault = new_fault_refusal(before, *document)) return bad_request(std::move(*fault));
        if (auto message = check_mining_value_ranges(*document)) return bad_request(std::move(*message));
        if (auto message = validate_config(*document)) return bad_request(std::move(*message));
        if (auto saved = save_config_checked(state.root, *document); !saved) {
            return config_save_error_response(saved.error());
        }
        written = std::move(*document);
    }
    // The lock is released: the view copies the runtime state and the
    // identity under their own locks, one after the other.
    const MinerState runtime = *state.runtime_rx.borrow();
    const auto info = current_hardware_info(state);
    nlohmann::json answer;
    answer["config"] = shared_config_view_value(build_shared_config_view(state, written, runtime, info));
    answer["config_path"] = PRIMARY_CONFIG_PATH;
    answer["status"] = "ok";
    return http::Response::json(200, brovand_common::json::to_string(answer));
}

}  // namespace brovand_api::rest

// The shared configuration view: the settings fleet tools share across
// firmwares, gathered from the configuration document, the runtime state,
// the resolved identity and the running server's settings.
#include <brovand_api/routes/config/shared_config.hpp>

#include <brovand_api/auth/store.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/routes/pools/configured_pools.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/pools/pool_url.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace brovand_api::rest {

namespace {

const TomlValue* document_value(const TomlValue& document, std::string_view section, std::string_view key) {
    const TomlValue* table = table_get(document, section);
    return table != nullptr && is_table(*table) ? table_get(*table, key) : nullptr;
}

// An integer of the document that fits T; anything else is none.
template <class T>
std::optional<T> fitting_integer(const TomlValue* value) {
    if (value == nullptr || !is_integer(*value)) return std::nullopt;
    if (value->integer < 0 || value->integer > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value->integer);
}

std::string device_model(const brovand_api_types::hardware_info::HardwareInfo& info) {
    if (const auto* spec = cgminer_luxos::chip_profile_for(info.chip_type)) return std::string(spec->model);
    return "Antminer";
}

template <class Json>
void optional_into(Json& object, std::string_view key, const auto& value) {
    if (value) {
        object[std::string(key)] = *value;
    } else {
        object[std::string(key)] = nullptr;
    }
}

void write_pool(brovand_common::json::Writer& w, const SharedPoolView& pool) {
    w.begin_object();
    w.member("url", pool.url);
    w.member("port", pool.port);
    w.member("worker", pool.worker);
    w.member("passwordSet", pool.password_set);
    w.member("protocol", pool.protocol);
    w.member("enabled", pool.enabled);
    w.end_object();
}

nlohmann::json pool_value(const SharedPoolView& pool) {
    nlohmann::json v;
    v["url"] = pool.url;
    optional_into(v, "port", pool.port);
    v["worker"] = pool.worker;
    v["passwordSet"] = pool.password_set;
    optional_into(v, "protocol", pool.protocol);
    v["enabled"] = pool.enabled;
    return v;
}

}  // namespace

SharedConfigView build_shared_config_view(const AppState& state, const TomlValue& document, const MinerState& runtime,
                                          const brovand_api_types::hardware_info::HardwareInfo& info) {
    SharedConfigView view;
    const TomlValue* hostname = document_value(document, "general", "hostname");
    view.device_model = device_model(info);
    view.board_target = platform_family_id(info.control_board);
    view.board_version = board_key(info.control_board);
    view.network.hostname = hostname != nullptr && is_string(*hostname) && !hostname->text.empty()
                                ? hostname->text
                                : read_hostname(state.root);
    if (state.runner) view.network.ipv4 = read_eth0_ipv4(*state.runner);

    const std::vector<ConfiguredPoolEntry> pools = read_configured_pool_entries(state.root);
    const ConfiguredPoolEntry* first = pools.empty() ? nullptr : &pools.front();
    view.primary_pool.url = brovand_stratum::redact_url(first != nullptr ? first->url : runtime.pool.url);
    if (const auto split = parse_pool_url(view.primary_pool.url)) view.primary_pool.port = split->port;
    const TomlValue* password = document_value(document, "pool", "password");
    view.primary_pool.password_set =
        password != nullptr && is_string(*password) && !brovand_common::text::trim(password->text).empty();
    // The payout worker is shown shortened, as the pool routes show it.
    if (first != nullptr) view.primary_pool.worker = brovand_common::wallet_mask::mask_middle(first->worker);
    view.primary_pool.protocol = first != nullptr && first->protocol ? *first->protocol : runtime.pool.protocol;

    const TomlValue* enabled = document_value(document, "mining", "enabled");
    view.mining.enabled = enabled != nullptr && enabled->kind == TomlKind::Bool
                              ? enabled->boolean
                              : runtime.hashrate_ghs > 0.0 || pool_status_is_hashing(runtime.pool.status);
    if (const TomlValue* mhz = document_value(document, "mining", "frequency_mhz")) {
        if (is_integer(*mhz)) view.mining.frequency_mhz = static_cast<float>(mhz->integer);
        if (mhz->kind == TomlKind::Float) view.mining.frequency_mhz = static_cast<float>(mhz->number);
    }
    view.mining.voltage_mv = fitting_integer<std::uint16_t>(document_value(document, "mining", "voltage_mv"));
    view.thermal.target_temp_c = fitting_integer<std::uint8_t>(document_value(document, "thermal", "target_temp_c"));

    view.auth.password_set = state.auth && auth::auth_configured(*state.auth);
    view.auth.metrics_require_auth = state.settings.metrics_require_auth;
    return view;
}

std::string shared_config_view_json(const SharedConfigView& view) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("schema", view.schema);
    w.member("family", view.family);
    w.member("deviceModel", view.device_model);
    w.member("boardTarget", view.board_target);
    w.member("boardVersion", view.board_version);
    w.key("network").begin_object();
    w.member("hostname", view.network.hostname);
    w.member("ipv4", view.network.ipv4);
    w.member("ssid", view.network.ssid);
    w.end_object();
    w.key("primaryPool");
    write_pool(w, view.primary_pool);
    w.key("fallbackPool");
    if (view.fallback_pool) {
        write_pool(w, *view.fallback_pool);
    } else {
        w.null();
    }
    w.key("mining").begin_object();
    w.member("enabled", view.mining.enabled);
    w.member("frequencyMhz", view.mining.frequency_mhz);
    w.member("voltageMv", view.mining.voltage_mv);
    w.member("overclockEnabled", view.mining.overclock_enabled);
    w.end_object();
    w.key("thermal").begin_object();
    w.member("targetTempC", view.thermal.target_temp_c);
    w.member("manualFanSpeedPct", view.thermal.manual_fan_speed_pct);
    w.end_object();
    w.key("auth").begin_object();
    w.member("passwordSet", view.auth.password_set);
    w.member("metricsRequireAuth", view.auth.metrics_require_auth);
    w.member("allowUnsignedOta", view.auth.allow_unsigned_ota);
    w.member("sessionAuth", view.auth.session_auth);
    w.end_object();
    w.end_object();
    return out;
}

nlohmann::json shared_config_view_value(const SharedConfigView& view) {
    nlohmann::json v;
    v["schema"] = view.schema;
    v["family"] = view.family;
    v["deviceModel"] = view.device_model;
    v["boardTarget"] = view.board_target;
    optional_into(v, "boardVersion", view.board_version);
    v["network"]["hostname"] = view.network.hostname;
    optional_into(v["network"], "ipv4", view.network.ipv4);
    optional_into(v["network"], "ssid", view.network.ssid);
    v["primaryPool"] = pool_value(view.primary_pool);
    v["fallbackPool"] = view.fallback_pool ? pool_value(*view.fallback_pool) : nlohmann::json();
    v["mining"]["enabled"] = view.mining.enabled;
    // A generic value carries the f32 widened, as every such answer does.
    if (view.mining.frequency_mhz) {
        v["mining"]["frequencyMhz"] = static_cast<double>(*view.mining.frequency_mhz);
    } else {
        v["mining"]["frequencyMhz"] = nullptr;
    }
    optional_into(v["mining"], "voltageMv", view.mining.voltage_mv);
    optional_into(v["mining"], "overclockEnabled", view.mining.overclock_enabled);
    optional_into(v["thermal"], "targetTempC", view.thermal.target_temp_c);
    optional_into(v["thermal"], "manualFanSpeedPct", view.thermal.manual_fan_speed_pct);
    v["auth"]["passwordSet"] = view.auth.password_set;
    v["auth"]["metricsRequireAuth"] = view.auth.metrics_require_auth;
    v["auth"]["allowUnsignedOta"] = view.auth.allow_unsigned_ota;
    v["auth"]["sessionAuth"] = view.auth.session_auth;
    return v;
}

}  // namespace brovand_api::rest

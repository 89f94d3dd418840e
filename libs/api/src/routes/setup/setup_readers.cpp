#include <brovand_api/routes/setup/setup_readers.hpp>

#include <brovand_api/config/config_document.hpp>

#include <limits>

namespace brovand_api::rest {
namespace {

TomlValue load_or_empty(const brovand_common::fs::Root& root) {
    std::expected<TomlValue, std::string> doc = load_config_document(root);
    return doc ? std::move(*doc) : toml_table();
}

const TomlValue* table_at(const TomlValue& parent, std::string_view key) {
    const TomlValue* v = table_get(parent, key);
    return v && is_table(*v) ? v : nullptr;
}

const TomlValue* first_of_kind(const TomlValue& table, std::string_view key, std::string_view alias, TomlKind kind) {
    for (std::string_view k : {key, alias}) {
        if (k.empty()) continue;
        const TomlValue* v = table_get(table, k);
        if (v && v->kind == kind && !(kind == TomlKind::Integer && v->integer_is_u64)) return v;
    }
    return nullptr;
}

void read_bool(const TomlValue& t, std::string_view key, std::string_view alias, bool& out) {
    if (const TomlValue* v = first_of_kind(t, key, alias, TomlKind::Bool)) out = v->boolean;
}

void read_text(const TomlValue& t, std::string_view key, std::string_view alias, std::string& out) {
    if (const TomlValue* v = first_of_kind(t, key, alias, TomlKind::String)) out = v->text;
}

// The first key holding an integer decides; out of range keeps the default.
template <class U>
void read_unsigned(const TomlValue& t, std::string_view key, std::string_view alias, U& out) {
    const TomlValue* v = first_of_kind(t, key, alias, TomlKind::Integer);
    if (!v || v->integer < 0) return;
    if (static_cast<std::uint64_t>(v->integer) > std::numeric_limits<U>::max()) return;
    out = static_cast<U>(v->integer);
}

}  // namespace

SolarConfig read_solar_config(const brovand_common::fs::Root& root) {
    SolarConfig c;
    const TomlValue doc = load_or_empty(root);
    const TomlValue* power = table_at(doc, "power");
    const TomlValue* solar = power ? table_at(*power, "solar") : nullptr;
    if (!solar) return c;
    const TomlValue& s = *solar;
    read_bool(s, "enabled", "", c.enabled);
    read_text(s, "inverter_brand", "inverterBrand", c.inverter_brand);
    read_text(s, "api_endpoint", "apiEndpoint", c.api_endpoint);
    read_text(s, "api_key", "apiKey", c.api_key);
    read_bool(s, "solar_only_mode", "solarOnlyMode", c.solar_only_mode);
    read_unsigned(s, "base_load_watts", "baseLoadWatts", c.base_load_watts);
    read_unsigned(s, "battery_threshold_pct", "batteryThresholdPct", c.battery_threshold_pct);
    read_unsigned(s, "battery_wake_hysteresis_pct", "batteryWakeHysteresisPct", c.battery_wake_hysteresis_pct);
    read_unsigned(s, "provider_max_sample_age_ms", "providerMaxSampleAgeMs", c.provider_max_sample_age_ms);
    read_unsigned(s, "provider_failure_hysteresis_samples", "providerFailureHysteresisSamples",
                  c.provider_failure_hysteresis_samples);
    read_unsigned(s, "hybrid_import_deadband_watts", "hybridImportDeadbandWatts", c.hybrid_import_deadband_watts);
    read_unsigned(s, "manual_production_watts", "manualProductionWatts", c.manual_production_watts);
    read_unsigned(s, "manual_site_load_watts", "manualSiteLoadWatts", c.manual_site_load_watts);
    // The snake_case key decides alone when present, whatever it holds.
    const TomlValue* soc = table_get(s, "manual_battery_soc_pct");
    if (!soc) soc = table_get(s, "manualBatterySocPct");
    if (soc && soc->kind == TomlKind::Float) c.manual_battery_soc_pct = static_cast<float>(soc->number);
    if (soc && is_integer(*soc)) c.manual_battery_soc_pct = static_cast<float>(soc->integer);
    return c;
}

SetupConfigSummary read_setup_config_summary(const brovand_common::fs::Root& root, const auth::OnboardingState& state) {
    SetupConfigSummary s;
    const TomlValue doc = load_or_empty(root);
    const ElectricityRateSettings rate = read_electricity_rate(doc);
    s.electricity_rate = rate.electricity_rate;
    s.currency = rate.currency;
    s.electricity_rate_calibrated = rate.electricity_rate_calibrated;
    auto text_of = [&doc](std::string_view table, std::string_view key) {
        const TomlValue* t = table_at(doc, table);
        const TomlValue* v = t ? table_get(*t, key) : nullptr;
        return v && is_string(*v) ? v->text : std::string();
    };
    s.hostname = text_of("general", "hostname");
    s.mode = text_of("mode", "active");
    s.pool_url = text_of("pool", "url");
    s.pool_worker = text_of("pool", "worker");
    const std::string profile = text_of("power", "source_profile");
    s.power_source = profile.empty() ? state.power_source : profile;
    auto u16_of = [&doc](std::string_view key) -> std::optional<std::uint16_t> {
        const TomlValue* t = table_at(doc, "power");
        const TomlValue* v = t ? table_get(*t, key) : nullptr;
        if (!v || !is_integer(*v) || v->integer < 0 || v->integer > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(v->integer);
    };
    s.circuit_voltage_v = u16_of("circuit_voltage_v");
    s.circuit_amperage_a = u16_of("circuit_amperage_a");
    return s;
}

std::string effective_power_source(const brovand_common::fs::Root& root, const auth::OnboardingState& state) {
    return read_setup_config_summary(root, state).power_source;
}

}  // namespace brovand_api::rest

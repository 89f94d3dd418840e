#include <brovand_api/routes/autotuner/tuner_target.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

namespace brovand_api::rest {

namespace {

namespace tm = brovand_autotuner::config::tuner_mode;

constexpr double BTU_PER_WATT = 3.412;

// Heat output as the electrical watts that produce it, at least 1 W.
std::uint32_t heater_watts(std::uint32_t btu_h) {
    const double watts = std::round(static_cast<double>(btu_h) / BTU_PER_WATT);
    return std::max<std::uint32_t>(1, brovand_common::num::saturating_cast<std::uint32_t>(watts));
}

TomlValue mode_table(std::string tag) {
    TomlValue t = toml_table();
    table_set(t, "mode", toml_string(std::move(tag)));
    return t;
}

ConfigEntries entries_for(const brovand_autotuner::config::TunerMode& mode) {
    ConfigEntries e;
    auto add = [&e](std::string key, TomlValue value) { e.emplace_back(std::move(key), std::move(value)); };
    if (std::holds_alternative<tm::Performance>(mode)) {
        add("target_mode", toml_string("hashrate"));
        add("tuner_mode", mode_table("performance"));
    } else if (const auto* p = std::get_if<tm::PowerTarget>(&mode)) {
        TomlValue t = mode_table("power_target");
        table_set(t, "watts", toml_integer(p->watts));
        add("target_mode", toml_string("power"));
        add("tuner_mode", std::move(t));
        add("target_watts", toml_integer(p->watts));
        add("target_hashrate_ths", toml_float(0.0));
    } else if (const auto* h = std::get_if<tm::HashrateTarget>(&mode)) {
        TomlValue t = mode_table("hashrate_target");
        table_set(t, "ths", toml_float(h->ths));
        add("target_mode", toml_string("hashrate_target"));
        add("tuner_mode", std::move(t));
        add("target_hashrate_ths", toml_float(h->ths));
        add("target_watts", toml_integer(0));
    } else if (const auto* m = std::get_if<tm::Manual>(&mode)) {
        TomlValue t = mode_table("manual");
        table_set(t, "freq_mhz", toml_integer(m->freq_mhz));
        table_set(t, "voltage_mv", toml_integer(m->voltage_mv));
        add("target_mode", toml_string("hashrate"));
        add("tuner_mode", std::move(t));
    } else if (std::holds_alternative<tm::Efficiency>(mode)) {
        add("target_mode", toml_string("efficiency"));
        add("tuner_mode", mode_table("efficiency"));
    } else if (const auto* heat = std::get_if<tm::Heater>(&mode)) {
        TomlValue t = mode_table("heater");
        table_set(t, "btu_h", toml_integer(heat->btu_h));
        add("target_mode", toml_string("power"));
        add("tuner_mode", std::move(t));
        add("target_watts", toml_integer(heater_watts(heat->btu_h)));
        add("target_hashrate_ths", toml_float(0.0));
    }
    return e;
}

}  // namespace

std::expected<void, std::string> persist_tuner_target(const brovand_common::fs::Root& root,
                                                      const brovand_autotuner::config::TunerMode& mode) {
    // A mode the loader would refuse must never reach the file: the next
    // start would come up without mining.
    if (auto valid = brovand_autotuner::config::validate_tuner_mode(mode); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return save_config_document(root, "autotuner", entries_for(mode));
}

}  // namespace brovand_api::rest

#pragma once
// The off-grid settings as the routes exchange them: the request record with
// its bus-voltage sensor, read from a body or from [power] / [power.offgrid]
// of the configuration file, the battery presets, the readiness verdict, and
// the routes that show, save and try them.

#include <brovand_api/http/types.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/adc_config.hpp>
#include <brovand_thermal/offgrid.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest {

struct OffGridConfigPayload {
    std::string source_profile = "direct_dc";
    bool enabled = false;
    std::string battery_preset = "lifepo4_48v";
    std::optional<brovand_hal::adc::AdcBackendConfig> adc;
    std::uint16_t freq_step_mhz = 25;
    std::uint16_t min_frequency_mhz = 200;
    std::uint64_t loop_interval_ms = 2000;
    std::optional<float> custom_critical_v;
    std::optional<float> custom_low_v;
    std::optional<float> custom_high_v;
    std::optional<float> custom_full_v;
    std::optional<float> custom_recovery_v;

    friend bool operator==(const OffGridConfigPayload&, const OffGridConfigPayload&) = default;
};

[[nodiscard]] const brovand_common::decode::RecordSpec<OffGridConfigPayload>& decode_spec(
    std::type_identity<OffGridConfigPayload>);

// The record from the configuration file; every missing or unusable value at
// its default (an empty source_profile reads "direct_dc").
[[nodiscard]] OffGridConfigPayload read_offgrid_config(const brovand_common::fs::Root& root);

// The battery thresholds the running controller uses for a preset name: an
// unknown name takes the generic "custom" row.
[[nodiscard]] brovand_thermal::BatteryThresholds offgrid_preset_thresholds(std::string_view battery_preset);

// The first refusal of a save, or nothing.
[[nodiscard]] std::optional<std::string> validate_offgrid_payload(const OffGridConfigPayload& payload);

// The answer object of both config routes: the record, its readiness and
// restart_required (keys sorted).
[[nodiscard]] nlohmann::json offgrid_config_json(const OffGridConfigPayload& payload);

// A JSON value as TOML: null members of objects left out, an unsigned
// integer past the signed 64-bit range refused.
[[nodiscard]] std::expected<TomlValue, std::string> offgrid_toml_value(const nlohmann::json& value);

// GET/POST /api/offgrid/config, POST /api/offgrid/test, GET
// /api/offgrid/presets and /api/offgrid/status.
[[nodiscard]] http::RouteList offgrid_routes();

}  // namespace brovand_api::rest

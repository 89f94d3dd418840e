#pragma once
// What the setup wizard reads back from the configuration file: the solar
// settings, the summary of the current configuration and the power source
// it works with. Each call loads the file afresh; none fails (a missing or
// unreadable value takes its default).

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand_api::rest {

struct SolarConfig {
    bool enabled = false;
    std::string inverter_brand = "manual";
    std::string api_endpoint;
    std::string api_key;
    bool solar_only_mode = false;
    std::uint32_t base_load_watts = 500;
    std::uint8_t battery_threshold_pct = 20;
    std::uint8_t battery_wake_hysteresis_pct = 3;
    std::uint64_t provider_max_sample_age_ms = 60000;
    std::uint8_t provider_failure_hysteresis_samples = 1;
    std::uint32_t hybrid_import_deadband_watts = 75;
    std::uint32_t manual_production_watts = 0;
    std::uint32_t manual_site_load_watts = 0;
    std::optional<float> manual_battery_soc_pct;
    friend bool operator==(const SolarConfig&, const SolarConfig&) = default;
};

struct SetupConfigSummary {
    std::string hostname;
    std::string mode;
    std::string power_source;
    std::optional<std::uint16_t> circuit_voltage_v;
    std::optional<std::uint16_t> circuit_amperage_a;
    std::string pool_url;
    std::string pool_worker;
    double electricity_rate = 0.12;
    std::string currency = "USD";
    bool electricity_rate_calibrated = false;
    friend bool operator==(const SetupConfigSummary&, const SetupConfigSummary&) = default;
};

// [power.solar], snake_case keys first, then their camelCase aliases.
[[nodiscard]] SolarConfig read_solar_config(const brovand_common::fs::Root& root);
[[nodiscard]] SetupConfigSummary read_setup_config_summary(const brovand_common::fs::Root& root,
                                                           const auth::OnboardingState& state);
// power.source_profile when it is a non-empty text, else the record's.
[[nodiscard]] std::string effective_power_source(const brovand_common::fs::Root& root,
                                                 const auth::OnboardingState& state);

}  // namespace brovand_api::rest

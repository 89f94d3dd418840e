#pragma once
// power.solar: mining that follows a solar installation's production as a
// data provider reports it. Its keys are camelCase, unlike every other table.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand::config {

// power.solar
struct SolarConfig {
    bool enabled = false;
    // Provider name; any text while reading, checked by validation.
    std::string inverterBrand = "manual";
    std::string apiEndpoint;
    brovand_common::SecretString apiKey;
    // false: hybrid operation, exchanging power with the grid.
    bool solarOnlyMode = false;
    std::uint32_t baseLoadWatts = 500;
    std::uint8_t batteryThresholdPct = 20;
    std::uint8_t batteryWakeHysteresisPct = 3;
    std::uint64_t providerMaxSampleAgeMs = 60000;
    std::uint8_t providerFailureHysteresisSamples = 1;
    std::uint32_t hybridImportDeadbandWatts = 75;
    std::uint32_t manualProductionWatts = 0;
    std::uint32_t manualSiteLoadWatts = 0;
    // None: the manual provider reports no battery.
    std::optional<float> manualBatterySocPct;

    friend bool operator==(const SolarConfig&, const SolarConfig&) = default;
};

[[nodiscard]] const brovand_common::decode::RecordSpec<SolarConfig>& decode_spec(std::type_identity<SolarConfig>);

// Debug form; the API key prints as "***".
std::ostream& operator<<(std::ostream& os, const SolarConfig& c);

}  // namespace brovand::config

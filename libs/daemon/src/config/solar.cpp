#include <brovand/config/solar.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

// Only the camelCase names are declared: a snake_case spelling is refused
// like any other unknown key rather than silently ignored.
const decode::RecordSpec<SolarConfig>& decode_spec(std::type_identity<SolarConfig>) {
    using R = SolarConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "SolarConfig", UnknownKeys::Refuse,
        {
            field<&R::enabled>("enabled"),
            field<&R::inverterBrand>("inverterBrand"),
            field<&R::apiEndpoint>("apiEndpoint"),
            field<&R::apiKey>("apiKey"),
            field<&R::solarOnlyMode>("solarOnlyMode"),
            field<&R::baseLoadWatts>("baseLoadWatts"),
            field<&R::batteryThresholdPct>("batteryThresholdPct"),
            field<&R::batteryWakeHysteresisPct>("batteryWakeHysteresisPct"),
            field<&R::providerMaxSampleAgeMs>("providerMaxSampleAgeMs"),
            field<&R::providerFailureHysteresisSamples>("providerFailureHysteresisSamples"),
            field<&R::hybridImportDeadbandWatts>("hybridImportDeadbandWatts"),
            field<&R::manualProductionWatts>("manualProductionWatts"),
            field<&R::manualSiteLoadWatts>("manualSiteLoadWatts"),
            field<&R::manualBatterySocPct>("manualBatterySocPct"),
        });
    return spec;
}

}  // namespace brovand::config

#include <brovand/config/solar.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <ostream>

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

std::ostream& operator<<(std::ostream& os, const SolarConfig& c) {
    namespace text = brovand_common::text;
    return os << text::debug_struct("SolarConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("inverterBrand", text::debug(c.inverterBrand))
                     .field("apiEndpoint", text::debug(c.apiEndpoint))
                     .field("apiKey", text::debug(c.apiKey.redacted()))
                     .field("solarOnlyMode", text::debug(c.solarOnlyMode))
                     .field("baseLoadWatts", text::debug(c.baseLoadWatts))
                     .field("batteryThresholdPct", text::debug(c.batteryThresholdPct))
                     .field("batteryWakeHysteresisPct", text::debug(c.batteryWakeHysteresisPct))
                     .field("providerMaxSampleAgeMs", text::debug(c.providerMaxSampleAgeMs))
                     .field("providerFailureHysteresisSamples", text::debug(c.providerFailureHysteresisSamples))
                     .field("hybridImportDeadbandWatts", text::debug(c.hybridImportDeadbandWatts))
                     .field("manualProductionWatts", text::debug(c.manualProductionWatts))
                     .field("manualSiteLoadWatts", text::debug(c.manualSiteLoadWatts))
                     .field("manualBatterySocPct", text::debug(c.manualBatterySocPct))
                     .finish();
}

}  // namespace brovand::config

#include <brovand_api/routes/energy/solar_support.hpp>

#include <brovand_common/text.hpp>

#include <array>

namespace brovand_api::rest {

namespace {

constexpr std::array<std::string_view, 6> LIVE_PROVIDERS{"manual",  "victron",   "bridge",
                                                         "enphase", "solaredge", "tesla"};

constexpr std::string_view UNKNOWN_REASON =
    "Unknown solar provider. Use manual, victron, bridge, ecoflow, enphase, solaredge, or tesla.";

constexpr std::string_view ECOFLOW_SHAPES[] = {
    "bridge-contract: productionWatts + (consumptionWatts | netGridWatts) + optional batterySocPct + optional "
    "sampleAgeMs/timestampMs",
    "site-summary: pvWatts | solarWatts + (homeLoadWatts | loadPowerWatts | consumptionWatts) + optional "
    "gridExchangeWatts + optional batteryPercent + optional updatedAtMs/lastUpdatedMs",
    "power-summary: solarInputWatts + (outputWatts | homeLoadWatts | consumptionWatts) + optional netGridWatts + "
    "optional batteryLevelPct + optional telemetryTimestampMs",
};

constexpr std::string_view ECOFLOW_REASON =
    "EcoFlow support is intentionally narrow: BROVA_OS only accepts validated, normalized EcoFlow HTTP payloads "
    "that can be mapped safely to production, consumption or net-grid, optional battery SoC, and optional sample "
    "age/timestamp metadata. It does not claim direct EcoFlow cloud/local authentication coverage across device "
    "families.";

constexpr std::string_view ECOFLOW_SCOPE =
    "Normalized EcoFlow HTTP payload ingestion only. Direct EcoFlow cloud/local auth, device discovery, and "
    "family-specific protocol handling remain out of scope for this backend stage.";

}  // namespace

SolarProviderSupport SolarProvider::parse(std::string_view name) {
    const std::string_view t = brovand_common::text::trim(name);
    SolarProviderSupport s;
    for (std::string_view live : LIVE_PROVIDERS) {
        if (t == live) {
            s.provider = std::string(t);
            s.stage = "live";
            s.live_backend = true;
            return s;
        }
    }
    if (t == "ecoflow") {
        s.provider = "ecoflow";
        s.stage = "limited";
        s.accepted_payload_shapes.assign(std::begin(ECOFLOW_SHAPES), std::end(ECOFLOW_SHAPES));
        s.stage_reason = ECOFLOW_REASON;
        s.backend_scope = ECOFLOW_SCOPE;
        s.live_backend = true;
        return s;
    }
    s.provider = std::string(t);
    s.stage = "unsupported";
    s.stage_reason = UNKNOWN_REASON;
    return s;
}

std::expected<SolarProviderSupport, std::string_view> SolarProvider::parse_known(std::string_view name) {
    SolarProviderSupport s = parse(name);
    if (!s.recognized()) return std::unexpected(UNKNOWN_REASON);
    return s;
}

}  // namespace brovand_api::rest

#include <brovand_api/routes/energy/solar_provider.hpp>

#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_autotuner/power_budget.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace brovand_api::rest {

namespace {

bool is_web(std::string_view endpoint) { return endpoint.starts_with("http://") || endpoint.starts_with("https://"); }

}  // namespace

std::string classify_provider_endpoint(std::string_view provider, std::string_view endpoint) {
    // The parser trims the name; the rules after it compare both texts as
    // passed (callers that want trimming trim first).
    if (!SolarProvider::parse(provider).live_backend) return "staged";
    if (provider == "manual") return "manual";
    if (provider == "ecoflow") {
        if (is_web(endpoint)) return "ecoflow-http-bridge";
        for (const std::string_view p : {"mqtt://", "mqtts://", "ws://", "wss://"}) {
            if (endpoint.starts_with(p)) return "ecoflow-mqtt-bridge";
        }
        return "ecoflow-unsupported";
    }
    return is_web(endpoint) ? "http-json" : "mqtt";
}

MinerLoad miner_load_source_text(const LiveWallPower& reading) {
    MinerLoad load;
    if (!(std::isfinite(reading.watts) && reading.watts > 0.0)) {
        load.source = "unavailable";
        load.note = "Live miner power has not published a positive wall-power reading.";
        return load;
    }
    const double rounded = std::round(reading.watts);
    constexpr double MAX = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    load.watts = rounded >= MAX ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
    load.live = true;
    load.source = std::string(live_power_label(reading.source));
    const auto provenance = brovand_autotuner::power_budget::classify_power_source(load.source, reading.calibrated);
    // An unknown label is a model until proven otherwise.
    const int level = provenance ? static_cast<int>(*provenance) : 3;
    load.modeled = level >= 2;
    if (level < 2) {
        load.note = "Miner load is sourced from live measured power telemetry.";
    } else if (level == 2) {
        load.note = "Miner load is modeled from live runtime state with an operator wall-meter calibration.";
    } else {
        load.note = "Miner load is modeled from the live dispatcher estimate.";
    }
    return load;
}

void SolarVerificationRing::push(SolarVerificationRecord record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
    while (m_records.size() > SOLAR_VERIFICATION_CAPACITY) m_records.pop_front();
}

std::vector<SolarVerificationRecord> SolarVerificationRing::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_records.begin(), m_records.end()};
}

}  // namespace brovand_api::rest

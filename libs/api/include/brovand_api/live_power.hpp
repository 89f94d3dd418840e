#pragma once
// The latest power reading of the run, published on a latest-value channel
// by the mining side and read by the API, the solar start-up, the metrics
// exporter, the history recorder and the bridge status source.

#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api {

// One chain's runtime frequency ceiling and what imposes it.
struct FrequencyCeilingEntry {
    std::uint8_t chain_id = 0;
    std::optional<std::uint16_t> effective_ceiling_mhz;
    std::optional<std::string> dominant_source;
    std::vector<std::string> active_sources;

    friend bool operator==(const FrequencyCeilingEntry&, const FrequencyCeilingEntry&) = default;
};

struct LivePowerState {
    // Wall watts.
    double watts = 0.0;
    // Where the figure came from ("apw", "ina226", "estimated", ...); empty
    // before the first reading.
    std::string source{};
    bool calibrated = false;
    // Watts drawn by the hash boards; a reading counts as live only when
    // both this and the wall figure are positive.
    double board_watts = 0.0;
    // The operator's wall-meter factor, when one is applied.
    std::optional<double> calibration_multiplier{};
    // Efficiency (J/TH) and heat output (BTU/h) when the publisher worked
    // them out; readers derive their own when absent.
    std::optional<double> efficiency_jth{};
    std::optional<double> btu_h{};
    // The estimate's watts per mining chain, in chain order, and the
    // frequency ceilings in force on the chains that have one; empty from a
    // publisher that does not break its figure down.
    std::vector<double> per_chain_watts{};
    std::vector<FrequencyCeilingEntry> runtime_limits{};
    // The model's wall watts with every mining chain at the lowest frequency
    // the wall-power cap throttles to, and that frequency: the least the cap
    // can bring the unit down to. Absent from a publisher without the model.
    std::optional<double> floor_wall_watts{};
    std::optional<std::uint16_t> floor_frequency_mhz{};

    friend bool operator==(const LivePowerState&, const LivePowerState&) = default;
};

using LivePowerSender = brovand_common::sync::watch::Sender<LivePowerState>;
using LivePowerReceiver = brovand_common::sync::watch::Receiver<LivePowerState>;

}  // namespace brovand_api

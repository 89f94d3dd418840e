#pragma once
// The latest power reading of the run, shared on a latest-value channel:
// the solar start-up, the metrics exporter, the history recorder and the
// bridge status source read it.

#include <brovand_common/sync/watch.hpp>

#include <optional>
#include <string>

namespace brovand::daemon {

struct PowerReading {
    // Wall watts.
    double watts = 0.0;
    // Where the figure came from ("apw", "ina226", "estimated", ...); empty
    // before the first reading.
    std::string source;
    bool calibrated = false;
    // Watts drawn by the hash boards; a reading counts as live only when
    // both this and the wall figure are positive.
    double board_watts = 0.0;
    // The operator's wall-meter factor, when one is applied.
    std::optional<double> calibration_multiplier{};

    friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

using PowerReadingSender = brovand_common::sync::watch::Sender<PowerReading>;
using PowerReadingReceiver = brovand_common::sync::watch::Receiver<PowerReading>;

}  // namespace brovand::daemon

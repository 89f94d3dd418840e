#pragma once
// A meter's reading of the unit's input power. Where the unit has one (an
// INA226 on the supply bus), the task that reads it publishes each reading
// here and the dispatcher reports it as the unit's wall power, labelled
// measured, in place of its model; the model stays the figure whenever the
// meter has nothing fresh. The same reading goes to the autotuner with each
// measurement window, so its power model is fitted to the meter.

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::work_dispatcher {

struct WallMeterReading {
    // Watts into the unit, positive and finite.
    double watts = 0.0;
    // The power-source label the interfaces classify ("ina226").
    std::string source;
    // When it was read, on the run's clock.
    brovand_common::clock::Instant at{};
    friend bool operator==(const WallMeterReading&, const WallMeterReading&) = default;
};

// Empty until the first reading and again after a failed one.
using WallMeterSender = brovand_common::sync::watch::Sender<std::optional<WallMeterReading>>;
using WallMeterReceiver = brovand_common::sync::watch::Receiver<std::optional<WallMeterReading>>;

// A reading older than this no longer stands for the unit's power.
inline constexpr auto WALL_METER_FRESH_LIMIT = std::chrono::seconds(15);

// The power-source label of a sensor whose watts are a measurement of the
// unit's input ("ina226" for the INA226); none for one that measures no
// current or only replays set values (a sysfs ADC, the simulated source).
[[nodiscard]] std::optional<std::string> wall_meter_label(std::string_view sensor_name, bool has_current);

// The latest reading when it is at most WALL_METER_FRESH_LIMIT old at `now`.
[[nodiscard]] std::optional<WallMeterReading> fresh_wall_meter_reading(const std::optional<WallMeterReceiver>& meter,
                                                                       brovand_common::clock::Instant now);

// The estimate with its wall figure replaced by the meter's: board watts the
// meter's times the PSU efficiency (a PSU efficiency <= 0 counts as 0.93),
// efficiency and heat from the metered watts, the meter's label, not
// modelled and not scaled by the calibration multiplier. The per-chain
// figures stay the model's.
void apply_wall_meter_reading(brovand_autotuner::power_budget::PowerEstimate& estimate,
                              const WallMeterReading& reading, double psu_efficiency, double hashrate_ths);

}  // namespace brovand::work_dispatcher

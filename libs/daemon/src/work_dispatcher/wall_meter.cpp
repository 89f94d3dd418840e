#include <brovand/work_dispatcher/wall_meter.hpp>

#include <cmath>

namespace brovand::work_dispatcher {

namespace {

constexpr double DEFAULT_PSU_EFFICIENCY = 0.93;
constexpr double BTU_PER_WATT_HOUR = 3.412;

}  // namespace

std::optional<std::string> wall_meter_label(std::string_view sensor_name, bool has_current) {
    if (sensor_name == "INA226" && has_current) return std::string("ina226");
    return std::nullopt;
}

std::optional<WallMeterReading> fresh_wall_meter_reading(const std::optional<WallMeterReceiver>& meter,
                                                         brovand_common::clock::Instant now) {
    if (!meter) return std::nullopt;
    std::optional<WallMeterReading> latest = *meter->borrow();
    if (!latest || !std::isfinite(latest->watts) || latest->watts <= 0.0) return std::nullopt;
    // A reading stamped after `now` is of this moment.
    if (now > latest->at && now - latest->at > WALL_METER_FRESH_LIMIT) return std::nullopt;
    return latest;
}

void apply_wall_meter_reading(brovand_autotuner::power_budget::PowerEstimate& estimate,
                              const WallMeterReading& reading, double psu_efficiency, double hashrate_ths) {
    const double efficiency = psu_efficiency > 0.0 ? psu_efficiency : DEFAULT_PSU_EFFICIENCY;
    // The chains share the measured board power as the model shares its
    // own, so that they still add up to the board figure shown beside them.
    const double measured_board = reading.watts * efficiency;
    if (estimate.board_watts > 0.0) {
        const double scale = measured_board / estimate.board_watts;
        for (double& watts : estimate.chain_watts) watts *= scale;
    }
    estimate.wall_watts = reading.watts;
    estimate.board_watts = measured_board;
    estimate.efficiency_jth =
        std::isfinite(hashrate_ths) && hashrate_ths > 0.0 ? reading.watts / hashrate_ths : 0.0;
    estimate.btu_h = reading.watts * BTU_PER_WATT_HOUR;
    estimate.source = reading.source;
    estimate.modeled = false;
    estimate.calibrated = false;
    estimate.calibration_multiplier.reset();
}

}  // namespace brovand::work_dispatcher

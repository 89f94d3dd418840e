/*
 * Gathers the limits that tune thermal supervision into one plain value, with temperatures in
 * Celsius, grace periods in seconds, and no range or order check of its own.
 */
#pragma once
// The supervisor's limits. The daemon's [thermal.supervisor] table reads
// straight into this record, so its defaults are the file's defaults.

#include <cstdint>

namespace brovand_thermal {

struct ThermalSupervisorConfig {
    bool enabled = false;
    float board_target_c = 55.0F;
    float board_hot_c = 65.0F;
    float board_panic_c = 70.0F;
    float chip_hot_c = 93.0F;
    float chip_panic_c = 100.0F;
    float atm_temp_window_c = 5.0F;
    float atm_chip_temp_window_c = 8.0F;
    std::uint32_t atm_startup_grace_secs = 900;
    std::uint32_t atm_post_ramp_grace_secs = 900;
    std::uint8_t fan_max_pwm = 30;
    std::uint8_t fan_min_pwm = 10;
    std::uint8_t min_fans = 1;
    std::uint8_t min_per_board = 1;
    float bad_average_threshold_c = 2.0F;
    std::uint32_t max_bad_readings = 10;
    float chip_imbalance_threshold_c = 15.0F;
    bool hydro_configured = false;
    float hydro_flow_loss_margin_c = 1.0F;
    float hydro_inlet_startup_min_c = 15.0F;
    float hydro_inlet_panic_c = 50.0F;
    std::uint32_t max_reboot = 5;
    bool overtemp_auto_recovery = true;

    // Compares every field, floats by plain ==, so 55.0 and 55.0001 count as a change and a record
    // holding a NaN is unequal even to itself.
    friend bool operator==(const ThermalSupervisorConfig&, const ThermalSupervisorConfig&) = default;
};

}  // namespace brovand_thermal

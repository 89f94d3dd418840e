#pragma once
// A lumped thermal model of a miner for tests: each chain is one heat
// capacity fed by its chips' power and cooled through the fans,
//   C * dT/dt = P - G(d) * (T - T_amb),
// with P = k * (V/1000)^2 * f * n while the rail is on and work flows (15 %
// of it with dispatch paused, 0 with the rail off) and G(d) linear in the
// fan duty. Calibrated per unit: at nominal power the board rises
// `rise_at_0_c` above ambient with the fans at 0 % and `rise_at_100_c` at
// 100 %, with time constant `tau_at_50_s` at 50 %. Time moves only through
// advance(), in steps of at most `max_step`.
//
// A pure model: the device coupling (rails, PLLs, fan registers, sensors)
// reads and writes it through the setters and getters.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace brovand_thermal::sim {

using PlantDuration = std::chrono::nanoseconds;

struct ThermalPlantConfig {
    std::size_t chains = 3;
    // Per-chip power coefficient: watts per (V^2 * MHz).
    double k_w_per_v2_mhz = 0.0;
    // The nominal operating point of one chain, which calibrates the fans.
    double nominal_voltage_mv = 0.0;
    double nominal_frequency_mhz = 0.0;
    std::uint32_t nominal_chips = 0;
    double rise_at_0_c = 80.0;
    double rise_at_100_c = 20.0;
    double tau_at_50_s = 90.0;
    double ambient_c = 25.0;
    double die_offset_c = 10.0;
    double paused_power_fraction = 0.15;
    double tach_rpm_per_percent = 60.0;
    PlantDuration tach_lag = std::chrono::seconds(2);
    PlantDuration max_step = std::chrono::milliseconds(100);
};

enum class FanFault : std::uint8_t { None, Stalled, Degraded, NoTach };
enum class SensorFault : std::uint8_t { None, Stuck, Silent, Zero, Hot150, NaN };

class ThermalPlant {
public:
    explicit ThermalPlant(const ThermalPlantConfig& config);

    // ---- inputs ----
    void set_rail(std::size_t chain, bool on, double voltage_mv);
    void set_frequency_mhz(std::size_t chain, double mhz);
    void set_hashing_chips(std::size_t chain, std::uint32_t chips);
    void set_work_flowing(std::size_t chain, bool flowing);
    // The PWM register's duty, 0..100.
    void set_fan_duty(double percent);

    // ---- scripted environment and faults ----
    void set_ambient_c(double c);
    // Moves ambient toward `target_c` at `rate_c_per_s` as time advances.
    void ramp_ambient(double target_c, double rate_c_per_s);
    void set_fan_fault(FanFault fault);
    void set_sensor_fault(std::size_t chain, SensorFault fault);

    // ---- time ----
    void advance(PlantDuration duration);
    [[nodiscard]] PlantDuration elapsed() const { return m_elapsed; }

    // ---- outputs ----
    [[nodiscard]] double board_temp_c(std::size_t chain) const { return m_chains.at(chain).temp_c; }
    // What the board sensor reports; absent when it is silent.
    [[nodiscard]] std::optional<float> board_sensor_c(std::size_t chain) const;
    [[nodiscard]] double die_temp_c() const { return m_ambient_c + m_config.die_offset_c; }
    [[nodiscard]] double ambient_c() const { return m_ambient_c; }
    [[nodiscard]] double chain_power_w(std::size_t chain) const;
    [[nodiscard]] double nominal_power_w() const { return m_nominal_power_w; }
    // Fan speed as the tachometer reports it, `tach_lag` behind the duty.
    [[nodiscard]] std::uint32_t tach_rpm() const;
    [[nodiscard]] double conductance_w_per_c() const;
    [[nodiscard]] double heat_capacity_j_per_c() const { return m_capacity; }
    [[nodiscard]] std::size_t chain_count() const { return m_chains.size(); }

private:
    struct Chain {
        bool rail_on = false;
        double voltage_mv = 0.0;
        double frequency_mhz = 0.0;
        std::uint32_t chips = 0;
        bool work_flowing = false;
        double temp_c = 0.0;
        SensorFault sensor_fault = SensorFault::None;
        float stuck_value = 0.0F;
    };

    void step(double dt_s);
    [[nodiscard]] double effective_duty() const;
    [[nodiscard]] double duty_at(PlantDuration t) const;

    ThermalPlantConfig m_config;
    std::vector<Chain> m_chains;
    double m_nominal_power_w = 0.0;
    double m_g0 = 0.0;
    double m_g100 = 0.0;
    double m_capacity = 0.0;
    double m_ambient_c;
    std::optional<std::pair<double, double>> m_ambient_ramp;  // target, rate
    double m_duty = 0.0;
    // Duty changes (time, duty), oldest first, kept for the tach lag.
    std::deque<std::pair<PlantDuration, double>> m_duty_history;
    FanFault m_fan_fault = FanFault::None;
    PlantDuration m_elapsed{0};
};

}  // namespace brovand_thermal::sim

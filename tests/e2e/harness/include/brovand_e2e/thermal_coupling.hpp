#pragma once
// Couples a thermal model of the unit to its simulated devices, so the
// daemon's thermal task sees boards that heat with the power it gives them
// and cool with the fans it drives. Each step reads the controllers' rails
// and setpoints, the chips' PLL words, whether work flows and the fan PWM
// register, advances the plant, then writes what the unit's temperature path
// reads: the dsPIC LM75 sensors (or the BM1387 relay sensor), the SoC's XADC
// die-temperature files and the fan tachometers.
//
// The environment (ambient) and the faults (stalled fans, silent board
// sensors, unreadable die temperature) can be scripted, at once or when a
// condition on the coupling first holds.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_thermal/sim/thermal_plant.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brovand_e2e {

class SimUnit;

// The thermal section a coupled unit runs with (brovand-sim's too): target
// 55 C, hot 65 C, dangerous 75 C, hysteresis 3 C, fans 10..100 %, 5 s ticks.
inline constexpr std::string_view THERMAL_UNIT_CONFIG =
    "[thermal]\ntarget_temp_c = 55\nhot_temp_c = 65\ndangerous_temp_c = 75\nhysteresis_c = 3\n"
    "fan_min_pwm = 10\nfan_max_pwm = 100\npid_interval_s = 5.0\n";

class ThermalCoupling {
public:
    // What the coupling saw at one moment of the run (one per second).
    struct Sample {
        std::chrono::milliseconds at{0};
        std::size_t rails_on = 0;
        double max_board_c = 0.0;
        double die_c = 0.0;
        std::uint32_t fan_pwm = 0;
        bool mining = false;
    };

    // A plant calibrated at the unit's nominal point (its family's default
    // frequency and voltage, all of its chips), starting at `ambient_c`.
    explicit ThermalCoupling(SimUnit& unit, double ambient_c = 25.0);
    ~ThermalCoupling();
    ThermalCoupling(const ThermalCoupling&) = delete;
    ThermalCoupling& operator=(const ThermalCoupling&) = delete;

    // ---- environment and faults (any thread) ----
    void set_ambient_c(double c);
    void ramp_ambient(double target_c, double rate_c_per_s);
    void set_fan_fault(brovand_thermal::sim::FanFault fault);
    // The same fault on every board's sensor.
    void set_board_sensor_fault(brovand_thermal::sim::SensorFault fault);
    // The die-temperature files become unreadable (true) or readable again.
    void set_die_unreadable(bool unreadable);
    // Runs `action` once, after the first step on which `when` holds.
    void on(std::function<bool(const ThermalCoupling&)> when, std::function<void(ThermalCoupling&)> action);

    // ---- time ----
    // Steps every 100 ms of `clock` until `stop`.
    [[nodiscard]] brovand_common::runtime::Task<void> run(std::shared_ptr<brovand_common::clock::Clock> clock,
                                                          brovand_common::sync::CancellationToken stop);
    // One step of `dt`: devices in, plant forward, sensors out.
    void step(std::chrono::nanoseconds dt);

    // ---- what it saw ----
    [[nodiscard]] std::chrono::nanoseconds elapsed() const;
    [[nodiscard]] double max_board_c() const;
    [[nodiscard]] double ambient_c() const;
    [[nodiscard]] std::uint32_t fan_pwm() const;
    [[nodiscard]] std::size_t rails_on() const;
    // Every board's rail is on and its chips found nonces within the last
    // few seconds.
    [[nodiscard]] bool mining() const;
    [[nodiscard]] std::vector<Sample> samples() const;

private:
    struct Trigger {
        std::function<bool(const ThermalCoupling&)> when;
        std::function<void(ThermalCoupling&)> action;
    };

    void read_devices_locked();
    void write_devices_locked();
    void write_die_locked();
    [[nodiscard]] double frequency_mhz(std::size_t chain) const;
    [[nodiscard]] bool mining_locked() const;

    SimUnit& m_unit;
    mutable std::recursive_mutex m_mutex;
    brovand_thermal::sim::ThermalPlant m_plant;
    double m_nominal_mhz = 0.0;
    bool m_die_unreadable = false;
    std::optional<long long> m_die_written;
    std::vector<std::optional<int>> m_sensor_written;
    std::vector<std::size_t> m_nonces_seen;
    // Plant time of each chain's last new nonce.
    std::vector<std::optional<std::chrono::nanoseconds>> m_last_nonce;
    std::vector<bool> m_work_flowing;
    std::chrono::nanoseconds m_since_work_check{0};
    std::chrono::nanoseconds m_since_sample{0};
    std::vector<Sample> m_samples;
    std::vector<Trigger> m_triggers;
};

// The thermal faults brovand-sim names with --fault: "fan-stall" (every fan
// stopped, tachometers at 0) and "die-temp-fail" (the XADC files unreadable).
[[nodiscard]] bool is_thermal_fault(std::string_view fault);
// Applies one of them; false for any other name.
bool apply_thermal_fault(ThermalCoupling& coupling, std::string_view fault);

}  // namespace brovand_e2e

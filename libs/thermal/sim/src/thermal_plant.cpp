/*
 * Integrates one temperature per chain through time for a simulated miner. Setters record inputs
 * and faults; advance() cuts the requested time into steps, and step() moves ambient, then pulls
 * each chain toward the temperature where its power equals the heat the fans carry off. Getters
 * derive sensor and tach readings from that state and apply the scripted faults on the way out, so
 * a sensor fault never alters the real temperature. Duty changes are kept with their times because
 * the tach reports an earlier duty than the one cooling the boards.
 */
#include <brovand_thermal/sim/thermal_plant.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand_thermal::sim {

namespace {

// With the default 60 rpm per percent this equals about 4.2 % duty, the most air a degraded fan
// moves.
constexpr double DEGRADED_RPM = 250.0;

double chip_power(double k, double voltage_mv, double mhz, std::uint32_t chips) {
    const double v = voltage_mv / 1000.0;
    return k * v * v * mhz * static_cast<double>(chips);
}

}  // namespace

ThermalPlant::ThermalPlant(const ThermalPlantConfig& config)
    : m_config(config), m_chains(config.chains), m_ambient_c(config.ambient_c) {
    m_nominal_power_w = chip_power(config.k_w_per_v2_mhz, config.nominal_voltage_mv, config.nominal_frequency_mhz,
                                   config.nominal_chips);
    // An uncalibrated plant still integrates: one watt of nominal power.
    const double p_nom = m_nominal_power_w > 0.0 ? m_nominal_power_w : 1.0;
    // At equilibrium the rise is P / G, so dividing nominal power by the two rises gives the end
    // conductances: 1200 W with rises of 80 and 20 gives 15 and 60 W per degree.
    m_g0 = p_nom / config.rise_at_0_c;
    m_g100 = p_nom / config.rise_at_100_c;
    // The time constant is C / G, and G at 50 % is the mean of both ends: 90 s * 37.5 gives 3375 J
    // per degree.
    m_capacity = config.tau_at_50_s * (m_g0 + m_g100) / 2.0;
    for (Chain& c : m_chains) {
        c.temp_c = m_ambient_c;
    }
    // duty_at() reads the front entry unconditionally, so the history must never be empty.
    m_duty_history.emplace_back(PlantDuration{0}, 0.0);
}

void ThermalPlant::set_rail(std::size_t chain, bool on, double voltage_mv) {
    Chain& c = m_chains.at(chain);
    c.rail_on = on;
    c.voltage_mv = voltage_mv;
}

void ThermalPlant::set_frequency_mhz(std::size_t chain, double mhz) { m_chains.at(chain).frequency_mhz = mhz; }
void ThermalPlant::set_hashing_chips(std::size_t chain, std::uint32_t chips) { m_chains.at(chain).chips = chips; }
void ThermalPlant::set_work_flowing(std::size_t chain, bool flowing) { m_chains.at(chain).work_flowing = flowing; }

void ThermalPlant::set_fan_duty(double percent) {
    m_duty = std::clamp(percent, 0.0, 100.0);
    m_duty_history.emplace_back(m_elapsed, m_duty);
}

void ThermalPlant::set_ambient_c(double c) {
    m_ambient_c = c;
    m_ambient_ramp.reset();
}

void ThermalPlant::ramp_ambient(double target_c, double rate_c_per_s) {
    // The sign of the rate is dropped; step() takes the direction from the target.
    m_ambient_ramp = std::make_pair(target_c, std::fabs(rate_c_per_s));
}

void ThermalPlant::set_fan_fault(FanFault fault) { m_fan_fault = fault; }

void ThermalPlant::set_sensor_fault(std::size_t chain, SensorFault fault) {
    Chain& c = m_chains.at(chain);
    c.sensor_fault = fault;
    // Captured at the moment of the call, so a stuck sensor repeats the temperature the board had
    // then.
    c.stuck_value = static_cast<float>(c.temp_c);
}

double ThermalPlant::chain_power_w(std::size_t chain) const {
    const Chain& c = m_chains.at(chain);
    if (!c.rail_on) {
        return 0.0;
    }
    const double p = chip_power(m_config.k_w_per_v2_mhz, c.voltage_mv, c.frequency_mhz, c.chips);
    return c.work_flowing ? p : p * m_config.paused_power_fraction;
}

double ThermalPlant::effective_duty() const {
    switch (m_fan_fault) {
        case FanFault::Stalled: return 0.0;
        // A worn fan moves only the air its speed allows.
        case FanFault::Degraded: return std::min(m_duty, DEGRADED_RPM / m_config.tach_rpm_per_percent);
        case FanFault::None:
        case FanFault::NoTach: return m_duty;
    }
    return m_duty;
}

double ThermalPlant::conductance_w_per_c() const { return m_g0 + (m_g100 - m_g0) * effective_duty() / 100.0; }

double ThermalPlant::duty_at(PlantDuration t) const {
    double duty = m_duty_history.front().second;
    for (const auto& [when, d] : m_duty_history) {
        if (when > t) {
            break;
        }
        duty = d;
    }
    return duty;
}

std::uint32_t ThermalPlant::tach_rpm() const {
    switch (m_fan_fault) {
        case FanFault::Stalled:
        case FanFault::NoTach: return 0;
        case FanFault::Degraded: return static_cast<std::uint32_t>(DEGRADED_RPM);
        case FanFault::None: break;
    }
    // Before one lag has passed the time is negative and the initial 0 % applies: with the
    // defaults, 50 % set at time zero reads 0 rpm until 2 s, then 3000.
    const double duty = duty_at(m_elapsed - m_config.tach_lag);
    return static_cast<std::uint32_t>(std::lround(duty * m_config.tach_rpm_per_percent));
}

std::optional<float> ThermalPlant::board_sensor_c(std::size_t chain) const {
    const Chain& c = m_chains.at(chain);
    switch (c.sensor_fault) {
        case SensorFault::None: return static_cast<float>(c.temp_c);
        case SensorFault::Stuck: return c.stuck_value;
        case SensorFault::Silent: return std::nullopt;
        case SensorFault::Zero: return 0.0F;
        case SensorFault::Hot150: return 150.0F;
        case SensorFault::NaN: return std::numeric_limits<float>::quiet_NaN();
    }
    return std::nullopt;
}

void ThermalPlant::step(double dt_s) {
    if (m_ambient_ramp) {
        const auto [target, rate] = *m_ambient_ramp;
        const double move = rate * dt_s;
        if (std::fabs(target - m_ambient_c) <= move) {
            m_ambient_c = target;
            m_ambient_ramp.reset();
        } else {
            m_ambient_c += target > m_ambient_c ? move : -move;
        }
    }
    const double g = conductance_w_per_c();
    // Fraction of the gap closed in this step: G 37.5, C 3375 and 0.1 s close about 0.11 %.
    const double decay = 1.0 - std::exp(-g * dt_s / m_capacity);
    for (std::size_t i = 0; i < m_chains.size(); ++i) {
        Chain& c = m_chains[i];
        // Exact solution over the step for constant inputs: stable at any
        // conductance.
        const double equilibrium = m_ambient_c + chain_power_w(i) / g;
        c.temp_c += (equilibrium - c.temp_c) * decay;
    }
}

void ThermalPlant::advance(PlantDuration duration) {
    while (duration > PlantDuration::zero()) {
        // The last step is shortened to fit: 250 ms runs as 100, 100 and 50. max_step must be
        // positive or the loop would not end.
        const PlantDuration dt = std::min(duration, m_config.max_step);
        step(std::chrono::duration<double>(dt).count());
        m_elapsed += dt;
        duration -= dt;
    }
    // Forget duty changes the tach can no longer report, keeping the one in
    // force at the lag's edge.
    const PlantDuration edge = m_elapsed - m_config.tach_lag;
    while (m_duty_history.size() > 1 && m_duty_history[1].first <= edge) {
        m_duty_history.pop_front();
    }
}

}  // namespace brovand_thermal::sim

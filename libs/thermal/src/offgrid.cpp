/*
 * Steers mining from the battery's bus voltage: it slows down as the voltage falls, asks for sleep
 * when it is critical, and climbs back when there is surplus. Each reading passes plausibility
 * checks, is smoothed, sorted into a zone, and handed with the remembered mode to decide(), which
 * returns the actions for the caller to carry out. A refused reading ends in a fault mode that
 * requests sleep. Leaving sleep restarts at the floor frequency rather than at the old one. The
 * status methods only read this state.
 */
#include <brovand_thermal/offgrid.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <brovand_common/log.hpp>

#include <fmt/format.h>

namespace blog = brovand_common::log;

namespace brovand_thermal {

namespace {

constexpr std::string_view TARGET = "brovand_thermal::offgrid";
// A bus reading this many times the preset's full voltage is no battery.
constexpr float IMPLAUSIBLE_OVER_FULL = 1.5F;

float seconds_between(Instant from, Instant to) {
    return std::chrono::duration<float>(to - from).count();
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0F; }

// A status of a sensor that cannot be believed: no live figures, the reason.
void show_sensor_fault(OffGridStatus& s, std::string_view message) {
    s.zone = "sensor_fault";
    s.state = "SensorFault";
    s.sensor_ok = false;
    s.current_a = 0.0F;
    s.power_w = 0.0F;
    s.voltage_rate_vps = 0.0F;
    s.message = std::string(message);
}

OffGridActions sleep_request() {
    OffGridActions a;
    a.request_sleep = true;
    return a;
}

OffGridActions ceiling(std::uint16_t mhz) {
    OffGridActions a;
    a.ceiling_mhz = mhz;
    return a;
}

}  // namespace

// Names other than the three aliases pass through unchanged. The result may view the caller's own
// characters, so it must not outlive them.
std::string_view canonical_battery_preset(std::string_view preset) {
    if (preset == "leadacid_48v") return "lead_acid_48v";
    if (preset == "leadacid_24v") return "lead_acid_24v";
    if (preset == "leadacid_12v") return "lead_acid_12v";
    return preset;
}

// An unknown preset is not an error: it falls through to the last row.
BatteryThresholds preset_thresholds(std::string_view preset) {
    const std::string_view p = canonical_battery_preset(preset);
    if (p == "lifepo4_48v") return {40.0F, 47.0F, 51.2F, 53.6F, 54.4F, 49.0F};
    if (p == "lifepo4_24v") return {20.0F, 23.5F, 25.6F, 26.8F, 27.2F, 24.5F};
    if (p == "lifepo4_12v") return {10.0F, 11.8F, 12.8F, 13.4F, 13.6F, 12.2F};
    if (p == "lead_acid_48v") return {42.0F, 46.0F, 48.0F, 50.4F, 57.6F, 48.0F};
    if (p == "lead_acid_24v") return {21.0F, 23.0F, 24.0F, 25.2F, 28.8F, 24.0F};
    if (p == "lead_acid_12v") return {10.5F, 11.5F, 12.0F, 12.6F, 14.4F, 12.0F};
    return {10.0F, 11.5F, 12.0F, 13.0F, 14.0F, 12.0F};
}

// Each override replaces one value alone and the order is not checked here; classify_zone() needs
// critical, low, high and full in rising order.
BatteryThresholds resolve_thresholds(std::string_view battery_preset, const ThresholdOverrides& o) {
    BatteryThresholds t = preset_thresholds(battery_preset);
    if (o.critical_v) t.critical_v = *o.critical_v;
    if (o.low_v) t.low_v = *o.low_v;
    if (o.high_v) t.high_v = *o.high_v;
    if (o.full_v) t.full_v = *o.full_v;
    if (o.recovery_v) t.recovery_v = *o.recovery_v;
    return t;
}

Duration offgrid_loop_interval(std::uint64_t loop_interval_ms) {
    return std::chrono::milliseconds(std::max<std::uint64_t>(loop_interval_ms, 1));
}

// The edges differ by side: with 40, 47, 53.6 and 54.4 as critical, low, high and full, exactly 40
// is Low, 47 and 53.6 are Normal, 54.4 is High and 54.5 is Full. A non-finite voltage counts as
// Critical, which leads to sleep.
OffGridZone classify_zone(float v, const BatteryThresholds& t) {
    if (!std::isfinite(v) || v < t.critical_v) return OffGridZone::Critical;
    if (v < t.low_v) return OffGridZone::Low;
    if (v <= t.high_v) return OffGridZone::Normal;
    if (v <= t.full_v) return OffGridZone::High;
    return OffGridZone::Full;
}

std::string_view zone_name(OffGridZone zone) {
    switch (zone) {
        case OffGridZone::Critical: return "critical";
        case OffGridZone::Low: return "low";
        case OffGridZone::Normal: return "normal";
        case OffGridZone::High: return "high";
        case OffGridZone::Full: return "full";
    }
    return "critical";
}

std::string_view mode_name(OffGridMode mode) {
    switch (mode) {
        case OffGridMode::Normal: return "Normal";
        case OffGridMode::RampingDown: return "RampingDown";
        case OffGridMode::RampingUp: return "RampingUp";
        case OffGridMode::DeepSleep: return "DeepSleep";
        case OffGridMode::SensorFault: return "SensorFault";
    }
    return "SensorFault";
}

// Starts at the ceiling. The floor is at least 100 MHz unless the ceiling is lower: ceiling 600
// with minimum 50 gives 100, ceiling 80 gives 80. A step of 0 becomes 5 so that ramps move.
OffGridController::OffGridController(const BatteryThresholds& thresholds, std::uint16_t ceiling_mhz,
                                     std::uint16_t min_frequency_mhz, std::uint16_t freq_step_mhz, Instant now)
    : m_created_at(now),
      m_last_sample_at(now),
      m_thresholds(thresholds),
      m_current_mhz(ceiling_mhz),
      m_ceiling_mhz(ceiling_mhz),
      m_floor_mhz(std::min<std::uint16_t>(std::max<std::uint16_t>(ceiling_mhz, 1),
                                          std::max<std::uint16_t>(min_frequency_mhz, 100))),
      m_step_mhz(std::max<std::uint16_t>(freq_step_mhz, 5)) {
    m_samples.reserve(32);
}

OffGridActions OffGridController::sleep() {
    m_mode = OffGridMode::DeepSleep;
    m_current_mhz = 0;
    return sleep_request();
}

OffGridActions OffGridController::wake_at_floor() {
    m_mode = OffGridMode::RampingUp;
    m_current_mhz = m_floor_mhz;
    OffGridActions a = ceiling(m_floor_mhz);
    a.request_wake = true;
    a.wake_ceiling = true;
    return a;
}

// Requests sleep as sleep() does but keeps a separate mode, which makes the next accepted reading
// restart the average and face the recovery voltage.
OffGridActions OffGridController::on_sensor_error() {
    m_mode = OffGridMode::SensorFault;
    m_current_mhz = 0;
    return sleep_request();
}

OffGridActions OffGridController::on_reading(Instant now, const AdcReading& reading) {
    m_last_current_a = reading.current_a;
    m_last_power_w = reading.power_w;
    // Taken before the timestamp moves. Refused readings move it too, so the time they cover adds
    // no energy.
    const float dt = seconds_between(m_last_sample_at, now);
    m_last_sample_at = now;

    const float raw = reading.voltage_v;
    if (!std::isfinite(raw)) {
        m_fault_note = "Battery voltage reading is not a number";
        return on_sensor_error();
    }
    // Far above the preset's full voltage is an open divider or a wrong ADC
    // setting, never a charged bank: read as full it would keep a draining
    // battery mining past its critical voltage.
    if (m_thresholds.full_v > 0.0F && raw > IMPLAUSIBLE_OVER_FULL * m_thresholds.full_v) {
        // With a full voltage of 54.4 the limit is 81.6 V. The warning is logged on entering the
        // fault and not again while it lasts.
        if (m_mode != OffGridMode::SensorFault) {
            BROVAND_WARN(TARGET, "OFF-GRID: implausible battery voltage {:.1f}V — treating the sensor as faulty", raw,
                         blog::field("voltage", raw), blog::field("full", m_thresholds.full_v));
        }
        m_fault_note = fmt::format("Battery voltage reading {:.1f}V is above {} x the preset's full voltage {:.1f}V; "
                                   "the sensor is treated as faulty",
                                   raw, IMPLAUSIBLE_OVER_FULL, m_thresholds.full_v);
        return on_sensor_error();
    }
    m_fault_note.clear();
    // The first reading after a fault starts the average afresh: what the
    // broken sensor read says nothing about the battery.
    if (m_first_sample || m_mode == OffGridMode::SensorFault) {
        m_filtered_v = raw;
        m_first_sample = false;
    } else {
        // Smooths short dips: an average of 50 and a reading of 47 give 14.1 + 35 = 49.1.
        m_filtered_v = 0.3F * raw + 0.7F * m_filtered_v;
    }
    // In deep sleep a raw reading at recovery replaces the average, which would otherwise lag:
    // from 44, a reading of 49.5 averages 45.65, and a recovery voltage of 49 would not be seen.
    if (m_mode == OffGridMode::DeepSleep && raw >= m_thresholds.recovery_v) {
        m_filtered_v = raw;
    }
    // Negative or non-finite power counts as 0, so such a reading leaves the energy total as it
    // was. 1200 W over 3 s adds 1 Wh.
    const float p = std::isfinite(reading.power_w) && reading.power_w >= 0.0F ? reading.power_w : 0.0F;
    m_energy_wh += static_cast<double>(dt) * static_cast<double>(p) / 3600.0;

    m_samples.emplace_back(now, m_filtered_v);
    if (m_samples.size() > MAX_SAMPLES) {
        m_samples.erase(m_samples.begin());
    }
    return decide(classify_zone(m_filtered_v, m_thresholds));
}

OffGridActions OffGridController::decide(OffGridZone zone) {
    const float v = m_filtered_v;
    const BatteryThresholds& t = m_thresholds;
    if (m_mode == OffGridMode::SensorFault) {
        // The first accepted reading after a fault settles the mode: wake at the floor from
        // recovery voltage upward, otherwise plain deep sleep.
        return v >= t.recovery_v ? wake_at_floor() : sleep();
    }
    const bool deep = m_mode == OffGridMode::DeepSleep;
    switch (zone) {
        case OffGridZone::Critical:
            if (!deep) {
                BROVAND_WARN(TARGET, "OFF-GRID: CRITICAL voltage — entering deep sleep to protect battery",
                             blog::field("voltage", v), blog::field("critical", t.critical_v));
            }
            return sleep();
        case OffGridZone::Low: {
            if (deep) {
                // Recovery can lie inside the Low zone when configured below low_v, so it is
                // tested here as well as in Normal.
                if (v >= t.recovery_v) {
                    BROVAND_INFO(TARGET, "OFF-GRID: Recovery voltage reached — waking from deep sleep",
                                 blog::field("voltage", v), blog::field("recovery", t.recovery_v));
                    return wake_at_floor();
                }
                return sleep_request();
            }
            m_mode = OffGridMode::RampingDown;
            const std::uint16_t before = m_current_mhz;
            // Tests before subtracting because the cast to 16 bits would wrap a negative result.
            // From 220 with step 50 and floor 200, lowered is 170 and the floor wins.
            const std::uint16_t lowered = m_current_mhz > m_step_mhz ? static_cast<std::uint16_t>(m_current_mhz - m_step_mhz) : 0;
            m_current_mhz = std::max(lowered, m_floor_mhz);
            if (m_current_mhz != before) {
                BROVAND_INFO(TARGET, "OFF-GRID: Low voltage — ramping down to {} MHz", m_current_mhz,
                             blog::field("voltage", v), blog::field("freq", m_current_mhz));
            }
            return ceiling(m_current_mhz);
        }
        case OffGridZone::Normal:
            // A sleeping miner stays asleep in this zone until recovery: with low 47 and recovery
            // 49, 48 V is not enough, which stops it from cycling around low_v.
            if (deep) {
                if (v >= t.recovery_v) {
                    BROVAND_INFO(TARGET, "OFF-GRID: Waking from deep sleep at {} MHz", m_floor_mhz,
                                 blog::field("voltage", v));
                    return wake_at_floor();
                }
                return sleep_request();
            }
            m_mode = OffGridMode::Normal;
            // No action leaves the frequency where it was, so a miner that woke at the floor
            // climbs only in High or Full.
            return {};
        case OffGridZone::High: {
            if (deep) {
                BROVAND_INFO(TARGET, "OFF-GRID: Voltage jumped to High zone — waking from deep sleep",
                             blog::field("voltage", v));
                return wake_at_floor();
            }
            m_mode = OffGridMode::RampingUp;
            const std::uint16_t before = m_current_mhz;
            // Added in 32 bits, since a 16-bit sum could wrap and pass under the ceiling.
            const std::uint32_t sum = std::uint32_t{m_current_mhz} + m_step_mhz;
            m_current_mhz = static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, m_ceiling_mhz));
            if (m_current_mhz != before) {
                BROVAND_INFO(TARGET, "OFF-GRID: High voltage (surplus) — ramping up to {} MHz", m_current_mhz,
                             blog::field("voltage", v), blog::field("freq", m_current_mhz));
            }
            return ceiling(m_current_mhz);
        }
        case OffGridZone::Full: {
            if (deep) {
                BROVAND_INFO(TARGET, "OFF-GRID: Voltage jumped to Full zone — waking gradually at {} MHz", m_floor_mhz,
                             blog::field("voltage", v), blog::field("freq", m_floor_mhz));
                return wake_at_floor();
            }
            const std::uint16_t before = m_current_mhz;
            const std::uint32_t sum = std::uint32_t{m_current_mhz} + m_step_mhz;
            m_current_mhz = static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, m_ceiling_mhz));
            // Ramping ends once the sum reaches the ceiling: with ceiling 600 and step 50, 500
            // gives 550 and RampingUp, 550 gives 600 and Normal. High keeps RampingUp even at the
            // ceiling.
            m_mode = sum < m_ceiling_mhz ? OffGridMode::RampingUp : OffGridMode::Normal;
            if (m_current_mhz != before) {
                BROVAND_INFO(TARGET, "OFF-GRID: Battery full — ramping up gradually to {} MHz", m_current_mhz,
                             blog::field("voltage", v), blog::field("freq", m_current_mhz));
            }
            return ceiling(m_current_mhz);
        }
    }
    return sleep();
}

float OffGridController::voltage_rate_vps() const {
    if (m_samples.size() < 2) {
        return 0.0F;
    }
    const auto& [t0, v0] = m_samples.front();
    const auto& [t1, v1] = m_samples.back();
    const float dt = seconds_between(t0, t1);
    // Spans under a second would magnify noise, so they report 0. From 50.0 to 49.4 over 60 s
    // gives -0.01 V/s.
    if (dt < 1.0F) {
        return 0.0F;
    }
    const float rate = (v1 - v0) / dt;
    return std::isfinite(rate) ? rate : 0.0F;
}

OffGridStatus OffGridController::status(Instant now, std::string_view sensor_source, bool has_current) const {
    const BatteryThresholds& t = m_thresholds;
    OffGridStatus s;
    s.enabled = true;
    s.zone = std::string(zone_name(classify_zone(m_filtered_v, t)));
    s.state = std::string(mode_name(m_mode));
    s.bus_voltage_v = m_filtered_v;
    s.current_a = finite_or_zero(m_last_current_a);
    s.power_w = finite_or_zero(m_last_power_w);
    const float v = m_filtered_v;
    // Charge is a straight line from critical to full: 47.2 V between 40 and 54.4 is 50 %. Equal
    // or reversed thresholds would divide by zero or flip the scale, so the field then keeps its
    // default.
    if (std::isfinite(v) && std::isfinite(t.critical_v) && std::isfinite(t.full_v) && t.critical_v < t.full_v) {
        s.battery_soc_pct = std::clamp((v - t.critical_v) / (t.full_v - t.critical_v) * 100.0F, 0.0F, 100.0F);
    }
    s.target_freq_mhz = m_current_mhz;
    s.freq_pct = m_ceiling_mhz == 0 ? 0.0F
                                    : static_cast<float>(m_current_mhz) / static_cast<float>(m_ceiling_mhz) * 100.0F;
    s.voltage_rate_vps = voltage_rate_vps();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - m_created_at).count();
    // A negative span would become a huge unsigned number, so it shows as 0.
    s.uptime_battery_s = up < 0 ? 0 : static_cast<std::uint64_t>(up);
    s.energy_consumed_wh = energy_wh();
    s.critical_v = t.critical_v;
    s.low_v = t.low_v;
    s.high_v = t.high_v;
    s.full_v = t.full_v;
    s.sensor_source = std::string(sensor_source);
    s.has_current = has_current;
    s.sensor_ok = true;
    // A reading the controller itself refused is a fault the status shows.
    if (m_mode == OffGridMode::SensorFault && !m_fault_note.empty()) show_sensor_fault(s, m_fault_note);
    return s;
}

OffGridStatus OffGridController::sensor_fault_status(Instant now, std::string_view sensor_source, bool has_current,
                                                     std::string_view message) const {
    // Starting from the normal status keeps thresholds and uptime filled; the caller's message
    // then replaces any fault note.
    OffGridStatus s = status(now, sensor_source, has_current);
    show_sensor_fault(s, message);
    return s;
}

// Only builds the text; the caller decides when the interval is refused.
std::string offgrid_loop_interval_refusal(std::uint64_t loop_interval_ms) {
    return fmt::format(
        "power.offgrid.loop_interval_ms ({}) must be 500-600000 ms when off-grid is enabled. A zero or too small "
        "interval aborts the daemon at start-up instead of pacing the battery loop. Matches the REST handler's 500 ms "
        "floor. Default is 2000.",
        loop_interval_ms);
}

}  // namespace brovand_thermal

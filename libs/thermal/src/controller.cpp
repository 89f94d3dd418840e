/*
 * Turns each tick's board temperatures and fan speed into one decision: a fan duty with normal
 * running, throttle, restart or shutdown. The constructor lowers limits into a consistent order
 * and settles whether immersion mode holds; update() then runs update_inner() and overrides the
 * fan result under immersion. Inside, missing or unusable readings and dead fans are ruled on
 * before the state machine sees a temperature, so that order matters. State, duty, PID terms and
 * the last reading time carry over between ticks, so the caller's clock has to move forward.
 */
#include <brovand_thermal/controller.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_thermal {

namespace {

constexpr std::string_view TARGET = "brovand_thermal::controller";
constexpr auto BASE_STALE_LIMIT = std::chrono::seconds(30);
constexpr auto STARTUP_GRACE = std::chrono::seconds(60);
constexpr std::uint32_t FAN_FAILURE_READS = 3;

std::uint64_t whole_seconds(Duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

float clamp_gain(float v) {
    if (std::isnan(v)) {
        return 0.0F;
    }
    return std::clamp(v, 0.0F, 10.0F);
}

// Each check relies on the ones before it: the danger limit is settled first, then hot is put
// below it, then target below hot. Configured 95, 92 and 90 come out as 90, 89 and 88. A limit of
// 0 yields 0 below it, since subtracting would wrap to 255.
ThermalLimits validate(ThermalLimits l) {
    if (l.dangerous_temp_c > 90) {
        BROVAND_WARN(TARGET, "dangerous_temp_c clamped to 90C (residential safety limit)",
                     blog::field("configured", l.dangerous_temp_c), blog::field("clamped", std::uint8_t{90}));
        l.dangerous_temp_c = 90;
    }
    if (l.fan_max_pwm > 100) {
        BROVAND_WARN(TARGET, "fan_max_pwm clamped to Braiins fan-control 0-100 PWM ceiling",
                     blog::field("configured", l.fan_max_pwm), blog::field("clamped", std::uint8_t{100}));
        l.fan_max_pwm = 100;
    }
    if (l.fan_min_pwm > 100) {
        BROVAND_WARN(TARGET, "fan_min_pwm clamped to Braiins fan-control 0-100 PWM ceiling",
                     blog::field("configured", l.fan_min_pwm), blog::field("clamped", std::uint8_t{100}));
        l.fan_min_pwm = 100;
    }
    if (l.fan_min_pwm > l.fan_max_pwm) {
        BROVAND_WARN(TARGET, "fan_min_pwm exceeded fan_max_pwm after PWM ceiling clamp; lowering min to max",
                     blog::field("fan_min", l.fan_min_pwm), blog::field("fan_max", l.fan_max_pwm));
        l.fan_min_pwm = l.fan_max_pwm;
    }
    if (l.hot_temp_c >= l.dangerous_temp_c) {
        const std::uint8_t clamped = l.dangerous_temp_c == 0 ? 0 : static_cast<std::uint8_t>(l.dangerous_temp_c - 1);
        BROVAND_WARN(TARGET, "hot_temp_c >= dangerous_temp_c; lowering hot below dangerous to preserve the throttle step",
                     blog::field("configured", l.hot_temp_c), blog::field("clamped", clamped),
                     blog::field("dangerous", l.dangerous_temp_c));
        l.hot_temp_c = clamped;
    }
    if (l.target_temp_c >= l.hot_temp_c) {
        const std::uint8_t clamped = l.hot_temp_c == 0 ? 0 : static_cast<std::uint8_t>(l.hot_temp_c - 1);
        BROVAND_WARN(TARGET,
                     "target_temp_c >= hot_temp_c; lowering target below hot to keep the PID setpoint under the "
                     "throttle point",
                     blog::field("configured", l.target_temp_c), blog::field("clamped", clamped),
                     blog::field("hot", l.hot_temp_c));
        l.target_temp_c = clamped;
    }
    return l;
}

bool decide_immersion(const ImmersionSettings& s) {
    if (!s.enabled) {
        return false;
    }
    if (!s.platform_looks_air_cooled) {
        BROVAND_WARN(TARGET,
                     "IMMERSION MODE ACTIVE — air-fan management is BYPASSED (no chassis fans). The thermal SAFETY "
                     "net stays intact: die/chip temp is still monitored and over-temp / stale-temp still CUT HASH. "
                     "Ensure the external cooling loop (pump + dry-cooler / radiator) is running before mining.");
        return true;
    }
    if (s.acknowledge_air_cooled_override) {
        BROVAND_WARN(TARGET,
                     "IMMERSION MODE ACTIVE on an AIR-COOLED-LOOKING platform via explicit "
                     "acknowledge_air_cooled_override. Fan management is BYPASSED. This is CATASTROPHIC if this unit "
                     "does NOT actually have an external cooling loop — the boards will cook with no airflow. The "
                     "over-temp HASH-CUT safety net is still active, but it is the LAST line of defense, not the "
                     "cooling strategy.");
        return true;
    }
    BROVAND_WARN(TARGET,
                 "IMMERSION MODE REQUESTED but REFUSED: this platform looks air-cooled and "
                 "`acknowledge_air_cooled_override` was not set. Keeping normal fan management (fail-closed). "
                 "Bypassing fans on an air-cooled unit would cook the boards. Set "
                 "acknowledge_air_cooled_override=true only if you have an external cooling loop on this chassis.");
    return false;
}

}  // namespace

// A slow tick stretches the limit so that one late reading is not taken as stale: a 5 s tick keeps
// 30 s, a 20 s tick gets 40 s.
Duration stale_limit_for(Duration tick_period) {
    return std::max<Duration>(BASE_STALE_LIMIT, 2 * tick_period);
}

// Seeding the reading time with now starts the stale and startup clocks at construction. The
// setpoint reads the validated target, so m_limits has to be initialized before it.
ThermalController::ThermalController(const ThermalLimits& limits, const ImmersionSettings& immersion,
                                     Duration tick_period, Instant now)
    : m_limits(validate(limits)),
      m_stale_limit(stale_limit_for(tick_period)),
      m_last_reading_at(now),
      m_setpoint(static_cast<float>(m_limits.target_temp_c)),
      m_immersion(decide_immersion(immersion)) {}

void ThermalController::set_kp(float v) { m_kp = clamp_gain(v); }
void ThermalController::set_ki(float v) { m_ki = clamp_gain(v); }
void ThermalController::set_kd(float v) { m_kd = clamp_gain(v); }

std::uint8_t ThermalController::max_duty() const { return std::min<std::uint8_t>(m_limits.fan_max_pwm, 100); }

void ThermalController::reset_pid() {
    m_integral = 0.0F;
    m_prev_error = 0.0F;
    m_output = 0.0F;
}

// Restarts the stale clock and clears the PID terms, but keeps the state, the duty and the fact
// that readings were seen, so it grants no new startup grace once readings have arrived.
void ThermalController::rearm(Instant now) {
    m_last_reading_at = now;
    reset_pid();
}

// Positive error means too hot, so a larger output means more air. No time enters the terms, which
// ties the gains to the tick period. With setpoint 60, a first reading of 65, gains 2, 0.1 and 1
// and an integral limit of at least 5, error, integral and derivative are all 5 and the output is
// 10 + 0.5 + 5 = 15.5.
float ThermalController::pid_step(float temp) {
    // Returning here keeps a NaN out of the integral and previous error, where it would spoil each
    // later step.
    if (!std::isfinite(temp)) {
        m_output = 100.0F;
        return 100.0F;
    }
    const float e = temp - m_setpoint;
    m_integral = std::clamp(m_integral + e, -m_integral_limit, m_integral_limit);
    const float d = e - m_prev_error;
    m_prev_error = e;
    float out = m_kp * e + m_ki * m_integral + m_kd * d;
    // A NaN would survive std::clamp, so it becomes full cooling before the duty is cast to an
    // integer.
    if (std::isnan(out) || out == std::numeric_limits<float>::infinity()) {
        out = 100.0F;
    } else if (out == -std::numeric_limits<float>::infinity()) {
        out = 0.0F;
    } else {
        out = std::clamp(out, 0.0F, 100.0F);
    }
    m_output = out;
    return out;
}

ThermalDecision ThermalController::update(Instant now, std::span<const float> temps, std::uint32_t fan_rpm) {
    ThermalDecision decision = update_inner(now, temps, fan_rpm);
    if (m_immersion) {
        m_duty = 0;
        // Shutdown and restart decisions keep the duty update_inner() chose; only the running
        // decisions are forced to 0.
        if (decision.kind == DecisionKind::Normal || decision.kind == DecisionKind::Throttle) {
            decision.fan_pwm = 0;
        }
    }
    return decision;
}

ThermalDecision ThermalController::update_inner(Instant now, std::span<const float> temps, std::uint32_t fan_rpm) {
    // 1. Stale guard.
    const Duration elapsed = now - m_last_reading_at;
    // Compared with the configured maximum so that fans already there skip this guard: the 60 s
    // startup grace, which sets that duty, can then outlast a 30 s stale limit when fans are
    // managed.
    if (elapsed > m_stale_limit && m_duty != m_limits.fan_max_pwm) {
        BROVAND_WARN(TARGET, "Temperature reading stale (>30s) — fans to profile max, requesting shutdown",
                     blog::field("elapsed_s", whole_seconds(elapsed)), blog::field("fan_max", m_limits.fan_max_pwm));
        m_duty = max_duty();
        return {DecisionKind::EmergencyShutdown, m_duty};
    }

    // 2. Empty list.
    if (temps.empty()) {
        // Grace holds only before the first accepted reading; afterwards an empty list is an
        // emergency at once.
        if (!m_seen_readings && elapsed <= STARTUP_GRACE) {
            if (max_duty() != m_duty) {
                BROVAND_WARN(TARGET,
                             "No board temperatures yet during startup grace — forcing fans to safety max while "
                             "waiting for the first valid sample",
                             blog::field("elapsed_s", whole_seconds(elapsed)), blog::field("fan_pwm", max_duty()));
                m_duty = max_duty();
            }
            return {DecisionKind::Normal, max_duty()};
        }
        BROVAND_WARN(TARGET, "SAFETY: no temperature readings available — triggering emergency shutdown");
        m_state = ControllerState::Emergency;
        return {DecisionKind::EmergencyShutdown, m_duty};
    }

    // 3. Non-finite filter.
    float hottest = -std::numeric_limits<float>::infinity();
    std::size_t finite = 0;
    // A NaN or infinity must not reach the maximum: 61, NaN and 64 give a hottest of 64 from two
    // finite samples.
    for (const float t : temps) {
        if (std::isfinite(t)) {
            ++finite;
            hottest = std::max(hottest, t);
        }
    }
    if (finite == 0) {
        BROVAND_WARN(TARGET,
                     "SAFETY: all {} temperature reading(s) were non-finite (NaN/±Inf) — triggering emergency shutdown",
                     temps.size(), blog::field("dropped_non_finite", temps.size()));
        m_state = ControllerState::Emergency;
        return {DecisionKind::EmergencyShutdown, m_duty};
    }
    if (finite < temps.size()) {
        const std::size_t dropped = temps.size() - finite;
        BROVAND_WARN(TARGET, "Dropped {} non-finite temperature reading(s); folding hottest chain over {} finite sample(s) only",
                     dropped, finite, blog::field("dropped_non_finite", dropped), blog::field("finite_count", finite));
    }

    // 4. Bookkeeping.
    const Duration since = now - m_last_reading_at;
    m_last_readings.assign(temps.begin(), temps.end());
    m_last_reading_at = now;
    m_seen_readings = true;
    if (since > m_stale_limit) {
        BROVAND_WARN(TARGET, "Temperature readings were stale (>30s) - forcing one max-fan recovery tick",
                     blog::field("elapsed_s", whole_seconds(since)));
        // Error history from before the gap would distort the next derivative and integral. The
        // state machine is left out for this tick and keeps its state.
        reset_pid();
        m_duty = max_duty();
        return {DecisionKind::Normal, m_duty};
    }

    // 6. Fan check.
    if (m_immersion) {
        m_zero_rpm_count = 0;
    } else if (m_duty == 0 || fan_rpm != 0) {
        // A fan told to stop rightly reads 0 rpm, so duty 0 clears the count instead of adding to
        // it.
        m_zero_rpm_count = 0;
        if (fan_rpm >= 1 && fan_rpm <= 299 && m_duty > 30) {
            BROVAND_WARN(TARGET, "Fan degraded: only {} RPM at PWM {} — possible bearing failure or obstruction",
                         fan_rpm, m_duty, blog::field("fan_rpm", fan_rpm), blog::field("pwm", m_duty));
        }
    } else {
        m_zero_rpm_count = m_zero_rpm_count == std::numeric_limits<std::uint32_t>::max() ? m_zero_rpm_count
                                                                                         : m_zero_rpm_count + 1;
        // Two zero reads still fall through to the state machine; the third ends the tick. The
        // count is kept, so a further zero read at a nonzero duty trips again at once.
        if (m_zero_rpm_count >= FAN_FAILURE_READS) {
            // The duty the fans get is the power-down's to decide (the home
            // cap once the boards are confirmed off), and it logs it.
            BROVAND_WARN(TARGET,
                         "SAFETY: fan failure detected — 0 RPM for {} consecutive reads at PWM {}. Triggering "
                         "emergency shutdown.",
                         m_zero_rpm_count, m_duty, blog::field("pwm", m_duty),
                         blog::field("consecutive_zero", m_zero_rpm_count));
            m_duty = max_duty();
            m_state = ControllerState::Emergency;
            return {DecisionKind::FanFailure, m_duty};
        }
    }

    // 7. State machine.
    const float h = hottest;
    const auto T = static_cast<float>(m_limits.target_temp_c);
    const auto H = static_cast<float>(m_limits.hot_temp_c);
    const auto D = static_cast<float>(m_limits.dangerous_temp_c);
    const auto Y = static_cast<float>(m_limits.hysteresis_c);
    const auto emergency = [&] {
        m_state = ControllerState::Emergency;
        return ThermalDecision{DecisionKind::EmergencyShutdown, m_duty};
    };
    const auto throttle = [&](ControllerState next) {
        m_state = next;
        m_duty = max_duty();
        return ThermalDecision{DecisionKind::Throttle, m_duty};
    };
    // With target 60, hot 75, dangerous 85 and hysteresis 5: Idle moves to Regulating at 60, Hot
    // starts at 75 and ends below 70, Emergency starts at 85 and ends below 80. Regulating never
    // drops straight back to Idle; the PID output simply falls until the minimum duty holds.
    switch (m_state) {
        case ControllerState::Idle:
            if (h >= D) return emergency();
            if (h >= H) return throttle(ControllerState::Hot);
            // The tick that reaches the target still runs at minimum duty; the PID first acts on
            // the next one.
            m_state = h >= T ? ControllerState::Regulating : ControllerState::Idle;
            m_duty = m_limits.fan_min_pwm;
            return {DecisionKind::Normal, m_duty};
        case ControllerState::Regulating: {
            if (h >= D) return emergency();
            if (h >= H) return throttle(ControllerState::Hot);
            const float out = pid_step(h);
            const auto lo = std::min(m_limits.fan_min_pwm, m_limits.fan_max_pwm);
            const auto hi = std::max(m_limits.fan_min_pwm, m_limits.fan_max_pwm);
            // The cast truncates, so 15.5 becomes 15, and the lo and hi above keep std::clamp's
            // bounds in order.
            m_duty = std::clamp(static_cast<std::uint8_t>(out), lo, hi);
            return {DecisionKind::Normal, m_duty};
        }
        case ControllerState::Hot:
            if (h >= D) return emergency();
            // The tick that leaves Hot still throttles at full duty, and the PID resumes next tick
            // with its earlier integral.
            if (h < H - Y) return throttle(ControllerState::Regulating);
            return throttle(ControllerState::Hot);
        case ControllerState::Emergency:
            if (h < D - Y) {
                m_state = ControllerState::Idle;
                reset_pid();
                return {DecisionKind::Restart, m_duty};
            }
            return emergency();
    }
    return emergency();
}

// A maximum of 80 gives 30 once the boards are confirmed off and stays 80 while they may still be
// heating; a maximum of 20 gives 20 either way.
std::uint8_t fan_duty_after_power_down(bool boards_confirmed_off, std::uint8_t fan_max_pwm) {
    const std::uint8_t max = std::min<std::uint8_t>(fan_max_pwm, 100);
    return boards_confirmed_off ? std::min<std::uint8_t>(max, 30) : max;
}

// The tick that reports Restart does not qualify, because the merged decision has to be Normal; a
// later calm tick does, provided no throttle or cut action stands.
bool restart_after_emergency(const RestartInputs& in) {
    return in.thermal_emergency && in.controller_state != ControllerState::Emergency &&
           in.merged_decision == DecisionKind::Normal && !in.throttle_or_cut_action;
}

}  // namespace brovand_thermal

#pragma once
// The thermal controller: turns one tick's temperatures and the slowest fan's
// speed into a fan duty and a verdict for the thermal task. Pure state: the
// caller passes the monotonic time of each call and applies the result.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <brovand_common/clock.hpp>

namespace brovand_thermal {

using brovand_common::clock::Duration;
using brovand_common::clock::Instant;

// The [thermal] limits as configured, before validation.
struct ThermalLimits {
    std::uint8_t target_temp_c = 0;
    std::uint8_t hot_temp_c = 0;
    std::uint8_t dangerous_temp_c = 0;
    std::uint8_t hysteresis_c = 0;
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 0;
};

struct ImmersionSettings {
    bool enabled = false;
    bool acknowledge_air_cooled_override = false;
    bool platform_looks_air_cooled = true;
};

enum class ControllerState : std::uint8_t { Idle = 0, Regulating = 1, Hot = 2, Emergency = 3 };

enum class DecisionKind : std::uint8_t { Normal = 0, Throttle = 1, EmergencyShutdown = 2, FanFailure = 3, Restart = 4 };

struct ThermalDecision {
    DecisionKind kind = DecisionKind::Normal;
    // Fan command for Normal, Throttle and FanFailure; not usable otherwise.
    std::uint8_t fan_pwm = 0;
    friend bool operator==(const ThermalDecision&, const ThermalDecision&) = default;
};

// A reading older than this makes the controller fail closed. At least 30 s,
// and never less than two tick periods, so a slow but healthy tick cadence
// is not mistaken for a dead sensor path.
[[nodiscard]] Duration stale_limit_for(Duration tick_period);

class ThermalController {
public:
    ThermalController(const ThermalLimits& limits, const ImmersionSettings& immersion, Duration tick_period,
                      Instant now);

    [[nodiscard]] ThermalDecision update(Instant now, std::span<const float> temps, std::uint32_t fan_rpm);
    float pid_step(float temp);

    // Called by the task when a curtailment wake completes: readings taken
    // before the sleep are not stale evidence, and the PID starts afresh.
    void rearm(Instant now);

    void set_kp(float v);
    void set_ki(float v);
    void set_kd(float v);

    [[nodiscard]] float setpoint() const { return m_setpoint; }
    [[nodiscard]] float integral() const { return m_integral; }
    [[nodiscard]] float prev_error() const { return m_prev_error; }
    [[nodiscard]] float output() const { return m_output; }
    [[nodiscard]] float kp() const { return m_kp; }
    [[nodiscard]] float ki() const { return m_ki; }
    [[nodiscard]] float kd() const { return m_kd; }
    [[nodiscard]] std::uint8_t fan_duty() const { return m_duty; }
    [[nodiscard]] const ThermalLimits& limits() const { return m_limits; }
    [[nodiscard]] ControllerState state() const { return m_state; }
    [[nodiscard]] bool immersion_active() const { return m_immersion; }
    [[nodiscard]] Duration stale_limit() const { return m_stale_limit; }
    [[nodiscard]] const std::vector<float>& last_readings() const { return m_last_readings; }

private:
    ThermalDecision update_inner(Instant now, std::span<const float> temps, std::uint32_t fan_rpm);
    [[nodiscard]] std::uint8_t max_duty() const;
    void reset_pid();

    ThermalLimits m_limits;
    Duration m_stale_limit;
    Instant m_last_reading_at;
    bool m_seen_readings = false;
    float m_kp = 2.0F;
    float m_ki = 0.5F;
    float m_kd = 0.5F;
    float m_setpoint = 0.0F;
    float m_integral = 0.0F;
    float m_prev_error = 0.0F;
    float m_output = 0.0F;
    float m_integral_limit = 250.0F;
    std::vector<float> m_last_readings;
    std::uint32_t m_zero_rpm_count = 0;
    bool m_immersion = false;
    ControllerState m_state = ControllerState::Idle;
    std::uint8_t m_duty = 0;
};

// After a power-down the fans keep moving air over boards that may still be
// live: a board not confirmed off gets the full profile maximum; a confirmed
// off board is held at min(fan_max_pwm, 30).
[[nodiscard]] std::uint8_t fan_duty_after_power_down(bool boards_confirmed_off, std::uint8_t fan_max_pwm);

// Whether an Active tick should run the thermal restart: an emergency is
// latched, yet the controller itself is not in Emergency (a supervisor cut or
// a stale/fan shutdown that bypassed it) and nothing this tick asks for heat
// protection. Without this, such an emergency never ends.
struct RestartInputs {
    bool thermal_emergency = false;
    ControllerState controller_state = ControllerState::Idle;
    DecisionKind merged_decision = DecisionKind::Normal;
    bool throttle_or_cut_action = false;
};
[[nodiscard]] bool restart_after_emergency(const RestartInputs& in);

}  // namespace brovand_thermal

#pragma once
// The tuner driver as an observe-only shadow: every 30 s it proposes, for the
// configured tuning mode, the chain frequency and voltage the miner should
// run at, and logs the proposal. The power-holding modes use the
// PowerTargetController, a PI controller over modelled power that acts only
// once the hashrate has been steady. Nothing is actuated.

#include <brovand_api/miner_state.hpp>
#include <brovand_autotuner/config/actions.hpp>
#include <brovand_autotuner/config/autotune_mode.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>

namespace brovand::daemon {

// The highest voltage any mode may propose or run at.
inline constexpr std::uint16_t TUNER_HARD_VOLTAGE_CLAMP_MV = 14500;
// Fan PWM above which home mode refuses to engage.
inline constexpr std::uint8_t HOME_FAN_PWM_CAP = 30;

// One tick's readings.
struct TunerSample {
    double modelled_watts = 0.0;
    double hashrate_ths = 0.0;
    std::uint16_t max_voltage_mv = 0;
    std::uint8_t fan_pwm = 0;
};

// The unit's modelled power by chip family, from each chain's voltage,
// frequency and chip count, plus the sample's other readings.
[[nodiscard]] TunerSample tuner_sample(const brovand_api::MinerState& state, std::uint16_t chip_id);

// What the driver proposes; shared by the controller and the modes.
struct DriverPoint {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
};

class PowerTargetController {
public:
    // One tick: `point` is the driver's frequency and voltage, moved to the
    // new frequency when the controller adjusts.
    brovand_autotuner::config::PowerTargetControllerState step(std::uint32_t target_watts, bool home_mode,
                                                                const TunerSample& sample, DriverPoint& point);

    [[nodiscard]] bool engaged() const { return m_engaged; }
    [[nodiscard]] double integral() const { return m_integral; }

private:
    enum class Phase : std::uint8_t { Disengaged, EngagedWithoutSample, EngagedWithSample };
    Phase m_phase = Phase::Disengaged;
    double m_last_hashrate = 0.0;
    std::uint32_t m_target_watts = 0;
    bool m_home_mode = false;
    bool m_engaged = false;
    std::uint8_t m_stable_ticks = 0;
    double m_integral = 0.0;
    std::uint16_t m_current_mhz = 0;
};

class TunerDriver {
public:
    TunerDriver(brovand_autotuner::config::AutotuneMode mode, std::uint16_t seed_freq_mhz,
                std::uint16_t seed_voltage_mv)
        : m_mode(std::move(mode)), m_point{seed_freq_mhz, seed_voltage_mv} {}

    brovand_autotuner::config::PowerTargetControllerState tick(const TunerSample& sample);

    [[nodiscard]] const DriverPoint& point() const { return m_point; }
    [[nodiscard]] const brovand_autotuner::config::AutotuneMode& mode() const { return m_mode; }

private:
    brovand_autotuner::config::AutotuneMode m_mode;
    DriverPoint m_point;
    std::optional<double> m_previous_jth;
    std::uint8_t m_non_improving = 0;
    std::optional<std::uint16_t> m_best_mhz;
    PowerTargetController m_controller;
};

struct TunerDriverInputs {
    brovand_autotuner::config::AutotuneMode mode;
    std::uint16_t chip_id = 0;
    std::uint16_t seed_freq_mhz = 0;
    std::uint16_t seed_voltage_mv = 0;
    std::uint16_t freq_min_mhz = 0;
    std::uint16_t freq_max_mhz = 0;
    std::optional<brovand_common::sync::watch::Receiver<brovand_api::MinerState>> runtime;
    // Outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};

// Logs every tick; ends on the token with a log line.
[[nodiscard]] brovand_common::runtime::Task<void> tuner_driver_task(brovand_common::sync::CancellationToken shutdown,
                                                                    TunerDriverInputs inputs);

}  // namespace brovand::daemon

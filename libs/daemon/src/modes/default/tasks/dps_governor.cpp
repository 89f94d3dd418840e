#include <brovand/modes/default/tasks/dps_governor.hpp>

#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand/modes/default/tasks/hashrate_target.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_autotuner::config::DpsGovernorAction;
using brovand_autotuner::config::DpsState;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr bool SHUTDOWN_ALLOWED = false;
constexpr float STEP_UP_HYSTERESIS_C = 5.0F;
constexpr std::uint64_t STEP_UP_COOL_MINUTES = 30;
constexpr std::uint64_t STEP_UP_TUNER_STABLE_MINUTES = 30;
constexpr std::uint8_t STEP_UP_FAN_LIMIT_PCT = 80;
constexpr std::uint32_t STEP_DOWN_WATTS = 300;
constexpr std::uint32_t POWER_TARGET_MIN_W = 200;
constexpr std::uint32_t POWER_TARGET_MAX_W = 1800;
constexpr std::uint32_t POWER_TARGET_FLOOR_W = 943;
constexpr std::uint32_t SHUTDOWN_HOLD_S = 3 * 3600;

std::uint64_t whole_seconds(brovand_common::clock::Duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

DpsReading read_inputs(const DpsGovernorInputs& in) {
    DpsReading r;
    r.now = in.clock->now();
    const std::uint64_t now_s = whole_seconds(r.now - in.daemon_start);
    const std::optional<float> chip =
        in.chip_temperature ? usable_die_temperature(in.chip_temperature->load()) : std::nullopt;
    r.chip_c = chip.value_or(0.0F);
    std::optional<float> board;
    const std::size_t n = std::min(in.board_temperature_cells.size(), in.board_temperature_times.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto t = fresh_board_temperature(in.board_temperature_cells[i]->load(),
                                               in.board_temperature_times[i]->load(), now_s);
        if (t && (!board || *t > *board)) board = t;
    }
    r.board_c = board ? *board : r.chip_c;
    r.fan_pct = in.runtime.borrow()->fans.pwm_percent;
    if (in.autotuner) r.tuner_tuned = in.autotuner->borrow()->phase == "Tuned";
    return r;
}

}  // namespace

std::string_view debug_name(ThermalProfile profile) {
    switch (profile) {
        case ThermalProfile::S9:
            return "S9";
        case ThermalProfile::S17Family:
            return "S17Family";
        case ThermalProfile::S19Family:
            return "S19Family";
        case ThermalProfile::S21Family:
            return "S21Family";
    }
    return "S19Family";
}

DpsThresholds dps_thresholds(ThermalProfile profile) {
    switch (profile) {
        case ThermalProfile::S9:
            return {100.0F, 110.0F};
        case ThermalProfile::S17Family:
            return {85.0F, 92.0F};
        case ThermalProfile::S19Family:
        case ThermalProfile::S21Family:
            return {85.0F, 95.0F};
    }
    return {};
}

std::string_view debug_name(DpsState state) {
    switch (state) {
        case DpsState::Normal:
            return "Normal";
        case DpsState::ScalingDown:
            return "ScalingDown";
        case DpsState::Shutdown:
            return "Shutdown";
        case DpsState::ScalingUp:
            return "ScalingUp";
    }
    return "Normal";
}

DpsShadowGovernor::DpsShadowGovernor(ThermalProfile profile, std::uint32_t configured_power_target_watts,
                                     brovand_common::clock::Instant started)
    : m_thresholds(dps_thresholds(profile)), m_power_target_w(configured_power_target_watts), m_last_tick(started) {}

DpsGovernorAction DpsShadowGovernor::step_down() {
    const std::uint32_t p = m_power_target_w;
    if (p <= POWER_TARGET_FLOOR_W) {
        m_scaled_power_target_w = POWER_TARGET_FLOOR_W;
        if (SHUTDOWN_ALLOWED) {
            m_state = DpsState::Shutdown;
            m_shutdown_elapsed_s = 0;
            return DpsGovernorAction::Shutdown{};
        }
        return DpsGovernorAction::NoOp{};
    }
    const std::uint32_t capped = std::min(p, POWER_TARGET_MAX_W);
    const std::uint32_t next = std::max(capped - STEP_DOWN_WATTS, POWER_TARGET_FLOOR_W);
    m_scaled_power_target_w = next;
    return DpsGovernorAction::StepDownPowerTarget{next};
}

DpsGovernorAction DpsShadowGovernor::tick(const DpsReading& r) {
    const std::uint64_t dt = whole_seconds(r.now - m_last_tick);
    m_last_tick = r.now;

    if (r.tuner_tuned) {
        if (!m_tuner_stable_since) m_tuner_stable_since = r.now;
        m_tuner_stable_minutes = whole_seconds(r.now - *m_tuner_stable_since) / 60;
    } else {
        m_tuner_stable_since.reset();
        m_tuner_stable_minutes = 0;
    }

    const float hot = m_thresholds.hot_c;
    if (r.board_c < hot && (r.chip_c <= 0.0F || r.chip_c < hot)) {
        m_below_hot_s = m_below_hot_s > UINT64_MAX - dt ? UINT64_MAX : m_below_hot_s + dt;
    } else {
        m_below_hot_s = 0;
    }

    if (r.board_c >= m_thresholds.dangerous_c || r.chip_c >= m_thresholds.dangerous_c) {
        return DpsGovernorAction::DangerousTempOverride{};
    }
    switch (m_state) {
        case DpsState::Normal:
            if (r.board_c < hot) return DpsGovernorAction::NoOp{};
            m_state = DpsState::ScalingDown;
            return step_down();
        case DpsState::ScalingDown:
            if (r.board_c <= hot - STEP_UP_HYSTERESIS_C && sustained_below_hot_minutes() >= STEP_UP_COOL_MINUTES &&
                r.fan_pct < STEP_UP_FAN_LIMIT_PCT && m_tuner_stable_minutes >= STEP_UP_TUNER_STABLE_MINUTES) {
                m_state = DpsState::ScalingUp;
                return DpsGovernorAction::StepUpPowerTarget{
                    std::clamp(m_power_target_w, POWER_TARGET_MIN_W, POWER_TARGET_MAX_W)};
            }
            if (r.board_c < hot) return DpsGovernorAction::NoOp{};
            return step_down();
        case DpsState::Shutdown: {
            const std::uint64_t elapsed = std::min<std::uint64_t>(std::uint64_t{m_shutdown_elapsed_s} + dt, UINT32_MAX);
            m_shutdown_elapsed_s = static_cast<std::uint32_t>(elapsed);
            if (m_shutdown_elapsed_s < SHUTDOWN_HOLD_S) return DpsGovernorAction::NoOp{};
            m_state = DpsState::ScalingUp;
            m_shutdown_elapsed_s = 0;
            return DpsGovernorAction::Restart{};
        }
        case DpsState::ScalingUp:
            if (r.board_c >= hot) {
                m_state = DpsState::ScalingDown;
                return step_down();
            }
            m_state = DpsState::Normal;
            return DpsGovernorAction::NoOp{};
    }
    return DpsGovernorAction::NoOp{};
}

Task<void> dps_governor_task(brovand_common::sync::CancellationToken shutdown, DpsGovernorInputs inputs) {
    brovand_common::clock::Clock& clock = *inputs.clock;
    DpsShadowGovernor governor(inputs.thermal_profile, inputs.configured_power_target_watts, clock.now());
    brovand_common::clock::Interval timer = brovand_common::clock::interval(
        clock, OBSERVER_TICK_PERIOD, brovand_common::clock::MissedTickBehavior::Delay);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), timer.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "DPS-governor shadow observer stopping");
            co_return;
        }
        const DpsReading reading = read_inputs(inputs);
        const brovand_autotuner::config::DpsGovernor before = governor.record();
        const DpsGovernorAction action = governor.tick(reading);
        brovand_autotuner::config::DpsGovernor after = governor.record();
        after.state_path = inputs.state_path;
        if (after.state_path && after.state == DpsState::Normal) {
            if (before.state != DpsState::Normal) (void)brovand_common::fs::remove(inputs.root, *after.state_path);
        } else if (after.state != before.state ||
                   after.scaled_power_target_watts != before.scaled_power_target_watts) {
            brovand_autotuner::config::save_dps_state(inputs.root, &clock, after);
        }
        BROVAND_INFO(TARGET, "DPS shadow (OBSERVE-ONLY): action LOGGED, NOT actuated",
                     blog::text("dps_state", debug_name(governor.state())),
                     blog::text("action", brovand_autotuner::config::debug(action)),
                     blog::field("board_temp_c", reading.board_c), blog::field("chip_temp_c", reading.chip_c),
                     blog::field("fan_speed_pct", reading.fan_pct),
                     blog::field("sustained_below_hot_minutes", governor.sustained_below_hot_minutes()),
                     blog::field("tuner_stable_minutes", governor.tuner_stable_minutes()),
                     blog::field("configured_power_target_watts", inputs.configured_power_target_watts));
    }
}

}  // namespace brovand::daemon

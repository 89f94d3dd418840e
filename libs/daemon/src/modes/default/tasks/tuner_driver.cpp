#include <brovand/modes/default/tasks/tuner_driver.hpp>

#include <brovand/modes/default/tasks/hashrate_target.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace atc = brovand_autotuner::config;
using Outcome = atc::PowerTargetControllerState;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// PI controller and engagement values.
constexpr double KP = 2.0;
constexpr double KI = 0.05;
constexpr double TICK_S = 30.0;
constexpr std::uint16_t BAND_MIN_MHZ = 400;
constexpr std::uint16_t BAND_MAX_MHZ = 800;
constexpr int SLEW_MHZ = 5;
constexpr double STEADY_RATIO = 0.05;
constexpr std::uint8_t STEADY_TICKS = 3;
constexpr double HASHRATE_TOLERANCE = 0.02;
constexpr double HEATER_TOLERANCE = 0.05;
constexpr std::uint8_t EFFICIENCY_SETTLE_TICKS = 3;
constexpr float QUOTA_FRACTION_MIN = 0.01F;

struct PowerModel {
    double base_w;
    double per_chain_w;
    double coefficient;
};

PowerModel power_model(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1360:
        case 0x1491:
            return {0.0, 0.0, 0.0};
        case 0x1362:
            return {35.0, 80.0, 2.88e-5};
        case 0x1366:
            return {35.0, 80.0, 2.75e-5};
        case 0x1368:
            return {35.0, 80.0, 1.78e-5};
        case 0x1370:
            return {35.0, 80.0, 8.8e-6};
        case 0x1397:
            return {35.0, 80.0, 4.85e-5};
        case 0x1398:
            return {35.0, 80.0, 4.14e-5};
        case 0x1485:
            return {25.0, 50.0, 1.8e-4};
        case 0x1489:
            return {25.0, 60.0, 1.4e-4};
        default:
            return {25.0, 45.0, 1.16e-4};
    }
}

Outcome refused(std::string reason) { return Outcome::RefusedSafety{std::move(reason)}; }
Outcome refused(const atc::AutotuneConfigError& err) { return refused(atc::to_string(err)); }

std::uint16_t clamp_mhz(long value, std::uint16_t lo, std::uint16_t hi) {
    return static_cast<std::uint16_t>(std::clamp<long>(value, lo, hi));
}

// Moves `from` at most 5 MHz towards `to`, inside the band.
std::uint16_t slew(std::uint16_t from, long to, std::uint16_t lo, std::uint16_t hi) {
    const long step = std::clamp<long>(to - from, -SLEW_MHZ, SLEW_MHZ);
    return clamp_mhz(from + step, lo, hi);
}

// The first of the voltage and band refusals that applies.
std::optional<Outcome> voltage_or_band_refusal(std::uint16_t voltage_mv, std::uint16_t min_mhz,
                                               std::uint16_t max_mhz) {
    if (voltage_mv > TUNER_HARD_VOLTAGE_CLAMP_MV) {
        return refused(atc::AutotuneConfigError::VoltageOverHardClamp{voltage_mv, TUNER_HARD_VOLTAGE_CLAMP_MV});
    }
    if (min_mhz >= max_mhz) return refused(atc::AutotuneConfigError::FrequencyBandInverted{min_mhz, max_mhz});
    return std::nullopt;
}

Outcome home_fan_refusal(std::uint8_t fan_pwm) {
    return refused(atc::AutotuneConfigError::HomeFanPwmOverCap{fan_pwm, HOME_FAN_PWM_CAP});
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

TunerSample tuner_sample(const brovand_api::MinerState& state, std::uint16_t chip_id) {
    const PowerModel model = power_model(chip_id);
    TunerSample s;
    s.modelled_watts = model.base_w;
    s.max_voltage_mv = 0;
    for (const brovand_api::ChainState& chain : state.chains) {
        const double volts = static_cast<double>(chain.voltage_mv) / 1000.0;
        s.modelled_watts += model.per_chain_w + model.coefficient * volts * volts *
                                                    static_cast<double>(chain.frequency_mhz) *
                                                    static_cast<double>(chain.chips);
        s.max_voltage_mv = std::max(s.max_voltage_mv, chain.voltage_mv);
    }
    s.hashrate_ths = state.hashrate_ghs / 1000.0;
    s.fan_pwm = state.fans.pwm_percent;
    return s;
}

Outcome PowerTargetController::step(std::uint32_t target_watts, bool home_mode, const TunerSample& sample,
                                    DriverPoint& point) {
    if (m_phase == Phase::Disengaged) {
        if (target_watts == 0) return refused(atc::AutotuneConfigError::Disabled{});
        // Later targets are ignored: the controller holds the one it engaged on.
        m_phase = Phase::EngagedWithoutSample;
        m_target_watts = target_watts;
        m_home_mode = home_mode;
        m_stable_ticks = 0;
        m_integral = 0.0;
        m_current_mhz = clamp_mhz(point.freq_mhz, BAND_MIN_MHZ, BAND_MAX_MHZ);
    }
    if (sample.max_voltage_mv > TUNER_HARD_VOLTAGE_CLAMP_MV) {
        m_engaged = false;
        m_integral = 0.0;
        return refused(atc::AutotuneConfigError::VoltageOverHardClamp{sample.max_voltage_mv, TUNER_HARD_VOLTAGE_CLAMP_MV});
    }
    if (m_home_mode && sample.fan_pwm > HOME_FAN_PWM_CAP) {
        m_engaged = false;
        m_integral = 0.0;
        return home_fan_refusal(sample.fan_pwm);
    }
    if (m_phase == Phase::EngagedWithoutSample || m_last_hashrate <= 0.0) {
        m_phase = Phase::EngagedWithSample;
        m_last_hashrate = sample.hashrate_ths;
        m_stable_ticks = 0;
        return Outcome::Probing{};
    }
    const double change = std::abs(sample.hashrate_ths - m_last_hashrate) / m_last_hashrate;
    m_last_hashrate = sample.hashrate_ths;
    if (!(change <= STEADY_RATIO)) {
        m_stable_ticks = 0;
        return Outcome::Probing{};
    }
    if (m_stable_ticks < 255) ++m_stable_ticks;
    if (m_stable_ticks < STEADY_TICKS) return Outcome::Probing{};

    double error = static_cast<double>(m_target_watts) - sample.modelled_watts;
    if (!std::isfinite(error)) error = 0.0;
    const double limit = 6.0 * SLEW_MHZ;
    m_integral = std::clamp(m_integral + KI * error * TICK_S, -limit, limit);
    const double u = std::clamp(KP * error + m_integral, -static_cast<double>(SLEW_MHZ), static_cast<double>(SLEW_MHZ));
    const std::uint16_t next = clamp_mhz(m_current_mhz + std::lround(u), BAND_MIN_MHZ, BAND_MAX_MHZ);
    m_current_mhz = next;
    point.freq_mhz = next;
    m_engaged = true;
    return Outcome::Converged{next, point.voltage_mv};
}

Outcome TunerDriver::tick(const TunerSample& sample) {
    using M = atc::AutotuneMode;
    DriverPoint& p = m_point;
    const auto propose = [&p](std::uint16_t freq, std::uint16_t voltage) -> Outcome {
        p.freq_mhz = freq;
        p.voltage_mv = voltage;
        return Outcome::Converged{freq, voltage};
    };

    if (const auto* m = std::get_if<M::Performance>(&m_mode)) {
        if (auto r = voltage_or_band_refusal(m->voltage_mv, m->freq_min_mhz, m->freq_max_mhz)) return *r;
        return propose(slew(p.freq_mhz, m->freq_max_mhz, m->freq_min_mhz, m->freq_max_mhz), m->voltage_mv);
    }
    if (const auto* m = std::get_if<M::Manual>(&m_mode)) {
        if (auto r = voltage_or_band_refusal(m->voltage_mv, m->freq_min_mhz, m->freq_max_mhz)) return *r;
        const std::uint16_t wanted = std::clamp(m->freq_mhz, m->freq_min_mhz, m->freq_max_mhz);
        return propose(slew(p.freq_mhz, wanted, m->freq_min_mhz, m->freq_max_mhz), m->voltage_mv);
    }
    if (const auto* m = std::get_if<M::HashrateTarget>(&m_mode)) {
        if (auto r = voltage_or_band_refusal(m->voltage_mv, m->freq_min_mhz, m->freq_max_mhz)) return *r;
        if (!positive_finite(m->target_ths)) return refused("hashrate target must be > 0 TH/s");
        const double gap = m->target_ths - sample.hashrate_ths;
        if (std::abs(gap) / m->target_ths <= HASHRATE_TOLERANCE) return propose(p.freq_mhz, m->voltage_mv);
        const long delta = std::lround(std::clamp(1.5 * gap, -double{SLEW_MHZ}, double{SLEW_MHZ}));
        return propose(clamp_mhz(p.freq_mhz + delta, m->freq_min_mhz, m->freq_max_mhz), m->voltage_mv);
    }
    if (const auto* m = std::get_if<M::Heater>(&m_mode)) {
        if (m->voltage_mv > TUNER_HARD_VOLTAGE_CLAMP_MV) {
            return refused(atc::AutotuneConfigError::VoltageOverHardClamp{m->voltage_mv, TUNER_HARD_VOLTAGE_CLAMP_MV});
        }
        if (sample.fan_pwm > HOME_FAN_PWM_CAP) return home_fan_refusal(sample.fan_pwm);
        if (m->freq_min_mhz >= m->freq_max_mhz) {
            return refused(atc::AutotuneConfigError::FrequencyBandInverted{m->freq_min_mhz, m->freq_max_mhz});
        }
        if (m->target_watts == 0) return refused("heater target_watts must be > 0");
        const double target = static_cast<double>(m->target_watts);
        const double gap = target - sample.modelled_watts;
        if (std::abs(gap) / target <= HEATER_TOLERANCE) return propose(p.freq_mhz, m->voltage_mv);
        const long delta = std::lround(std::clamp(2.0 * gap, -double{SLEW_MHZ}, double{SLEW_MHZ}));
        return propose(clamp_mhz(p.freq_mhz + delta, m->freq_min_mhz, m->freq_max_mhz), m->voltage_mv);
    }
    if (const auto* m = std::get_if<M::Efficiency>(&m_mode)) {
        if (auto r = voltage_or_band_refusal(m->voltage_mv, m->freq_min_mhz, m->freq_max_mhz)) return *r;
        if (m_best_mhz) return propose(*m_best_mhz, m->voltage_mv);
        if (!(sample.modelled_watts > 0.0 && sample.hashrate_ths > 0.0)) return Outcome::Probing{};
        const double jth = sample.modelled_watts / sample.hashrate_ths;
        if (!m_previous_jth || jth + 1e-9 < *m_previous_jth) {
            m_previous_jth = jth;
            m_non_improving = 0;
            const long lower = std::max<long>(long{p.freq_mhz} - SLEW_MHZ, m->freq_min_mhz);
            return propose(clamp_mhz(lower, m->freq_min_mhz, m->freq_max_mhz), m->voltage_mv);
        }
        m_previous_jth = jth;
        if (m_non_improving < 255) ++m_non_improving;
        if (m_non_improving < EFFICIENCY_SETTLE_TICKS) return Outcome::Probing{};
        m_best_mhz = p.freq_mhz;
        return propose(p.freq_mhz, m->voltage_mv);
    }
    if (const auto* m = std::get_if<M::PowerTarget>(&m_mode)) {
        return m_controller.step(m->target_watts, m->home_mode, sample, p);
    }
    const auto& q = std::get<M::HashrateQuota>(m_mode);
    if (!positive_finite(q.rated_max_ths)) return refused("hashrate-quota rated_max_ths must be > 0 TH/s");
    if (q.rated_max_watts == 0) return refused("hashrate-quota rated_max_watts must be > 0");
    double ths = 0.0;
    if (q.absolute_ths) {
        if (!positive_finite(*q.absolute_ths)) return refused("hashrate-quota absolute_ths must be > 0 TH/s");
        ths = std::min(double{*q.absolute_ths}, double{q.rated_max_ths});
    } else if (q.fraction) {
        if (!(*q.fraction >= QUOTA_FRACTION_MIN && *q.fraction <= 1.0F)) {
            return refused(fmt::format("hashrate-quota fraction must be in [{}, 1.0], got {}",
                                       brovand_common::text::display_f32(QUOTA_FRACTION_MIN),
                                       brovand_common::text::display_f32(*q.fraction)));
        }
        ths = double{*q.fraction} * double{q.rated_max_ths};
    } else {
        return refused("hashrate-quota requires exactly one of `fraction` or `absolute_ths`");
    }
    const double rated_w = static_cast<double>(q.rated_max_watts);
    const double watts = std::clamp(rated_w / double{q.rated_max_ths} * ths, 1.0, rated_w);
    return m_controller.step(static_cast<std::uint32_t>(std::lround(watts)), q.home_mode, sample, p);
}

Task<void> tuner_driver_task(brovand_common::sync::CancellationToken shutdown, TunerDriverInputs inputs) {
    TunerDriver driver(inputs.mode, inputs.seed_freq_mhz, inputs.seed_voltage_mv);
    brovand_common::clock::Interval timer = brovand_common::clock::interval(
        *inputs.clock, OBSERVER_TICK_PERIOD, brovand_common::clock::MissedTickBehavior::Delay);
    const std::string mode_text = atc::debug(inputs.mode);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), timer.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "TunerDriver shadow observer stopping");
            co_return;
        }
        TunerSample sample;
        if (inputs.runtime) {
            auto state = inputs.runtime->borrow();
            sample = tuner_sample(*state, inputs.chip_id);
        } else {
            sample = tuner_sample(brovand_api::MinerState{}, inputs.chip_id);
        }
        const Outcome outcome = driver.tick(sample);
        BROVAND_INFO(TARGET, "TunerDriver shadow (OBSERVE-ONLY): outcome LOGGED, NOT actuated",
                     blog::text("tuner_mode", mode_text), blog::text("outcome", atc::debug(outcome)),
                     blog::field("driver_freq_mhz", driver.point().freq_mhz),
                     blog::field("driver_voltage_mv", driver.point().voltage_mv),
                     blog::field("actual_watts", sample.modelled_watts), blog::field("hashrate_ths", sample.hashrate_ths),
                     blog::field("voltage_mv", sample.max_voltage_mv), blog::field("fan_pwm", sample.fan_pwm));
    }
}

}  // namespace brovand::daemon

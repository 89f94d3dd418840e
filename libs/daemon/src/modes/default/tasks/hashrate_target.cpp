#include <brovand/modes/default/tasks/hashrate_target.hpp>

#include <algorithm>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <cmath>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_autotuner::config::PresetFailureReason;
using brovand_autotuner::config::TunerStep;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::string_view SHADOW_TARGET = "vnish_phase_shadow";
constexpr float RATIO_THRESHOLD = 0.95F;
constexpr std::uint32_t FREQUENCY_ROUNDS = 15;
constexpr std::uint32_t VOLTAGE_STEP_MV10 = 500;
constexpr std::uint32_t HIGHER_VOLT_OFFSET_MV10 = 200;
constexpr std::uint16_t CHIP_FREQ_STEP_MHZ = 5;

}  // namespace

std::string_view debug_name(VnishPhase phase) {
    switch (phase) {
        case VnishPhase::Idle:
            return "Idle";
        case VnishPhase::InitPresets:
            return "InitPresets";
        case VnishPhase::FindMinVolt:
            return "FindMinVolt";
        case VnishPhase::AdjustChipFreqs:
            return "AdjustChipFreqs";
        case VnishPhase::TuneChipFreqs:
            return "TuneChipFreqs";
        case VnishPhase::FinalVolt:
            return "FinalVolt";
        case VnishPhase::Done:
            return "Done";
        case VnishPhase::Failed:
            return "Failed";
    }
    return "Idle";
}

VnishReading vnish_reading(const brovand_api::MinerState& state) {
    VnishReading r;
    r.current_ths = state.hashrate_ghs / 1000.0;
    // Ten times the highest chain voltage (0 with no chains).
    std::uint16_t highest_mv = 0;
    for (const brovand_api::ChainState& chain : state.chains) highest_mv = std::max(highest_mv, chain.voltage_mv);
    r.voltage_mv10 = static_cast<std::uint32_t>(highest_mv) * 10;
    for (const brovand_api::ChainState& chain : state.chains) {
        const std::uint64_t sum = r.hw_errors_total + chain.errors;
        r.hw_errors_total = sum < r.hw_errors_total ? UINT64_MAX : sum;
    }
    return r;
}

VnishTick VnishPhaseAdapter::step(const VnishReading& reading) {
    VnishTick tick;
    const bool later = !m_first_tick;
    m_first_tick = false;

    // A counter that went down (a chain restarted) is no increase.
    if (m_previous_errors && reading.hw_errors_total > *m_previous_errors) {
        tick.hw_errors_increase = reading.hw_errors_total - *m_previous_errors;
    }
    m_previous_errors = reading.hw_errors_total;

    if (!m_configured && !m_baseline && reading.current_ths > 0.0) m_baseline = reading.current_ths;
    tick.target_ths = m_configured ? *m_configured : m_baseline.value_or(0.0);
    if (std::isfinite(reading.current_ths) && std::isfinite(tick.target_ths) && tick.target_ths > 0.0) {
        tick.hashrate_ratio = static_cast<float>(std::max(reading.current_ths / tick.target_ths, 0.0));
    }
    const bool good = tick.hashrate_ratio >= RATIO_THRESHOLD && tick.hw_errors_increase == 0;

    const VnishPhase before = m_phase;
    const std::uint32_t stable_before = m_last_stable_mv10;
    switch (m_phase) {
        case VnishPhase::Idle:
            m_phase = VnishPhase::InitPresets;
            break;
        case VnishPhase::InitPresets:
            if (later) {
                m_phase = VnishPhase::FindMinVolt;
                m_last_stable_mv10 = reading.voltage_mv10;
            }
            break;
        case VnishPhase::FindMinVolt:
            if (later && good) {
                m_last_stable_mv10 = reading.voltage_mv10;
            } else if (later) {
                m_phase = VnishPhase::AdjustChipFreqs;
            }
            break;
        case VnishPhase::AdjustChipFreqs:
            if (later && (tick.hw_errors_increase > 0 || tick.hashrate_ratio >= RATIO_THRESHOLD)) {
                m_phase = VnishPhase::TuneChipFreqs;
                m_round = 0;
            }
            break;
        case VnishPhase::TuneChipFreqs:
            if (m_round < FREQUENCY_ROUNDS) {
                ++m_round;
            } else {
                m_phase = VnishPhase::FinalVolt;
            }
            break;
        case VnishPhase::FinalVolt:
            if (later) m_phase = tick.hw_errors_increase > 0 ? VnishPhase::Failed : VnishPhase::Done;
            break;
        case VnishPhase::Done:
        case VnishPhase::Failed:
            break;
    }

    using P = VnishPhase;
    const P after = m_phase;
    if (before == P::Idle && after == P::InitPresets) {
        tick.action = TunerStep::ApplyPreset{};
    } else if ((before == P::InitPresets || before == P::FindMinVolt) && after == P::FindMinVolt) {
        tick.action = TunerStep::StepVoltageDown{VOLTAGE_STEP_MV10};
    } else if (before == P::FindMinVolt && after == P::AdjustChipFreqs) {
        tick.action = TunerStep::LockVoltageAndAdvance{stable_before, HIGHER_VOLT_OFFSET_MV10};
    } else if (before == P::AdjustChipFreqs && after == P::AdjustChipFreqs) {
        tick.action = TunerStep::RaiseChipFreq{CHIP_FREQ_STEP_MHZ};
    } else if (before == P::AdjustChipFreqs && after == P::TuneChipFreqs) {
        tick.action = TunerStep::TuneChipFreqsRound{m_round + 1};
    } else if (before == P::TuneChipFreqs && after == P::TuneChipFreqs) {
        tick.action = TunerStep::TuneChipFreqsRound{m_round};
    } else if (before == P::TuneChipFreqs && after == P::FinalVolt) {
        tick.action = TunerStep::AdvanceToFinalVolt{};
    } else if (before == P::FinalVolt && after == P::Done) {
        tick.action = TunerStep::MarkPresetTuned{};
    } else if (before == P::FinalVolt && after == P::Failed) {
        tick.action = TunerStep::MarkPresetFailed{PresetFailureReason::FinalVoltVerificationFailed};
    } else if (before == P::Failed && after == P::Failed) {
        tick.action = TunerStep::MarkPresetFailed{PresetFailureReason::Phase4DivergedAndFinalVerifyFailed};
    } else {
        tick.action = TunerStep::NoOp{};
    }
    tick.phase = after;
    tick.round = m_round;
    return tick;
}

Task<void> hashrate_target_task(brovand_common::sync::CancellationToken shutdown,
                                brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                                std::optional<double> target_ths, brovand_common::clock::Clock* clock) {
    VnishPhaseAdapter adapter(target_ths);
    brovand_common::clock::Interval timer = brovand_common::clock::interval(*clock, OBSERVER_TICK_PERIOD);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), timer.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "VnishPhaseAdapter shadow observer stopping");
            co_return;
        }
        VnishReading reading;
        {
            auto state = runtime.borrow();
            reading = vnish_reading(*state);
        }
        const VnishTick tick = adapter.step(reading);
        BROVAND_INFO(SHADOW_TARGET, "VnishPhaseAdapter shadow (OBSERVE-ONLY): action LOGGED, NOT actuated",
                     blog::text("phase", debug_name(tick.phase)), blog::field("phase4_round", tick.round),
                     blog::text("action", brovand_autotuner::config::debug(tick.action)),
                     blog::field("voltage_mv10", reading.voltage_mv10),
                     blog::field("hw_errors_sum", tick.hw_errors_increase),
                     blog::field("hashrate_ratio", tick.hashrate_ratio),
                     blog::field("current_ths", reading.current_ths), blog::field("target_ths", tick.target_ths));
    }
}

}  // namespace brovand::daemon

#pragma once
// The hashrate-target phase machine as an observe-only shadow: every 30 s it
// advances a fixed sequence of tuning phases on the live runtime state and
// logs the phase and the action it would take. Nothing is actuated.

#include <brovand_api/miner_state.hpp>
#include <brovand_autotuner/config/actions.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::chrono::seconds OBSERVER_TICK_PERIOD{30};

enum class VnishPhase : std::uint8_t {
    Idle = 0,
    InitPresets = 1,
    FindMinVolt = 2,
    AdjustChipFreqs = 3,
    TuneChipFreqs = 4,
    FinalVolt = 5,
    Done = 6,
    Failed = 7,
};
[[nodiscard]] std::string_view debug_name(VnishPhase phase);

// One tick's readings: the hashrate in TH/s, the highest chain voltage in
// mV x 10 and the chains' summed hardware-error count.
struct VnishReading {
    double current_ths = 0.0;
    std::uint32_t voltage_mv10 = 0;
    std::uint64_t hw_errors_total = 0;
};

// What one tick decided, with the figures the log shows.
struct VnishTick {
    VnishPhase phase = VnishPhase::Idle;
    brovand_autotuner::config::TunerStep action;
    std::uint32_t round = 0;
    std::uint64_t hw_errors_increase = 0;
    float hashrate_ratio = 0.0F;
    double target_ths = 0.0;
};

class VnishPhaseAdapter {
public:
    // `target_ths`: the configured target; without one the first hashrate
    // above 0 becomes the target.
    explicit VnishPhaseAdapter(std::optional<double> target_ths) : m_configured(target_ths) {}

    VnishTick step(const VnishReading& reading);

    [[nodiscard]] VnishPhase phase() const { return m_phase; }

private:
    std::optional<double> m_configured;
    std::optional<double> m_baseline;
    std::optional<std::uint64_t> m_previous_errors;
    VnishPhase m_phase = VnishPhase::Idle;
    std::uint32_t m_last_stable_mv10 = 0;
    std::uint32_t m_round = 0;
    bool m_first_tick = true;
};

// The readings of one runtime state.
[[nodiscard]] VnishReading vnish_reading(const brovand_api::MinerState& state);

// Logs every tick; ends on the token with a log line. `clock` outlives the
// task.
[[nodiscard]] brovand_common::runtime::Task<void> hashrate_target_task(
    brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, std::optional<double> target_ths,
    brovand_common::clock::Clock* clock);

}  // namespace brovand::daemon

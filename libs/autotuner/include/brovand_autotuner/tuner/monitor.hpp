#pragma once
// The background monitor: after a tuning run it keeps the tuned chains safe
// and efficient until the mode cancels it. It holds every chip under its
// ceilings (fan clamp, thermal, sensor safety), backs off erroring chips and
// boosts clean ones, watches for aging and, every tick, works through the
// statistics the dispatcher sent since the last one.
//
// The monitor is the run's last step and inherits the run's exclusive use of
// the AutoTuner; everything here runs in that one task.

#include <brovand_autotuner/aging_tracker.hpp>
#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/tuner/fan_thermal.hpp>
#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_autotuner/tuner/post_tune.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <brovand_common/clock.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace brovand_autotuner::tuner {

struct AutoTuner;

// What outlives one monitor: kept in the AutoTuner (its `monitor` member), so
// a later monitor of the same tuner continues from it.
struct MonitorState {
    // Monitor ticks counted by the post-tune check, frozen at 5: the check
    // runs once in the life of the tuner.
    std::uint32_t post_tune_ticks = 0;
    // Share of erroring chips before tuning, 0 to 1.
    double pre_tune_error_fraction = 0.0;
    // Chains whose backup profile this tuner saved before optimising; only
    // these are rolled back (an older run's backup on disk is not ours).
    std::set<std::uint8_t> backup_saved_chains;
    // The accepted work's cost before and after tuning, once measured.
    std::optional<AcceptedWorkEfficiency> accepted_work_efficiency;
    // The account when the first monitor started: the post-tune cost is the
    // work accepted after it.
    std::optional<AcceptedWork> work_at_monitor_start;
    bool monitor_started = false;
};

// A chip the re-characterization gave a new operating frequency.
struct RecharacterizedChip {
    std::uint8_t chain_id = 0;
    std::uint8_t chip = 0;
    std::uint16_t freq_mhz = 0;
    friend bool operator==(const RecharacterizedChip&, const RecharacterizedChip&) = default;
};

// Searches the flagged chips again, chain by chain, merges the graded results
// into the chains' profiles, runs the chips there and saves the profiles
// (and, unless cancelled before a chain, the resume state). Gives the chips
// whose profile entry changed. A chain a frequency ceiling holds below the
// frequencies under test is not re-characterized: its flagged chips go back
// to what they ran before the search (`running`, else their profile's
// frequency under today's ceiling).
[[nodiscard]] brovand_common::runtime::Task<std::vector<RecharacterizedChip>> recharacterize_flagged_chips(
    AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx, brovand_common::sync::CancellationToken cancel,
    std::vector<aging_tracker::ChipKey> flagged, std::map<aging_tracker::ChipKey, std::uint16_t> running = {});

// The per-snapshot health checks of one chain: the sensor-missing safety,
// the board-fault check, dead-chip masking, hashrate-deficit and error
// back-offs, boost-back towards the tuned frequency, then the chain's work
// time and barrier after any change (or the settled phase after none).
[[nodiscard]] brovand_common::runtime::Task<void> check_chain_health(AutoTuner& tuner, CommandSender commands,
                                                                     LimiterTable& limiters,
                                                                     chip_health::ChipHealthTracker& health,
                                                                     chip_stats::ChipStatsSnapshot snapshot);

// One monitor's working state, dropped when it ends.
class BackgroundMonitor {
public:
    // The start-up steps that need no await: health assessment, per-chip
    // limiter records at their profile frequencies, the active-limiter label,
    // thermal settings, the aging detector as configured and the DPS target.
    [[nodiscard]] static BackgroundMonitor start(AutoTuner& tuner);

    // Sends the start-up fan-clamp ceilings as one batch per chain; a ceiling
    // the dispatcher refuses stays unrecorded and is tried again on the
    // chain's next snapshot.
    [[nodiscard]] brovand_common::runtime::Task<void> send_startup_fan_clamp(AutoTuner& tuner,
                                                                             CommandSender commands);

    // One tick: the silicon-profile re-apply, the post-tune check, the power
    // schedule and every fifth tick the power snapshot; then drains
    // `stats_rx` without waiting and handles every snapshot in arrival order
    // (calibration, fan clamp, thermal compensation, sensor safety, health
    // checks, statistics and aging); then re-characterizes aging chips.
    [[nodiscard]] brovand_common::runtime::Task<void> tick(AutoTuner& tuner, CommandSender commands,
                                                           StatsReceiver& stats_rx,
                                                           brovand_common::sync::CancellationToken cancel);

    // A live command: a new objective is applied and its acknowledgement
    // sent back; a silicon-profile selection is stored and answered.
    [[nodiscard]] brovand_common::runtime::Task<void> handle_command(AutoTuner& tuner, CommandSender commands,
                                                                     LiveTunerCommand command);

    // The handling of one drained snapshot.
    [[nodiscard]] brovand_common::runtime::Task<void> process_snapshot(AutoTuner& tuner, CommandSender commands,
                                                                       chip_stats::ChipStatsSnapshot snapshot);

    // After the tick's drain: re-characterizes the aging-flagged chips,
    // re-bases them and un-flags them.
    [[nodiscard]] brovand_common::runtime::Task<void> recharacterize(AutoTuner& tuner, CommandSender commands,
                                                                     StatsReceiver& stats_rx,
                                                                     brovand_common::sync::CancellationToken cancel);

    // A chip was re-characterized to `freq_mhz`: its limiter record and the
    // health tracker start from there, so a later back-off or boost steps
    // from the new frequency rather than the old one.
    void rebase_chip(std::uint8_t chain_id, std::uint8_t chip, std::uint16_t freq_mhz);
    // Every record re-based on its chip's profile frequency, with the
    // active-limiter label and average frequency recomputed.
    void rebase_all(AutoTuner& tuner);

    [[nodiscard]] const LimiterTable& limiters() const noexcept { return m_limiters; }
    [[nodiscard]] LimiterTable& limiters() noexcept { return m_limiters; }
    [[nodiscard]] const chip_health::ChipHealthTracker& health() const noexcept { return m_health; }
    [[nodiscard]] chip_health::ChipHealthTracker& health() noexcept { return m_health; }
    [[nodiscard]] const std::map<std::uint8_t, ChainThermalSettings>& thermal() const noexcept { return m_thermal; }
    [[nodiscard]] std::optional<aging_tracker::AgingTracker>& aging() noexcept { return m_aging; }
    [[nodiscard]] std::uint32_t five_tick_counter() const noexcept { return m_five_tick; }
    [[nodiscard]] std::optional<std::uint32_t> dps_target() const noexcept { return m_dps_target; }

private:
    LimiterTable m_limiters;
    chip_health::ChipHealthTracker m_health;
    std::map<std::uint8_t, ChainThermalSettings> m_thermal;
    std::optional<aging_tracker::AgingTracker> m_aging;
    std::uint32_t m_five_tick = 0;
    std::optional<std::uint32_t> m_dps_target;
};

// Readers call the tuner's published records stale 15 s after their stamp,
// while a run can be busy for much longer without publishing anything new (a
// warm-start ramp and verification, a stable monitor's whole period): for as
// long as the run lives, its records are stamped again every `period`. Never
// ends by itself.
inline constexpr std::chrono::seconds RECORD_RESTAMP_PERIOD{10};
[[nodiscard]] brovand_common::runtime::Task<void> restamp_while_running(const AutoTuner& tuner,
                                                                        brovand_common::clock::Duration period);

// The monitor task: start-up, then ticks every background_interval_s (the
// first at once) until `cancel` is cancelled; clears the average effective
// frequency on the way out.
[[nodiscard]] brovand_common::runtime::Task<void> run_background_monitor(
    AutoTuner& tuner, CommandSender commands, StatsReceiver stats_rx,
    brovand_common::sync::CancellationToken cancel);

}  // namespace brovand_autotuner::tuner

/*
 * Watches tuned chips in the background and keeps adjusting them until cancelled. Starting builds
 * a limiter record per chip from the stored profiles, a start-up fan clamp follows, and then a
 * loop alternates between timer ticks and live commands. A tick first applies whatever moves whole
 * chains, then drains the queued statistics and runs the per-window checks. These steps share one
 * limiter table, and the health tracker holds its own copy of the chip frequencies, so code that
 * moves chips from outside the checks must rebase both. A second task re-stamps the published
 * records alongside the loop.
 */
#include <brovand_autotuner/tuner/monitor.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/dps_apply.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_autotuner/tuner/power_snapshot.hpp>
#include <brovand_autotuner/tuner/silicon_profile.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
using brovand_common::runtime::Task;
using brovand_common::text::display_f32;

// Base thresholds before any immersion offset, °C.
constexpr float THRESHOLD_C = 60.0F;
constexpr float EMERGENCY_C = 75.0F;
// Above this PWM the fans clearly cool by air, immersion or not.
constexpr std::uint8_t IMMERSION_MAX_PWM = 20;

// Looks for the most specific answer first: the chip id recorded for the chain, then the family
// the health tracker holds, and last the tuner-wide chip id, which may not describe a chain on a
// mixed machine.
std::uint16_t chain_family(const AutoTuner& tuner, const chip_health::ChipHealthTracker& health,
                           std::uint8_t chain_id) {
    if (const auto it = tuner.chain_chip_ids.find(chain_id); it != tuner.chain_chip_ids.end()) return it->second;
    if (const auto it = health.chain_families().find(chain_id); it != health.chain_families().end()) {
        return it->second;
    }
    return tuner.chip_id;
}

// The immersion offset that applies to this chain's thresholds, with the
// operator told why one is refused.
float immersion_offset(const config::AutoTunerConfig& cfg) {
    if (!cfg.immersion_mode) return 0.0F;
    // The limit itself is accepted: PWM 20 may still get the offset, while 21 is refused.
    if (cfg.current_fan_pwm > IMMERSION_MAX_PWM) {
        BROVAND_WARN(TARGET,
                     "SAFETY: immersion_mode enabled but fans running at PWM {} — this looks like air cooling. "
                     "Ignoring immersion offset to protect chips. Set fan PWM <= 20 or disable immersion_mode.",
                     cfg.current_fan_pwm, blog::field("fan_pwm", cfg.current_fan_pwm));
        return 0.0F;
    }
    // A PWM of 0 would mean no airflow at all on an air-cooled machine, so this reading needs
    // explicit confirmation. Values from 1 to 20 pass without it.
    if (cfg.current_fan_pwm == 0 && !cfg.immersion_confirmed) {
        BROVAND_WARN(TARGET,
                     "SAFETY: immersion_mode enabled with fan_pwm=0 but immersion_confirmed=false — refusing to apply "
                     "immersion offset. Set immersion_confirmed=true in config if this miner is truly "
                     "immersion-cooled.");
        return 0.0F;
    }
    BROVAND_INFO(TARGET, "Immersion mode: thermal thresholds raised by {}C", display_f32(cfg.immersion_temp_offset_c),
                 blog::field("offset_c", cfg.immersion_temp_offset_c),
                 blog::field("confirmed", cfg.immersion_confirmed));
    return cfg.immersion_temp_offset_c;
}

}  // namespace

// Builds the monitor's state without sending any chip command; send_startup_fan_clamp does the
// first sending. Profiles must already be in the tuner, since health, limiters and thermal
// settings are all derived from them.
BackgroundMonitor BackgroundMonitor::start(AutoTuner& tuner) {
    BackgroundMonitor m;
    // The baseline is taken once per tuner. A later monitor keeps the first one, so the post-tune
    // energy cost still covers the work accepted since monitoring first began.
    if (!tuner.monitor.monitor_started) {
        tuner.monitor.monitor_started = true;
        if (tuner.accepted_work) tuner.monitor.work_at_monitor_start = tuner.accepted_work();
    }
    const config::AutoTunerConfig& cfg = tuner.settings;
    m.m_health = chip_health::ChipHealthTracker::from_profiles(tuner.profiles);
    // Stored even before anyone subscribes: a reader that comes later sees
    // the monitor's first assessment rather than nothing.
    const std::uint64_t unix_s = brovand_common::clock::unix_seconds_now(tuner.clock);
    notify_status_changed(tuner.chip_health_tx, telemetry::ChipHealthSnapshot{unix_s, m.m_health.snapshot()});

    // Fan-clamp ceilings are not recorded here: the start-up batch sends them
    // and records each one the dispatcher acknowledged.
    for (const auto& [chain_id, profile] : tuner.profiles) {
        const std::uint16_t family = chain_family(tuner, m.m_health, chain_id);
        for (const auto& chip : profile.chips) {
            // Keyed by chain and then chip, an order the per-chain walks elsewhere depend on. The
            // starting point is the frequency the profile says the chip runs at.
            m.m_limiters.emplace(std::pair{chain_id, chip.chip_index},
                                 fresh_limiter(chain_id, chip.chip_index, family, chip.operating_mhz));
        }
    }
    tuner.active_limiting_factor = chip_stats::limiter_reason(m.m_limiters);

    if (cfg.thermal_compensation) {
        for (const auto& [chain_id, profile] : tuner.profiles) {
            const float offset = immersion_offset(cfg);
            ChainThermalSettings t;
            t.ladder = family_ladder(chain_family(tuner, m.m_health, chain_id));
            t.derating_per_c = cfg.thermal_derating_per_c;
            // Both limits move by the same offset, so the 15 degrees between derating and
            // emergency stay: an offset of 10 gives 70 and 85.
            t.threshold_c = THRESHOLD_C + offset;
            t.emergency_c = EMERGENCY_C + offset;
            t.hysteresis_c = cfg.thermal_hysteresis_c;
            BROVAND_INFO(TARGET, "Thermal compensation enabled — derating {}%/C above {}C, emergency at {}C",
                         display_f32(t.derating_per_c * 100.0F), display_f32(t.threshold_c),
                         display_f32(t.emergency_c), blog::field("chain_id", chain_id),
                         blog::field("derating_per_c", t.derating_per_c), blog::field("threshold_c", t.threshold_c),
                         blog::field("emergency_c", t.emergency_c), blog::field("immersion", offset != 0.0F));
            m.m_thermal.emplace(chain_id, t);
        }
    }
    if (cfg.aging_detection) {
        BROVAND_INFO(TARGET, "Aging detection enabled — monitoring long-term chip degradation trends");
        m.m_aging.emplace();
    }
    // Without a non-zero power target the optional stays empty, and the call below is given 0.
    if (cfg.target_mode == config::TargetMode::Power && cfg.target_watts != 0) m.m_dps_target = cfg.target_watts;
    store_chain_result(tuner, m.m_dps_target.value_or(0));
    m.m_five_tick = 0;
    return m;
}

Task<void> BackgroundMonitor::send_startup_fan_clamp(AutoTuner& tuner, CommandSender commands) {
    std::vector<std::uint8_t> chains;
    // Relies on the table being sorted by chain, which makes comparing with the last id enough to
    // drop duplicates. Collecting the ids first also keeps the awaited sends below out of an
    // iteration over m_limiters.
    for (const auto& [key, s] : m_limiters) {
        if (chains.empty() || chains.back() != key.first) chains.push_back(key.first);
    }
    for (const std::uint8_t chain_id : chains) {
        co_await apply_fan_clamp(tuner, commands, m_limiters, &m_health, chain_id);
    }
    // Computed again because the value from start predates the clamps just sent.
    tuner.active_limiting_factor = chip_stats::limiter_reason(m_limiters);
}

Task<void> BackgroundMonitor::process_snapshot(AutoTuner& tuner, CommandSender commands,
                                               chip_stats::ChipStatsSnapshot snapshot) {
    // Goes first so that the measured watts are compared with the frequencies in force before this
    // window's checks change them. The clamp, thermal and health steps then work on the limiter
    // table in turn, and the statistics come after them to report the result.
    calibrate_power_model(tuner, m_limiters, snapshot, m_five_tick);
    co_await apply_fan_clamp(tuner, commands, m_limiters, &m_health, snapshot.chain_id);
    co_await apply_thermal_compensation(tuner, commands, m_limiters, &m_health, m_thermal, snapshot);
    co_await check_chain_health(tuner, commands, m_limiters, m_health, snapshot);
    update_chip_statistics(tuner, m_limiters, m_health, snapshot);
    if (m_aging) (void)m_aging->update(snapshot);
}

Task<void> BackgroundMonitor::tick(AutoTuner& tuner, CommandSender commands, StatsReceiver& stats_rx,
                                   brovand_common::sync::CancellationToken cancel) {
    co_await apply_silicon_profile(tuner, tuner.silicon_profile, commands, m_limiters);
    for (const std::uint8_t chain_id : co_await post_tune_check(tuner, commands, m_limiters)) {
        // The chips now run the backup's frequencies: later back-offs and
        // boosts must step from those, not from the rolled-back tuning.
        for (const auto& chip : tuner.profiles.at(chain_id).chips) {
            rebase_chip(chain_id, chip.chip_index, chip.operating_mhz);
        }
    }
    // The schedule can move whole chains, so it is given rebase_all to bring limiters and health
    // back in line with the profiles.
    co_await run_dps_schedule(tuner, commands, m_limiters, m_dps_target, [this, &tuner] { rebase_all(tuner); });
    const std::uint32_t old = m_five_tick;
    // Counts 0 to 4 and wraps, so starting from 0 the fifth tick is the first to publish power.
    // Windows processed later in that same tick see the 0 as well, which is what lets
    // calibrate_power_model run.
    m_five_tick = old >= 4 ? 0 : old + 1;
    if (m_five_tick == 0) publish_power_snapshot(tuner);
    // The dispatcher cuts a chain's counts into short snapshots (a second
    // each by default); the checks count windows, and a second of a chip's
    // nonces is mostly none. The snapshots of one chain's window that came
    // since the last tick are judged as one, as the tuning phases add theirs.
    std::vector<chip_stats::ChipStatsSnapshot> windows;
    for (;;) {
        auto next = stats_rx.try_recv();
        if (!next) break;
        // Chain and epoch must both match. Ten snapshots of chain 0 in epoch 7 become one window,
        // while the first one of epoch 8 opens another, so counts from different measurement
        // periods are not mixed.
        auto same = std::find_if(windows.begin(), windows.end(), [&](const chip_stats::ChipStatsSnapshot& w) {
            return w.chain_id == next->chain_id && w.measurement_epoch == next->measurement_epoch;
        });
        if (same != windows.end()) same->merge(*next);
        else windows.push_back(std::move(*next));
    }
    // Awaited one after another, since each window's checks read and change the same limiters.
    for (chip_stats::ChipStatsSnapshot& window : windows) co_await process_snapshot(tuner, commands, std::move(window));
    // Draws on the same receiver, so running it before the drain could use up snapshots the checks
    // above need.
    co_await recharacterize(tuner, commands, stats_rx, cancel);
}

// Runs from the same loop as tick and never alongside it, so it can change profiles and limiters
// without a lock. A command that is not a target mode change must be a silicon profile selection,
// or std::get throws.
Task<void> BackgroundMonitor::handle_command(AutoTuner& tuner, CommandSender commands, LiveTunerCommand command) {
    if (auto* change = std::get_if<LiveTunerCommand::TargetModeChange>(&command)) {
        LiveTunerAck ack = co_await apply_live_target_mode(std::move(change->mode), tuner, commands,
                                                           [this, &tuner] { rebase_all(tuner); });
        // The API may have stopped waiting; the mode is recorded either way.
        (void)change->reply.send(std::move(ack));
        co_return;
    }
    auto& selection = std::get<LiveTunerCommand::SiliconProfileSelection>(command);
    SiliconProfileKey key{std::move(selection.key_first), std::move(selection.key_second)};
    // Gets no command sender, so the selection is only recorded here; the apply_silicon_profile
    // call at the start of the next tick is what can bring it to the chips.
    SiliconSelectionAck ack = select_silicon_profile(tuner, tuner.silicon_profile, std::move(key),
                                                     std::move(selection.selection), std::move(selection.rows));
    (void)selection.reply.send(std::move(ack));
}

// The limiters have to be re-evaluated first, because the health tracker is then given their
// effective frequencies.
void BackgroundMonitor::rebase_all(AutoTuner& tuner) {
    chip_stats::evaluate_limiters(tuner, m_limiters);
    for (const auto& [key, s] : m_limiters) m_health.set_current_freq(key.first, key.second, s.effective_mhz);
}

void BackgroundMonitor::rebase_chip(std::uint8_t chain_id, std::uint8_t chip, std::uint16_t freq_mhz) {
    const auto it = m_limiters.find(std::pair{chain_id, chip});
    // A chip without a limiter record is not monitored, so it is left alone rather than added.
    if (it == m_limiters.end()) return;
    ChipLimiterState& s = it->second;
    s.profile_mhz = freq_mhz;
    s.base_mhz = freq_mhz;
    // The error, boost and silence counts were gathered at the old frequency. Carried over, they
    // could trigger a back-off or block a boost at a frequency that has not been judged yet.
    s.error_windows = 0;
    s.clear_deficit();
    s.clean_windows = 0;
    s.boost_attempts = 0;
    s.zero_nonce_windows = 0;
    // Must precede the health update: the effective frequency is derived here from the new base
    // and may be lower than freq_mhz where a limit still applies.
    chip_stats::recompute_limits(s);
    m_health.set_current_freq(chain_id, chip, s.effective_mhz);
}

// Has no exit of its own and ends only when the select that runs it drops it. Beats missed during
// a stall are skipped, not made up in a burst.
Task<void> restamp_while_running(const AutoTuner& tuner, brovand_common::clock::Duration period) {
    auto beat = brovand_common::clock::interval(*tuner.clock, period, brovand_common::clock::MissedTickBehavior::Skip);
    for (;;) {
        (void)co_await beat.tick();
        restamp_published(tuner);
    }
}

namespace {

Task<void> serve_ticks_and_commands(BackgroundMonitor& monitor, AutoTuner& tuner, CommandSender commands,
                                    StatsReceiver& stats_rx, std::shared_ptr<LiveCommandReceiver> live,
                                    brovand_common::clock::Duration period,
                                    brovand_common::sync::CancellationToken cancel) {
    auto timer = brovand_common::clock::interval(*tuner.clock, period);
    for (;;) {
        // A tick or command can take long, and cancellation may arrive meanwhile; checking here
        // avoids starting another wait.
        if (cancel.is_cancelled()) break;
        if (live) {
            auto won = co_await brovand_common::runtime::select(cancel.cancelled(), timer.tick(), live->recv());
            if (won.index() == 0) break;
            if (won.index() == 2) {
                auto command = std::move(std::get<2>(won));
                if (!command) {
                    // Closed: keep ticking without it.
                    live.reset();
                    continue;
                }
                // A command does not count as a tick: the loop goes back to waiting, and the
                // checks run when the timer next fires.
                co_await monitor.handle_command(tuner, commands, std::move(*command));
                continue;
            }
        } else {
            auto won = co_await brovand_common::runtime::select(cancel.cancelled(), timer.tick());
            if (won.index() == 0) break;
        }
        co_await monitor.tick(tuner, commands, stats_rx, cancel);
    }
}

}  // namespace

Task<void> run_background_monitor(AutoTuner& tuner, CommandSender commands, StatsReceiver stats_rx,
                                  brovand_common::sync::CancellationToken cancel) {
    BackgroundMonitor monitor = BackgroundMonitor::start(tuner);
    co_await monitor.send_startup_fan_clamp(tuner, commands);
    // An interval of 0 is raised to one second, since a timer with no period could not pace the
    // loop. The re-stamping beat uses this period or RECORD_RESTAMP_PERIOD, whichever is shorter.
    const brovand_common::clock::Duration period =
        std::chrono::seconds(std::max<std::uint64_t>(tuner.settings.background_interval_s, 1));
    // Handed over once: a later monitor of the same tuner finds none.
    std::shared_ptr<LiveCommandReceiver> live = std::move(tuner.live_commands);
    tuner.live_commands.reset();
    // The beat never ends by itself: it stops when the monitor does.
    (void)co_await brovand_common::runtime::select(
        serve_ticks_and_commands(monitor, tuner, commands, stats_rx, std::move(live), period, cancel),
        restamp_while_running(tuner, std::min<brovand_common::clock::Duration>(period, RECORD_RESTAMP_PERIOD)));
    // With the monitor gone nobody updates this average, so it is cleared rather than left to go
    // stale.
    tuner.avg_frequency_mhz.reset();
    BROVAND_INFO(TARGET, "Auto-tuner background monitor stopping");
}

}  // namespace brovand_autotuner::tuner

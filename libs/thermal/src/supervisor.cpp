/*
 * Turns one set of coolant, fan and board readings into a list of protective actions. An evaluate
 * pass advances two clocks, then checks coolant, fans and boards in that order; a coolant or fan
 * failure ends the pass with a single cut_all. On a board, unreliable sensors are filtered out
 * before the hottest remaining values meet the panic, hot and target limits. Sensor history, trip
 * flags and recovery counts persist per chain in m_boards, so a result depends on earlier passes.
 * Steps up and down share one cooldown clock. No lock is taken here, so concurrent callers must
 * serialize access.
 */
#include <brovand_thermal/supervisor.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_thermal {

namespace {

constexpr std::string_view TARGET = "brovand_thermal::supervisor";

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. For example
// 4294967290 + 10 wraps to 4, which is below a, so the result is pinned at the maximum.
std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t s = a + b;
    return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

// A position with no track yet counts as not dropped.
bool is_dropped(const std::vector<SensorTrack>& tracks, std::size_t pos) {
    return pos < tracks.size() && tracks[pos].dropped;
}

// Median-distance filter over one list of readings. Returns the positions
// dropped in this pass.
std::vector<std::uint8_t> filter_sensors(const std::vector<float>& readings, std::vector<SensorTrack>& tracks,
                                         float threshold, std::uint32_t max_bad) {
    // Dropped sensors are left out of the median, so a sensor already judged bad cannot shift the
    // reference for the others.
    std::vector<float> values;
    values.reserve(readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (!is_dropped(tracks, i)) {
            values.push_back(readings[i]);
        }
    }
    std::vector<std::uint8_t> dropped;
    // A lone reading has nothing to be compared with, so no verdict is given and the bad counts
    // stay as they are.
    if (values.size() < 2) {
        return dropped;
    }
    // NaN has no place in an order; total order puts it at the ends, and such
    // readings count as implausible below anyway.
    std::sort(values.begin(), values.end(), [](float a, float b) {
        // Plain a < b is not a strict weak ordering once NaN is present, and std::sort requires
        // one. Here NaNs compare equal to each other and gather at the end.
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    const std::size_t n = values.size();
    // An even count averages the two middle values. With {50, NaN} the median is itself NaN; the
    // distance test is then false for 50, which passes as good, and the NaN is caught by the
    // isfinite test.
    const float median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0F;
    for (std::size_t i = 0; i < readings.size() && i < tracks.size(); ++i) {
        SensorTrack& t = tracks[i];
        if (t.dropped) {
            continue;
        }
        const float r = readings[i];
        // With readings 50, 52 and 90 and a threshold of 10 the median is 52, so 90 is 38 away and
        // counts as bad. A distance equal to the threshold still passes.
        if (!std::isfinite(r) || std::fabs(r - median) > threshold) {
            t.bad_count = add_sat(t.bad_count, 1);
            if (t.bad_count >= max_bad) {
                // The position is returned only in the pass that drops the sensor, because later
                // passes skip it. That is why a drop is reported once.
                t.dropped = true;
                dropped.push_back(static_cast<std::uint8_t>(i));
            }
        } else {
            // Only consecutive bad readings add up: with max_bad 3, the sequence bad, bad, good,
            // bad leaves the count at 1.
            t.bad_count = 0;
        }
    }
    return dropped;
}

// Non-finite readings are left out at once, but a finite outlier stays in until its track is
// dropped, so it can still raise the maximum used for the limits.
std::vector<float> valid_readings(const std::vector<float>& readings, const std::vector<SensorTrack>& tracks) {
    std::vector<float> out;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (std::isfinite(readings[i]) && !is_dropped(tracks, i)) {
            out.push_back(readings[i]);
        }
    }
    return out;
}

std::uint8_t count_dropped(const std::vector<SensorTrack>& tracks) {
    const auto n = std::count_if(tracks.begin(), tracks.end(), [](const SensorTrack& t) { return t.dropped; });
    // The count is capped at 255 because the cast to eight bits would otherwise wrap, turning 256
    // into 0.
    return static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(n, 255));
}

}  // namespace

std::string_view reason_label(SupervisorReason reason) {
    // There is no default case, which lets compilers warn when a new enumerator lacks a label. The
    // return after the switch covers values outside the enumeration.
    switch (reason) {
        case SupervisorReason::BoardHot: return "board_hot";
        case SupervisorReason::BoardPanic: return "board_panic";
        case SupervisorReason::ChipHot: return "chip_hot";
        case SupervisorReason::ChipPanic: return "chip_panic";
        case SupervisorReason::HydroPanic: return "hydro_panic";
        case SupervisorReason::HydroStartupCold: return "hydro_startup_cold";
        case SupervisorReason::HydroFlowLoss: return "hydro_flow_loss";
        case SupervisorReason::FanPanic: return "fan_panic";
        case SupervisorReason::SensorFailure: return "sensor_failure";
    }
    return "sensor_failure";
}

// The step clock starts at its maximum, so the post-ramp grace does not delay the first step; only
// the startup grace does.
ThermalSupervisor::ThermalSupervisor(const ThermalSupervisorConfig& config)
    : m_config(config), m_secs_since_last_step(std::numeric_limits<std::uint32_t>::max()) {}

// Uses find rather than operator[], so asking about an unknown chain yields null and does not
// create a state entry.
const BoardSupervisorState* ThermalSupervisor::board(std::uint8_t chain_id) const {
    const auto it = m_boards.find(chain_id);
    return it == m_boards.end() ? nullptr : &it->second;
}

std::vector<SupervisorAction> ThermalSupervisor::evaluate(const SupervisorReadings& readings) {
    std::vector<SupervisorAction> actions;
    const ThermalSupervisorConfig& c = m_config;
    // A disabled supervisor returns before the clocks move, so time spent disabled does not count
    // towards either grace period.
    if (!c.enabled) {
        return actions;
    }
    // Saturation matters for both clocks: a wrap to a small number would bring the grace periods
    // back on a long-running machine.
    m_uptime_secs = add_sat(m_uptime_secs, readings.elapsed_secs);
    m_secs_since_last_step = add_sat(m_secs_since_last_step, readings.elapsed_secs);

    // Coolant inlet, whenever a reading is present.
    if (readings.inlet_c) {
        const float inlet = *readings.inlet_c;
        // NaN compares false with both limits below, so it has to be caught first or it would pass
        // as a normal inlet temperature.
        if (!std::isfinite(inlet)) {
            actions.push_back(SupervisorAction::cut_all(c.hydro_configured ? SupervisorReason::HydroFlowLoss
                                                                           : SupervisorReason::SensorFailure));
            return actions;
        }
        // The panic limit is inclusive, while an inlet exactly at the startup minimum is accepted.
        // Both limits apply whether or not hydro is configured.
        if (inlet >= c.hydro_inlet_panic_c) {
            actions.push_back(SupervisorAction::cut_all(SupervisorReason::HydroPanic));
            return actions;
        }
        if (inlet < c.hydro_inlet_startup_min_c) {
            actions.push_back(SupervisorAction::cut_all(SupervisorReason::HydroStartupCold));
            return actions;
        }
    }

    // Coolant loop.
    if (c.hydro_configured) {
        // A missing outlet is tolerated and merely skips the flow comparison below; an outlet that
        // is present but non-finite cuts everything.
        if (readings.outlet_c && !std::isfinite(*readings.outlet_c)) {
            actions.push_back(SupervisorAction::cut_all(SupervisorReason::HydroFlowLoss));
            return actions;
        }
        if (!readings.inlet_c) {
            BROVAND_WARN(TARGET,
                         "HYDRO FLOW PROTECT: inlet temperature MISSING while hydro is configured — cannot prove the "
                         "coolant loop is healthy. Cutting hash (fail-closed). NEVER raising fans / pushing power as "
                         "a hydro-loss response.");
            actions.push_back(SupervisorAction::cut_all(SupervisorReason::HydroFlowLoss));
            return actions;
        }
        // The inlet can be dereferenced because a missing one has already returned. With a margin
        // of 1 and an outlet of 40, an inlet of 39 cuts and 38.9 passes.
        if (readings.outlet_c && *readings.inlet_c >= *readings.outlet_c - c.hydro_flow_loss_margin_c) {
            BROVAND_WARN(TARGET,
                         "HYDRO FLOW PROTECT: inlet is not meaningfully colder than outlet (inlet >= outlet - "
                         "margin) — coolant flow appears lost or reversed. Cutting hash (fail-closed). NEVER raising "
                         "fans / pushing power.",
                         blog::field("inlet_c", *readings.inlet_c), blog::field("outlet_c", *readings.outlet_c),
                         blog::field("margin_c", c.hydro_flow_loss_margin_c));
            actions.push_back(SupervisorAction::cut_all(SupervisorReason::HydroFlowLoss));
            return actions;
        }
    }

    // Fans.
    const auto spinning = static_cast<std::size_t>(
        std::count_if(readings.fan_rpms.begin(), readings.fan_rpms.end(), [](std::uint32_t r) { return r != 0; }));
    // An empty list means no fan data and does not trip. With min_fans 3, speeds {3000, 0, 3000}
    // give 2 spinning fans and a cut; with min_fans 2 the pass goes on and reports position 1 as
    // stopped.
    if (!readings.fan_rpms.empty() && spinning < c.min_fans) {
        actions.push_back(SupervisorAction::cut_all(SupervisorReason::FanPanic));
        return actions;
    }
    // At duty 0 a standing fan is expected, so it is not reported.
    if (readings.fan_duty != 0) {
        for (std::size_t i = 0; i < readings.fan_rpms.size(); ++i) {
            if (readings.fan_rpms[i] == 0) {
                actions.push_back(SupervisorAction::fan_stopped(static_cast<std::uint8_t>(i)));
            }
        }
    }

    // Boards.
    // Only "any board at or above target" decides between hold and below
    // target; a board not judged (too few sensors) counts for neither.
    bool any_at_target = false;
    for (const BoardReadings& b : readings.boards) {
        // operator[] creates a default state the first time a chain is seen.
        BoardSupervisorState& st = m_boards[b.chain_id];
        // Tracks only grow. A shorter list in one pass therefore keeps the history of the missing
        // positions, and new positions get a track before filter_sensors, which stops at the end
        // of the tracks.
        if (st.pcb_sensors.size() < b.pcb_temps_c.size()) st.pcb_sensors.resize(b.pcb_temps_c.size());
        if (st.chip_sensors.size() < b.chip_temps_c.size()) st.chip_sensors.resize(b.chip_temps_c.size());

        const auto pcb_dropped =
            filter_sensors(b.pcb_temps_c, st.pcb_sensors, c.bad_average_threshold_c, c.max_bad_readings);
        const auto chip_dropped =
            filter_sensors(b.chip_temps_c, st.chip_sensors, c.bad_average_threshold_c, c.max_bad_readings);
        for (const auto pos : pcb_dropped) actions.push_back(SupervisorAction::sensor_dropped(b.chain_id, pos));
        for (const auto pos : chip_dropped) actions.push_back(SupervisorAction::sensor_dropped(b.chain_id, pos));

        // Runs after the filter so that a sensor dropped in this pass no longer affects the maxima
        // below.
        const auto pcb = valid_readings(b.pcb_temps_c, st.pcb_sensors);
        const auto chips = valid_readings(b.chip_temps_c, st.chip_sensors);

        // Too few usable PCB sensors means the board temperature cannot be judged, so an active
        // board is cut. The last argument is false here whatever overtemp_auto_recovery says,
        // unlike in the panic cut.
        if (pcb.size() < c.min_per_board) {
            if (b.active) {
                st.tripped = true;
                actions.push_back(SupervisorAction::cut_board(b.chain_id, SupervisorReason::SensorFailure, false));
            }
            continue;
        }

        // With min_per_board 0 a board may be judged on its chips alone.
        const float board_max =
            pcb.empty() ? std::numeric_limits<float>::lowest() : *std::max_element(pcb.begin(), pcb.end());
        // The lowest float keeps the chip comparisons false when there are no chip readings,
        // leaving the decision to the board sensors.
        float chip_max = std::numeric_limits<float>::lowest();
        if (chips.empty()) {
            st.chip_imbalance_c.reset();
            st.chip_imbalance_flagged = false;
        } else if (chips.size() == 1) {
            chip_max = chips.front();
            st.chip_imbalance_c.reset();
            st.chip_imbalance_flagged = false;
        } else {
            // Spread needs at least two chips. Readings of 60 and 71 give 11, which is flagged at
            // a threshold of 10; a spread equal to the threshold is not.
            const auto [mn, mx] = std::minmax_element(chips.begin(), chips.end());
            chip_max = *mx;
            const float spread = *mx - *mn;
            st.chip_imbalance_c = spread;
            st.chip_imbalance_flagged = spread > c.chip_imbalance_threshold_c;
            if (st.chip_imbalance_flagged) {
                BROVAND_WARN(TARGET,
                             "CHIP IMBALANCE (diagnostic): inter-chip die-temp spread exceeds threshold — possible "
                             "failing chip / poor thermal paste / uneven heatsink clamp. TELEMETRY ONLY: no fan / "
                             "freq / power change is driven by this flag.",
                             blog::field("chain_id", b.chain_id), blog::field("spread_c", spread),
                             blog::field("threshold_c", c.chip_imbalance_threshold_c), blog::field("chip_max", *mx),
                             blog::field("chip_min", *mn));
                actions.push_back(SupervisorAction::chip_imbalance(b.chain_id, spread));
            }
        }

        if (board_max >= c.board_panic_c || chip_max >= c.chip_panic_c) {
            // When both limits are exceeded, the board reason wins.
            const auto reason =
                board_max >= c.board_panic_c ? SupervisorReason::BoardPanic : SupervisorReason::ChipPanic;
            // An inactive board gets no second cut and is not marked as tripped by this pass.
            if (b.active) {
                st.tripped = true;
                actions.push_back(SupervisorAction::cut_board(b.chain_id, reason, c.overtemp_auto_recovery));
            }
            // A board in panic must keep the pass from reporting below target, which could
            // otherwise step power up.
            any_at_target = true;
        } else if (board_max >= c.board_hot_c || chip_max >= c.chip_hot_c) {
            // Throttle is issued on each pass while a board is hot, whereas the step down waits
            // for both grace periods. If board and chip are both hot, Throttle names the board and
            // the step names the chip.
            actions.push_back(SupervisorAction::throttle(board_max >= c.board_hot_c ? SupervisorReason::BoardHot
                                                                                    : SupervisorReason::ChipHot));
            if (m_uptime_secs >= c.atm_startup_grace_secs && m_secs_since_last_step >= c.atm_post_ramp_grace_secs) {
                actions.push_back(SupervisorAction::step_down(chip_max >= c.chip_hot_c ? SupervisorReason::ChipHot
                                                                                       : SupervisorReason::BoardHot));
                // Restarting the clock inside the loop also means that, with a nonzero post-ramp
                // grace, a second hot board in the same pass adds its Throttle but no further step
                // down.
                m_secs_since_last_step = 0;
            }
            any_at_target = true;
        } else {
            // Only PCB temperature is compared with the target; chips matter through the hot and
            // panic limits.
            if (board_max >= c.board_target_c) {
                any_at_target = true;
            }
            const bool chips_cool = chips.empty() || chip_max < c.chip_hot_c - c.atm_chip_temp_window_c;
            // Recovery needs a board that this supervisor tripped and that has cooled past a
            // margin. With board_hot_c 70 and a window of 5, 64.9 qualifies and 65 does not.
            if (!b.active && st.tripped && c.overtemp_auto_recovery &&
                board_max < c.board_hot_c - c.atm_temp_window_c && chips_cool) {
                // A pass that finds the board still inactive and cool spends one attempt. With
                // max_reboot 3, successive passes give attempts 1, 2 and 3, then
                // recovery_exhausted.
                if (st.recovery_attempts < c.max_reboot) {
                    ++st.recovery_attempts;
                    actions.push_back(SupervisorAction::recovery_attempt(b.chain_id, st.recovery_attempts));
                } else {
                    actions.push_back(SupervisorAction::recovery_exhausted(b.chain_id));
                }
            }
        }
    }

    // Checked after the loop because hold and below target describe all boards together, and one
    // hot board must suppress both.
    const bool has_throttle = std::any_of(actions.begin(), actions.end(), [](const SupervisorAction& a) {
        return a.kind == SupervisorActionKind::Throttle;
    });
    if (!has_throttle) {
        if (any_at_target) {
            actions.push_back(SupervisorAction::hold_at_target());
        } else {
            actions.push_back(SupervisorAction::below_target());
            // Same gates and clock as the step down, so a step in either direction delays the next
            // one in both.
            if (m_uptime_secs >= c.atm_startup_grace_secs && m_secs_since_last_step >= c.atm_post_ramp_grace_secs) {
                actions.push_back(SupervisorAction::step_up());
                m_secs_since_last_step = 0;
            }
        }
    }
    return actions;
}

SupervisorSnapshot ThermalSupervisor::snapshot() const {
    SupervisorSnapshot s;
    s.enabled = m_config.enabled;
    s.hydro_configured = m_config.hydro_configured;
    s.fan_max_pwm = m_config.fan_max_pwm;
    s.chip_imbalance_threshold_c = m_config.chip_imbalance_threshold_c;
    s.uptime_secs = m_uptime_secs;
    s.secs_since_last_step = m_secs_since_last_step;
    for (const auto& [chain, st] : m_boards) {
        s.board_states.push_back(BoardSnapshot{chain, st.chip_imbalance_c, st.chip_imbalance_flagged,
                                               st.recovery_attempts, count_dropped(st.pcb_sensors),
                                               count_dropped(st.chip_sensors)});
        // Boards without a spread are skipped, and the worst value stays empty if no board has
        // one.
        if (st.chip_imbalance_c && (!s.worst_chip_imbalance_c || *st.chip_imbalance_c > *s.worst_chip_imbalance_c)) {
            s.worst_chip_imbalance_c = st.chip_imbalance_c;
        }
    }
    return s;
}

}  // namespace brovand_thermal

// The thermal supervisor task: one tick per PID interval that fuses board and
// die temperatures, runs the controller and the supervisor policy, and acts
// on the verdict (fans, frequency limits, power-down, restart, curtailment).

#include <brovand/modes/default/events.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/modes/default/thermal/protective_actions.hpp>
#include <brovand/supervision/thermal_restart.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_thermal/controller.hpp>
#include <brovand_thermal/supervisor.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace dsp = brovand_api_types::dispatcher;
namespace audit = brovand_api_types::audit_log;
using brovand_common::clock::Duration;
using brovand_common::clock::Instant;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;
using brovand_thermal::DecisionKind;
using brovand_thermal::SupervisorAction;
using brovand_thermal::SupervisorActionKind;
using brovand_thermal::SupervisorReason;
using brovand_thermal::ThermalDecision;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr float DIE_PLACEHOLDER_C = 45.0F;
constexpr std::uint32_t FRESH_LIMIT_S = 30;
constexpr std::uint32_t REPEAT_WARN_TICKS = 12;
constexpr std::uint32_t BLIND_TICKS = 5;
constexpr auto ATM_MIN_INTERVAL = std::chrono::seconds(30);
constexpr std::uint16_t ATM_FLOOR_MHZ = 200;

std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

struct RepeatRecord {
    std::uint32_t last_bits = 0;
    std::uint32_t repeat_ticks = 0;
    bool flagged = false;
};

Duration tick_period_of(float seconds) {
    const float s = std::isfinite(seconds) ? std::clamp(seconds, 0.5F, 60.0F) : 5.0F;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(static_cast<double>(s)));
}

// Local hour of the wall clock with the night-mode offset, 0..23.
int local_hour(brovand_common::clock::SystemTime wall, std::int8_t offset_hours) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    const long long base = secs < 0 ? 0 : (secs / 3600) % 24;
    return static_cast<int>(((base + offset_hours) % 24 + 24) % 24);
}

bool in_night_window(int hour, std::uint8_t start, std::uint8_t end) {
    if (start <= end) return hour >= start && hour < end;
    return hour >= start || hour < end;
}

struct TaskState {
    ThermalSupervisorInputs in;
    SharedActuators act;
    Duration period{};
    brovand_thermal::ThermalController controller;
    std::optional<brovand_thermal::ThermalSupervisor> supervisor;
    std::vector<RepeatRecord> repeats;
    std::uint32_t die_failures = 0;
    std::uint32_t blind_ticks = 0;
    // The boards were stopped because their sensors all went silent.
    bool blind_stop = false;
    // The boards were stopped because their supply's output went; they stay
    // off for the rest of the run.
    bool supply_stop = false;
    // The restart budget is spent (or could not be counted): the boards stay
    // off until the operator restarts the unit.
    bool restart_refused = false;
    bool atm_ceiling_active = false;
    std::uint16_t atm_ceiling_mhz = 0;
    std::uint16_t atm_step_mhz = 15;
    std::optional<Instant> atm_last_step;
    // Night mode was told that it waits for a set wall clock.
    bool night_clock_told = false;
    std::optional<SupervisorReason> audited_cut_all;
    std::set<std::uint8_t> cut_boards;

    TaskState(ThermalSupervisorInputs inputs, SharedActuators actuators, Duration tick_period)
        : in(std::move(inputs)),
          act(std::move(actuators)),
          period(tick_period),
          controller(brovand_thermal::ThermalLimits{in.thermal.target_temp_c, in.thermal.hot_temp_c,
                                                    in.thermal.dangerous_temp_c, in.thermal.hysteresis_c,
                                                    in.thermal.fan_min_pwm, in.thermal.fan_max_pwm},
                     brovand_thermal::ImmersionSettings{in.thermal.immersion.enabled,
                                                        in.thermal.immersion.acknowledge_air_cooled_override, true},
                     tick_period, in.clock->now()) {}
};

// Boards that carry sensors come back after a stop only once those that
// read are below hot_temp_c, at most MAX_RESTARTS_PER_WINDOW times an hour
// (counted across daemon restarts); past that they stay off, the API up.
// A unit without board sensors keeps the controller's own rule.
bool restart_allowed(TaskState& st, const std::vector<std::optional<float>>& board) {
    if (st.in.skip_board_temp || board.empty()) return true;
    if (st.restart_refused) return false;
    std::vector<float> temps;
    for (const std::optional<float>& b : board)
        if (b) temps.push_back(*b);
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(st.in.clock->wall_now().time_since_epoch());
    const std::uint64_t now_s = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(wall.count());
    const std::vector<std::uint64_t> history = brovand::thermal_restart::load_history(st.in.root);
    std::string refused;
    // Sensors read through the boards' own supply go dark with it: no
    // reading can prove them cool, so the controller's rule stands, within
    // the budget. (A stop for silent sensors is held down before this.)
    const brovand::thermal_restart::Verdict verdict =
        !temps.empty() ? brovand::thermal_restart::decide(temps, st.in.thermal.hot_temp_c, history, now_s)
        : brovand::thermal_restart::restarts_in_window(history, now_s) >= brovand::thermal_restart::MAX_RESTARTS_PER_WINDOW
            ? brovand::thermal_restart::Verdict::BudgetSpent
            : brovand::thermal_restart::Verdict::Restart;
    switch (verdict) {
        case brovand::thermal_restart::Verdict::KeepWaiting: return false;
        case brovand::thermal_restart::Verdict::BudgetSpent:
            refused = fmt::format("{} automatic thermal restarts within the last hour already",
                                  brovand::thermal_restart::restarts_in_window(history, now_s));
            break;
        case brovand::thermal_restart::Verdict::Restart:
            if (auto saved = brovand::thermal_restart::record_restart(st.in.root, now_s); !saved) {
                // Uncounted restarts could cycle without bound.
                refused = fmt::format("restart count not recorded: {}", saved.error().display_chain());
            }
            break;
    }
    if (refused.empty()) return true;
    st.restart_refused = true;
    brovand::thermal_restart::log_no_automatic_restart("daemon", refused);
    std::string reason = fmt::format("thermal stop — no automatic restart: {}", refused);
    if (st.act->runtime) {
        st.act->runtime->send_modify([&](brovand_api::MinerState& s) {
            reason = fmt::format("{} — no automatic restart: {}", s.mining_stopped_reason.value_or("thermal stop"),
                                 refused);
            s.mining_stopped_reason = reason;
        });
    }
    // The boards stay off until an operator acts, and the health checks are
    // quiet while a protective stop holds them: whoever watches the webhook
    // hears it here.
    send_alert(*st.act, alert::MiningStopped{reason});
    return false;
}

SharedActuators actuators_of(const ThermalSupervisorInputs& in) {
    auto a = std::make_shared<ThermalActuators>();
    a->voltage_requests = in.voltage_requests;
    a->controller_addresses = in.controller_addresses;
    a->applied_voltage_cells = in.applied_voltage_cells;
    a->chain_controllers = in.chain_controllers;
    a->chip_id = in.chip_id;
    a->pic_type = in.pic_type;
    a->restart_voltage_mv = in.safe_restart_voltage_mv;
    a->supply = in.supply;
    a->thermal_emergency = in.thermal_emergency ? in.thermal_emergency : std::make_shared<std::atomic<bool>>(false);
    if (in.curtailment) a->sleep = *in.curtailment;
    a->curtailed = in.dispatcher_curtailment ? in.dispatcher_curtailment : std::make_shared<std::atomic<bool>>(false);
    a->board_temperature_cells = in.board_temperature_cells;
    a->board_temperature_times = in.board_temperature_times;
    a->fans = in.fans;
    a->leds = in.leds;
    a->alerts = in.alerts;
    a->runtime = in.runtime;
    a->live_power = in.live_power;
    a->chain_ids = in.chain_ids;
    a->fan_min_pwm = in.thermal.fan_min_pwm;
    a->fan_max_pwm = in.thermal.fan_max_pwm;
    a->request_restart = in.request_restart;
    a->clock = in.clock;
    return a;
}

// One trip to the blocking pool for a tick's records, in their order.
Task<void> record_audits(std::optional<audit::AuditHandle> handle, std::vector<audit::AuditEvent> events) {
    if (!handle || events.empty()) co_return;
    auto job = [h = std::move(*handle), list = std::move(events)]() mutable {
        for (audit::AuditEvent& e : list) audit::record_event(h, "thermal_supervisor", std::move(e));
    };
    (void)co_await brovand_common::runtime::run_blocking(std::move(job));
}

// The reason of the cut that decides: the whole unit's, else the first
// board's.
SupervisorReason cut_reason(const std::vector<SupervisorAction>& actions) {
    const auto all = std::ranges::find(actions, SupervisorActionKind::CutAll, &SupervisorAction::kind);
    if (all != actions.end()) return all->reason;
    const auto board = std::ranges::find(actions, SupervisorActionKind::CutBoard, &SupervisorAction::kind);
    return board != actions.end() ? board->reason : SupervisorReason::BoardPanic;
}

// Step 14's audit records: the cuts this tick decided that were not
// recorded yet; written once the tick has acted, so a cut never waits on the
// file.
std::vector<audit::AuditEvent> cut_audits(TaskState& st, const std::vector<SupervisorAction>& actions,
                                          const std::vector<std::vector<float>>& chain_readings,
                                          const std::vector<std::uint32_t>& fan_rpms) {
    std::vector<audit::AuditEvent> out;
    const brovand_thermal::ThermalSupervisorConfig& cfg = st.supervisor->config();
    const auto cut_all = std::find_if(actions.begin(), actions.end(),
                                      [](const SupervisorAction& a) { return a.kind == SupervisorActionKind::CutAll; });
    if (cut_all == actions.end()) {
        st.audited_cut_all.reset();
    } else if (st.audited_cut_all != cut_all->reason) {
        audit::AuditEvent event;
        if (cut_all->reason == SupervisorReason::FanPanic) {
            const auto spinning = std::count_if(fan_rpms.begin(), fan_rpms.end(), [](std::uint32_t r) { return r != 0; });
            event = audit::FanPanic{static_cast<std::uint8_t>(std::min<long>(spinning, 255)), cfg.min_fans};
        } else {
            event = audit::ThermalEmergencyShutdown{std::string(brovand_thermal::reason_label(cut_all->reason))};
        }
        out.push_back(std::move(event));
        st.audited_cut_all = cut_all->reason;
    }

    std::set<std::uint8_t> now_cut;
    for (const SupervisorAction& a : actions) {
        if (a.kind != SupervisorActionKind::CutBoard) continue;
        now_cut.insert(a.chain_id);
        if (st.cut_boards.contains(a.chain_id)) continue;
        audit::AuditEvent event;
        if (a.reason == SupervisorReason::BoardPanic || a.reason == SupervisorReason::ChipPanic) {
            float hottest = 0.0F;
            bool any = false;
            const auto pos = std::find(st.in.chain_ids.begin(), st.in.chain_ids.end(), a.chain_id);
            if (pos != st.in.chain_ids.end()) {
                for (const float t : chain_readings[static_cast<std::size_t>(pos - st.in.chain_ids.begin())]) {
                    if (std::isfinite(t) && (!any || t > hottest)) {
                        hottest = t;
                        any = true;
                    }
                }
            }
            const float threshold = a.reason == SupervisorReason::BoardPanic ? cfg.board_panic_c : cfg.chip_panic_c;
            event = audit::OvertempShutdown{hottest, threshold};
        } else {
            event = audit::BoardPowerOff{a.chain_id, std::string(brovand_thermal::reason_label(a.reason))};
        }
        out.push_back(std::move(event));
    }
    st.cut_boards = std::move(now_cut);
    return out;
}

void profile_step(TaskState& st, std::optional<SupervisorActionKind> verdict, DecisionKind decision, Instant now) {
    if (!verdict) return;
    const bool rate_limited = st.atm_last_step && now - *st.atm_last_step < ATM_MIN_INTERVAL;
    const std::uint16_t nominal = st.in.nominal_frequency_mhz;
    std::optional<std::uint16_t> next;  // the new ceiling; none: cleared
    const char* direction = "down";
    if (*verdict == SupervisorActionKind::StepDown) {
        if (rate_limited) return;
        const std::uint16_t base = st.atm_ceiling_active ? st.atm_ceiling_mhz : nominal;
        std::uint16_t c = base > st.atm_step_mhz ? static_cast<std::uint16_t>(base - st.atm_step_mhz) : 0;
        if (c <= ATM_FLOOR_MHZ) c = ATM_FLOOR_MHZ;
        if (c > nominal) c = nominal;
        next = c;
    } else {
        if (decision != DecisionKind::Normal || rate_limited || !st.atm_ceiling_active) return;
        direction = "up";
        const std::uint32_t up = std::min<std::uint32_t>(static_cast<std::uint32_t>(st.atm_ceiling_mhz) + st.atm_step_mhz,
                                                         std::numeric_limits<std::uint16_t>::max());
        if (up < nominal) next = static_cast<std::uint16_t>(up);
    }
    const std::optional<std::uint16_t> current =
        st.atm_ceiling_active ? std::optional<std::uint16_t>(st.atm_ceiling_mhz) : std::nullopt;
    if (next == current) return;
    st.atm_ceiling_active = next.has_value();
    st.atm_ceiling_mhz = next.value_or(0);
    st.atm_last_step = now;
    events::atm_profile_step(direction, next, nominal, st.atm_step_mhz);
    send_frequency_limit_all(st.in.dispatcher_commands, st.in.chain_ids, next, dsp::FrequencyLimitSource::AtmStep);
}

void night_mode_and_fans(TaskState& st, std::uint8_t decision_pwm, std::uint32_t fan_rpm) {
    const config::ThermalConfig& t = st.in.thermal;
    const std::uint8_t lo = std::min(t.fan_min_pwm, t.fan_max_pwm);
    std::uint8_t fan_command = std::clamp(decision_pwm, lo, t.fan_max_pwm);
    const config::NightModeConfig& night = t.night_mode;
    bool in_window = false;
    if (night.enabled) {
        // A clockless board before time sync counts from 1970; its hour of
        // the day is the time since boot, so no night is taken from it.
        const brovand_common::clock::SystemTime wall = st.in.clock->wall_now();
        if (brovand_common::clock::wall_clock_is_set(wall)) {
            st.night_clock_told = false;
            in_window = in_night_window(local_hour(wall, night.timezone_offset_hours), night.start_hour,
                                        night.end_hour);
        } else if (!st.night_clock_told) {
            BROVAND_WARN(TARGET, "Night mode waits for the wall clock to be set (no time sync yet)");
            st.night_clock_told = true;
        }
    }
    if (in_window) {
        const std::uint8_t cap = std::min<std::uint8_t>(night.max_fan_pwm, 100);
        if (cap < fan_command) {
            events::night_mode_fan_cap(fan_command, cap);
            fan_command = cap;
        }
        if (night.max_frequency_mhz < st.in.nominal_frequency_mhz) {
            send_frequency_limit_all(st.in.dispatcher_commands, st.in.chain_ids, night.max_frequency_mhz,
                                     dsp::FrequencyLimitSource::QuietMode);
            events::night_mode_frequency_cap(night.max_frequency_mhz);
        } else {
            send_frequency_limit_all(st.in.dispatcher_commands, st.in.chain_ids, std::nullopt,
                                     dsp::FrequencyLimitSource::QuietMode);
        }
    } else {
        send_frequency_limit_all(st.in.dispatcher_commands, st.in.chain_ids, std::nullopt,
                                 dsp::FrequencyLimitSource::QuietMode);
    }
    apply_fan_command(*st.act, fan_command, fan_rpm, st.controller.immersion_active());
    send_frequency_limit_all(st.in.dispatcher_commands, st.in.chain_ids, std::nullopt,
                             dsp::FrequencyLimitSource::Thermal);
}

// A board reading a tick takes: written within the freshness limit and
// plausible.
std::optional<float> usable_reading(std::uint32_t bits, std::uint32_t stamp, std::uint64_t now_s) {
    const std::uint64_t age = stamp > now_s ? 0 : now_s - stamp;
    const float temp = std::bit_cast<float>(bits);
    const bool fresh = stamp != 0 && age <= FRESH_LIMIT_S;
    const bool plausible = bits != 0 && temp > 0.0F && temp < 150.0F;
    if (!fresh || !plausible) return std::nullopt;
    return temp;
}

std::uint64_t seconds_since_start(const ThermalSupervisorInputs& in) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(in.clock->now() - in.daemon_start).count()));
}

// The hottest usable board reading, as the emergency names it.
std::optional<alert::EmergencyShutdown> hottest_board(const ThermalSupervisorInputs& in) {
    const std::uint64_t now_s = seconds_since_start(in);
    const std::size_t cells = std::min(in.board_temperature_cells.size(), in.board_temperature_times.size());
    std::optional<alert::EmergencyShutdown> out;
    for (std::size_t i = 0; i < cells; ++i) {
        const auto temp =
            usable_reading(in.board_temperature_cells[i]->load(), in.board_temperature_times[i]->load(), now_s);
        if (!temp || (out && *temp <= out->temp_c)) continue;
        out = alert::EmergencyShutdown{.temp_c = *temp,
                                       .chain_id = i < in.chain_ids.size() ? in.chain_ids[i] : std::uint8_t{0}};
    }
    return out;
}

// One tick; false when the task must end.
Task<bool> run_tick(std::shared_ptr<TaskState> st) {
    ThermalSupervisorInputs& in = st->in;
    const ThermalActuators& act = *st->act;
    const config::ThermalConfig& t = in.thermal;

    // 1. Liveness.
    if (in.safety_liveness) in.safety_liveness->fetch_add(1);

    // The supply's output is gone: mining stops at once, before the boards'
    // sensors (behind the same supply) fall silent, and nothing restarts it.
    // Boards another stop already holds off keep that stop's reason; the lost
    // supply only rules out their restart.
    if (!st->supply_stop && in.supply_output_lost && in.supply_output_lost->load()) {
        st->supply_stop = true;
        if (act.thermal_emergency->load()) {
            BROVAND_ERROR(TARGET, "PSU output lost while the hash boards are held off — no automatic restart");
        } else {
            Task<void> stopping = supply_loss_power_down(st->act);
            co_await std::move(stopping);
        }
    }
    if (st->supply_stop) co_return true;

    // 2. Die temperature.
    bool die_failed = false;
    float die = DIE_PLACEHOLDER_C;
    const bool die_enabled = in.not_amlogic;
    if (die_enabled) {
        brovand_hal::HalResult<float> read = brovand_hal::adc::read_soc_temperature_c(in.root);
        if (read) {
            st->die_failures = 0;
            die = *read;
        } else {
            die_failed = true;
            st->die_failures = sat_inc(st->die_failures);
            events::xadc_temp_read_failed(read.error().to_string(), st->die_failures);
            if (act.fans) act.fans->set_pwm(std::min<std::uint8_t>(t.fan_max_pwm, HOME_FAN_CAP_PWM));
        }
    } else {
        st->die_failures = 0;
    }
    if (in.die_temperature) in.die_temperature->store(std::bit_cast<std::uint32_t>(die));

    // 3. Sleep state.
    brovand_thermal::SleepCell sleep{};
    if (in.curtailment) {
        auto guard = co_await in.curtailment->lock();
        if (guard) sleep = *guard;
    }
    // A sleep asked for during a protective stop (the schedule, solar and
    // off-grid tasks do not wait for its end) keeps the stop's airflow.
    const std::uint8_t sleep_duty =
        std::max(brovand_thermal::sleep_fan_duty(sleep.sleep_fan_duty, t.fan_max_pwm), curtailment_fan_floor(*st->act));
    if (sleep.state != brovand_thermal::SleepState::Active) {
        // A sleep asked for before any tick saw a board past the dangerous
        // limit would hide it, and the wake that ends the sleep would switch
        // the board on hot. It is an emergency like any other: the wake is
        // refused until the boards have cooled.
        if (sleep.state == brovand_thermal::SleepState::EnteringSleep && !act.thermal_emergency->load()) {
            const std::optional<alert::EmergencyShutdown> hot = hottest_board(in);
            if (hot && !(hot->temp_c < t.dangerous_temp_c)) {
                Task<bool> down = emergency_power_down(st->act, die, *hot, {});
                (void)co_await std::move(down);
                co_return true;
            }
        }
        Task<bool> curtailing = run_curtailment_tick(st->act, sleep.state, sleep_duty);
        if (co_await std::move(curtailing)) {
            // Readings stopped during the sleep on purpose: they are not
            // evidence of a dead sensor path, and the PID starts afresh.
            st->controller.rearm(in.clock->now());
        }
        co_return true;
    }

    // 4.
    act.curtailed->store(false);

    // 5. Board temperatures.
    const std::uint64_t now_s = seconds_since_start(in);
    const std::size_t cells = std::min(in.board_temperature_cells.size(), in.board_temperature_times.size());
    if (st->repeats.size() < cells) st->repeats.resize(cells);
    std::vector<std::optional<float>> board(cells);
    std::optional<float> hottest;
    for (std::size_t i = 0; i < cells; ++i) {
        const std::uint32_t bits = in.board_temperature_cells[i]->load();
        const std::optional<float> usable = usable_reading(bits, in.board_temperature_times[i]->load(), now_s);
        RepeatRecord& rec = st->repeats[i];
        if (!usable) {
            rec = RepeatRecord{};
            continue;
        }
        const float temp = *usable;
        board[i] = temp;
        hottest = hottest ? std::max(*hottest, temp) : temp;
        if (bits == rec.last_bits) {
            rec.repeat_ticks = sat_inc(rec.repeat_ticks);
            if (rec.repeat_ticks >= REPEAT_WARN_TICKS && !rec.flagged) {
                rec.flagged = true;
                BROVAND_WARN(TARGET,
                             "Board temp chain {} repeated the same plausible value for {} thermal ticks; treating "
                             "sensor as suspect telemetry and relying on die-temp cross-check where enabled",
                             i, rec.repeat_ticks, blog::field("chain_idx", i), blog::field("board_temp_c", temp),
                             blog::field("repeated_ticks", rec.repeat_ticks), blog::text("sensor_status", "suspect_stuck"));
            }
        } else {
            rec = RepeatRecord{bits, 1, false};
        }
        BROVAND_DEBUG(TARGET, "Board temp chain {}: {}C", i, temp, blog::field("chain_idx", i),
                      blog::field("board_temp_c", temp));
    }

    // A unit whose boards carry sensors that all went silent is blind: the
    // control board's die says nothing of the hash boards.
    const bool board_sensors_blind = !hottest && !in.skip_board_temp && cells > 0;

    // 6. Chain temperatures for the API.
    if (act.runtime) {
        const bool die_usable = die > 0.0F && die < 125.0F;
        act.runtime->send_modify([&](brovand_api::MinerState& s) {
            // The readings are of the supervised chains; the state lists every
            // chain of the board (one left off at bring-up too): by chain id.
            for (std::size_t i = 0; i < in.chain_ids.size() && i < board.size(); ++i) {
                const auto shown = std::find_if(s.chains.begin(), s.chains.end(), [&](const brovand_api::ChainState& c) {
                    return c.id == in.chain_ids[i];
                });
                if (shown == s.chains.end()) continue;
                brovand_api::ChainState& c = *shown;
                // The die is the control board's: a board switched off or
                // asleep would show it as its own, above any limit.
                if (board[i]) {
                    c.temp_c = *board[i];
                    c.temp_source = "board_sensor";
                } else if (die_usable && !board_sensors_blind && brovand_api::board_powered(c)) {
                    c.temp_c = die;
                    c.temp_source = "soc_die_fallback";
                } else {
                    c.temp_c.reset();
                    c.temp_source.reset();
                }
            }
        });
    }

    // 7.
    if (hottest && *hottest > die) events::thermal_control_board_temp(die, *hottest);

    // 8. Thermal input.
    std::vector<float> input;
    bool die_counted = false;
    if (!hottest) {
        input.push_back(die);
        die_counted = true;
        if (in.skip_board_temp) {
            events::skip_board_temp_using_die_temp(die);
        } else if (!board_sensors_blind) {
            events::board_temp_fallback_to_die_temp(die);
        }
    } else {
        for (const std::optional<float>& b : board) {
            if (b) input.push_back(*b);
        }
        const bool am2 = brovand_common::text::trim(in.platform_marker).starts_with("zynq-bm3-am2");
        if (die > 0.0F && die < 125.0F && die_enabled && (in.include_die_temperature || !am2)) {
            input.push_back(die);
            die_counted = true;
            events::xadc_die_temp_appended(die);
        }
        if (in.pic_type == brovand_asic::PicType::NoPic && in.chain_ids.size() == 1 &&
            !in.board_temperature_cells.empty()) {
            in.board_temperature_cells[0]->store(std::bit_cast<std::uint32_t>(*hottest));
            if (!in.board_temperature_times.empty()) {
                in.board_temperature_times[0]->store(static_cast<std::uint32_t>(std::max<std::uint64_t>(now_s, 1)));
            }
        }
    }

    // 9.
    const float control_temp = hottest.value_or(die);
    // The mining heartbeat's pace follows the temperature the control acts on.
    if (act.leds) (void)act.leds->try_send(brovand_hal::led::SetTemperature{control_temp});

    // 10. Fan speed.
    std::vector<std::uint32_t> fan_rpms;
    std::uint32_t fan_rpm = 0;
    if (act.fans) {
        for (const auto& [id, rpm] : act.fans->fan_rpms()) fan_rpms.push_back(rpm);
        if (!fan_rpms.empty()) {
            fan_rpm = *std::min_element(fan_rpms.begin(), fan_rpms.end());
        } else {
            fan_rpm = fan_speed_rpm(act);
        }
    }

    // 11. PID gain updates.
    if (in.pid_gains) {
        for (;;) {
            auto gains = in.pid_gains->try_recv();
            if (!gains) break;
            st->controller.set_kp(std::isfinite(gains->kp) ? gains->kp : 0.0F);
            st->controller.set_ki(std::isfinite(gains->ki) ? gains->ki : 0.0F);
            st->controller.set_kd(std::isfinite(gains->kd) ? gains->kd : 0.0F);
        }
    }

    // 12-13. Controller.
    ThermalDecision decision = st->controller.update(in.clock->now(), input, fan_rpm);
    if (in.pid_state) {
        const auto& c = st->controller;
        (void)in.pid_state->send(PidState{c.setpoint(), c.integral(), c.prev_error(), c.output(), c.kp(), c.ki(), c.kd()});
    }

    // 14. Supervisor.
    std::optional<SupervisorActionKind> verdict;
    std::optional<SupervisorReason> supervisor_cut;
    std::vector<audit::AuditEvent> audits;
    bool throttle_or_cut = false;
    if (st->supervisor) {
        brovand_thermal::SupervisorReadings readings;
        std::vector<std::vector<float>> chain_readings;
        for (std::size_t i = 0; i < in.chain_ids.size(); ++i) {
            const float reading = i < board.size() && board[i] ? *board[i] : die;
            brovand_thermal::BoardReadings b;
            b.chain_id = in.chain_ids[i];
            b.active = true;
            b.pcb_temps_c = {reading};
            readings.boards.push_back(b);
            chain_readings.push_back({reading});
        }
        readings.fan_rpms = fan_rpms;
        readings.elapsed_secs = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(st->period).count());
        readings.fan_duty = st->controller.fan_duty();
        std::vector<SupervisorAction> actions = st->supervisor->evaluate(readings);
        if (in.status) (void)in.status->send_replace(st->supervisor->snapshot());

        audits = cut_audits(*st, actions, chain_readings, fan_rpms);

        bool any_cut = false;
        bool any_throttle = false;
        for (const SupervisorAction& a : actions) {
            any_cut = any_cut || a.kind == SupervisorActionKind::CutBoard || a.kind == SupervisorActionKind::CutAll;
            any_throttle = any_throttle || a.kind == SupervisorActionKind::Throttle;
            if (a.kind == SupervisorActionKind::StepDown) verdict = SupervisorActionKind::StepDown;
        }
        if (!verdict && std::any_of(actions.begin(), actions.end(),
                                    [](const SupervisorAction& a) { return a.kind == SupervisorActionKind::StepUp; })) {
            verdict = SupervisorActionKind::StepUp;
        }
        throttle_or_cut = any_cut || any_throttle;
        if (!actions.empty() && decision.kind != DecisionKind::EmergencyShutdown) {
            if (any_cut) {
                decision.kind = DecisionKind::EmergencyShutdown;
                supervisor_cut = cut_reason(actions);
            } else if (decision.kind != DecisionKind::FanFailure && any_throttle) {
                if (decision.kind == DecisionKind::Restart) {
                    decision = ThermalDecision{DecisionKind::Normal, t.fan_max_pwm};
                } else {
                    decision.fan_pwm = std::max(decision.fan_pwm, t.fan_max_pwm);
                }
            }
        }
    }

    // What the API shows while a stop of this tick holds the boards off;
    // empty: a dangerous temperature.
    std::string stop_reason;
    // A supervisor cut names its cause: a fan count or a coolant fault at a
    // cool board is no dangerous temperature.
    if (supervisor_cut) {
        stop_reason = fmt::format("Thermal supervisor cut the hash boards — {}",
                                  brovand_thermal::reason_label(*supervisor_cut));
        if (*supervisor_cut == SupervisorReason::FanPanic) {
            stop_reason += fmt::format(" (fewer fans turning than [thermal.supervisor] min_fans {})",
                                       st->supervisor->config().min_fans);
        }
        if (!act.thermal_emergency->load()) BROVAND_ERROR(TARGET, "{}", stop_reason);
    }
    // 15. THERMAL-7.
    if (decision.kind != DecisionKind::EmergencyShutdown && st->die_failures >= BLIND_TICKS && !hottest &&
        die_enabled && die_failed) {
        events::xadc_blind_escalating(st->die_failures);
        decision.kind = DecisionKind::EmergencyShutdown;
        stop_reason = fmt::format("No die temperature for {} consecutive ticks — no thermal proof", st->die_failures);
    }
    // 16. THERMAL-8.
    if (!hottest && !die_enabled) {
        st->blind_ticks = sat_inc(st->blind_ticks);
        if (decision.kind != DecisionKind::EmergencyShutdown && st->blind_ticks >= BLIND_TICKS) {
            events::board_temp_blind_escalating(st->blind_ticks);
            decision.kind = DecisionKind::EmergencyShutdown;
            stop_reason =
                fmt::format("No board temperature for {} consecutive ticks — no thermal proof", st->blind_ticks);
        }
    } else if (board_sensors_blind && !act.thermal_emergency->load()) {
        // Energised and blind: fans at the highest allowed duty at once;
        // after the grace the boards go down.
        st->blind_ticks = sat_inc(st->blind_ticks);
        if (st->blind_ticks == 1) events::board_temp_blind_fans_max(t.fan_max_pwm);
        decision.fan_pwm = std::max(decision.fan_pwm, t.fan_max_pwm);
        if (decision.kind != DecisionKind::EmergencyShutdown && st->blind_ticks >= BLIND_TICKS) {
            events::board_temp_silent_escalating(st->blind_ticks);
            st->blind_stop = true;
            decision.kind = DecisionKind::EmergencyShutdown;
            stop_reason = fmt::format("No hash-board temperature for {} consecutive ticks — no thermal proof",
                                      st->blind_ticks);
        }
    } else {
        st->blind_ticks = 0;
    }
    // Boards stopped for silent sensors stay down until a sensor answers
    // again: the die cooling proves nothing about them.
    if (hottest) st->blind_stop = false;
    const bool held_down = st->blind_stop && board_sensors_blind;

    // An emergency the controller itself did not latch (a supervisor cut, a
    // blind pipeline, a stale path) would otherwise never end: once the tick
    // is calm again, restart the boards.
    if (!held_down && brovand_thermal::restart_after_emergency({act.thermal_emergency->load(), st->controller.state(),
                                                                decision.kind, throttle_or_cut})) {
        decision.kind = DecisionKind::Restart;
    }
    if (held_down && decision.kind == DecisionKind::Restart) decision.kind = DecisionKind::Normal;
    if (decision.kind == DecisionKind::Restart && !restart_allowed(*st, board)) decision.kind = DecisionKind::Normal;

    // 17. Profile step.
    profile_step(*st, verdict, decision.kind, in.clock->now());

    // A fan failure or an emergency this tick no longer decides has ended:
    // its alert clears (the gate says so once, if it told of the start). A
    // fan failure only with the fans measured turning again, so an
    // emergency that overrides it on a blind tick does not end it.
    if (act.alerts) {
        if (decision.kind != DecisionKind::FanFailure && fan_rpm > 0) {
            act.alerts->clear(alert_key_of<alert::FanFailure>());
        }
        if (decision.kind != DecisionKind::EmergencyShutdown) {
            act.alerts->clear(alert_key_of<alert::EmergencyShutdown>());
        }
    }

    // 18-21. Act; the cuts' audit records are written after.
    if (decision.kind == DecisionKind::Normal) {
        if (board_sensors_blind) {
            // No quiet-hours cap while blind.
            apply_fan_command(*st->act, decision.fan_pwm, fan_rpm, st->controller.immersion_active());
        } else {
            night_mode_and_fans(*st, decision.fan_pwm, fan_rpm);
        }
        Task<void> auditing = record_audits(in.audit, std::move(audits));
        co_await std::move(auditing);
        co_return true;
    }
    // Fans another writer stopped (a remote fan command writes the block
    // directly) leave the boards without air all the same, so they still go
    // down; the reason names the duty rather than sending the operator to
    // healthy fans.
    if (decision.kind == DecisionKind::FanFailure && act.fans && act.fans->commanded_pwm().highest() == 0) {
        stop_reason = std::string(STOP_REASON_FANS_STOPPED);
    }
    TickFacts facts{decision,          die, control_temp, fan_rpm, st->controller.immersion_active(),
                    in.nominal_frequency_mhz, std::move(stop_reason)};
    facts.emergency =
        emergency_reading(input, board, die_counted ? std::optional<float>(die) : std::nullopt, in.chain_ids);
    Task<ActionOutcome> acting = act_on_decision(st->act, facts, in.dispatcher_commands);
    const ActionOutcome outcome = co_await std::move(acting);
    Task<void> auditing = record_audits(in.audit, std::move(audits));
    co_await std::move(auditing);
    co_return outcome == ActionOutcome::Continue;
}

}  // namespace

Task<void> thermal_supervisor_task(CancellationToken shutdown, ThermalSupervisorInputs inputs) {
    const Duration period = tick_period_of(inputs.thermal.pid_interval_s);
    SharedActuators act = actuators_of(inputs);
    auto st = std::make_shared<TaskState>(std::move(inputs), std::move(act), period);
    if (st->in.thermal.supervisor.enabled) st->supervisor.emplace(st->in.thermal.supervisor);
    const std::uint16_t step = st->in.nominal_frequency_mhz / 12;
    st->atm_step_mhz = step <= 15 ? 15 : step;
    st->repeats.resize(std::min(st->in.board_temperature_cells.size(), st->in.board_temperature_times.size()));

    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*st->in.clock, period);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "Thermal controller stopping");
            co_return;
        }
        Task<bool> ticking = run_tick(st);
        if (!co_await std::move(ticking)) co_return;
    }
}

}  // namespace brovand::daemon

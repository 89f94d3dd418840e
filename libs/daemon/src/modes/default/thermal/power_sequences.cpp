#include <brovand/modes/default/thermal/power_sequences.hpp>

#include <brovand/modes/default/events.hpp>
#include <brovand/work_dispatcher/stats.hpp>
#include <brovand/work_dispatcher/supervision.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_thermal/controller.hpp>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <type_traits>
#include <utility>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace oneshot = brovand_common::sync::oneshot;
using brovand_common::hex2;
using brovand_common::clock::Duration;
using brovand_common::runtime::Task;
using brovand_hal::led::LedPattern;
using Level = brovand_common::log::Level;
namespace wd = brovand::work_dispatcher;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

class AmlogicSupply final : public SupplySwitch {
public:
    explicit AmlogicSupply(brovand_hal::HwEnv env) : m_env(std::move(env)) {}
    brovand_hal::HalResult<void> disable() override {
        return brovand_hal::platform::amlogic::AmlogicPlatform::psu_disable(m_env);
    }
    brovand_hal::HalResult<void> enable() override {
        return brovand_hal::platform::amlogic::AmlogicPlatform::psu_enable(m_env);
    }

private:
    brovand_hal::HwEnv m_env;
};

// The texts and bounds of one member of the family.
struct Member {
    bool set_voltage = false;
    Duration timeout{};
    std::string_view addr_field;
    // Level of the per-controller failure lines (a dead worker is always
    // ERROR, a full queue always WARN).
    Level fail_level = Level::Error;
    std::string_view unavailable;
    // The catalogued event of a missing voltage channel, where the path has
    // one (in place of `unavailable`).
    void (*unavailable_event)() = nullptr;
    Level unavailable_level = Level::Error;
    std::string_view queue_full;
    std::string_view worker_dead;
    std::string_view failed_to_queue;
    // A reply of the wrong kind.
    void (*unexpected)(std::uint8_t addr, std::string_view reply) = nullptr;
    std::string_view error_reply;
    std::string_view dropped;
    std::string_view timed_out;
    bool log_acknowledged = false;
};

constexpr Member EMERGENCY{
    .set_voltage = false,
    .timeout = POWER_DOWN_REPLY_TIMEOUT,
    .addr_field = "addr",
    .fail_level = Level::Error,
    .unavailable = "Thermal emergency: runtime voltage channel unavailable — cannot disable hash boards (fail-closed)",
    .unavailable_level = Level::Error,
    .queue_full = "voltage queue full, dropping DisableVoltage (thermal emergency)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (thermal emergency)",
    .failed_to_queue = "Thermal emergency: failed to queue voltage disable",
    .unexpected = &events::thermal_emergency_unexpected_disable_reply,
    .error_reply = "Thermal emergency: voltage disable failed",
    .dropped = "Thermal emergency: voltage disable acknowledgement dropped",
    .timed_out = "Thermal emergency: voltage disable timed out",
};

constexpr Member FAN_FAILURE{
    .set_voltage = false,
    .timeout = POWER_DOWN_REPLY_TIMEOUT,
    .addr_field = "addr",
    .fail_level = Level::Error,
    .unavailable = "Fan failure: runtime voltage channel unavailable — cannot disable hash boards (fail-closed)",
    .unavailable_level = Level::Error,
    .queue_full = "voltage queue full, dropping DisableVoltage (fan failure)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (fan failure)",
    .failed_to_queue = "Fan failure: failed to queue voltage disable",
    .unexpected = &events::fan_failure_unexpected_disable_reply,
    .error_reply = "Fan failure: voltage disable failed",
    .dropped = "Fan failure: voltage disable acknowledgement dropped",
    .timed_out = "Fan failure: voltage disable timed out",
};

void supply_loss_unexpected_reply(std::uint8_t addr, std::string_view reply) {
    BROVAND_ERROR(TARGET, "Supply loss: unexpected reply to voltage disable", blog::text("addr", hex2(addr)),
                  blog::text("reply", reply));
}

constexpr Member SUPPLY_LOSS{
    .set_voltage = false,
    .timeout = POWER_DOWN_REPLY_TIMEOUT,
    .addr_field = "addr",
    // Controllers that lost their supply cannot answer: expected here.
    .fail_level = Level::Warn,
    .unavailable = "Supply loss: runtime voltage channel unavailable — controllers not told to cut their outputs",
    .unavailable_level = Level::Warn,
    .queue_full = "voltage queue full, dropping DisableVoltage (supply loss)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (supply loss)",
    .failed_to_queue = "Supply loss: failed to queue voltage disable",
    .unexpected = &supply_loss_unexpected_reply,
    .error_reply = "Supply loss: voltage disable failed",
    .dropped = "Supply loss: voltage disable acknowledgement dropped",
    .timed_out = "Supply loss: voltage disable timed out",
};

constexpr Member RESTART{
    .set_voltage = true,
    .timeout = POWER_DOWN_REPLY_TIMEOUT,
    .addr_field = "addr",
    .fail_level = Level::Error,
    .unavailable = "",
    .unavailable_level = Level::Error,
    .queue_full = "voltage queue full, dropping SetVoltage (thermal restart)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (thermal restart)",
    .failed_to_queue = "Thermal restart: failed to queue voltage re-enable",
    .unexpected = &events::thermal_restart_unexpected_apply_reply,
    .error_reply = "Thermal restart: voltage re-enable failed",
    .dropped = "Thermal restart: voltage apply acknowledgement dropped",
    .timed_out = "Thermal restart: voltage re-enable timed out",
    .log_acknowledged = true,
};

constexpr Member SLEEP{
    .set_voltage = false,
    .timeout = CURTAILMENT_REPLY_TIMEOUT,
    .addr_field = "pic_addr",
    .fail_level = Level::Warn,
    .unavailable = "",
    .unavailable_event = &events::curtailment_sleep_voltage_channel_unavailable,
    .unavailable_level = Level::Warn,
    .queue_full = "voltage queue full, dropping DisableVoltage (curtailment sleep)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (curtailment sleep)",
    .failed_to_queue = "Curtailment sleep: failed to queue voltage disable",
    .unexpected = &events::curtailment_sleep_unexpected_voltage_reply,
    .error_reply = "Curtailment sleep: voltage disable failed",
    .dropped = "Curtailment sleep: voltage disable reply dropped",
    .timed_out = "Curtailment sleep: timed out waiting for voltage disable",
};

constexpr Member WAKE{
    .set_voltage = true,
    .timeout = CURTAILMENT_REPLY_TIMEOUT,
    .addr_field = "pic_addr",
    .fail_level = Level::Warn,
    .unavailable = "",
    .unavailable_event = &events::curtailment_wake_voltage_channel_unavailable,
    .unavailable_level = Level::Warn,
    .queue_full = "voltage queue full, dropping SetVoltage (curtailment wake)",
    .worker_dead = "voltage worker thread dead — daemon shutdown imminent (curtailment wake)",
    .failed_to_queue = "Curtailment wake: failed to queue voltage enable",
    .unexpected = &events::curtailment_wake_unexpected_voltage_reply,
    .error_reply = "Curtailment wake: voltage enable failed",
    .dropped = "Curtailment wake: voltage enable reply dropped",
    .timed_out = "Curtailment wake: timed out waiting for voltage enable",
};

// The texts of one power-down.
struct PowerDownTexts {
    const Member* member;
    LedPattern led;
    void (*nopic_disabled)();
    void (*nopic_failed)(std::string_view error);
    std::string_view retrying;
    std::string_view gave_up;
    std::string_view continues;
    // The loop's line when a controller did not confirm its power-down.
    std::string_view continues_unconfirmed;
    // The fan duty commanded once the boards are confirmed off, or while
    // they may still be live.
    std::string_view fans_after_off;
    std::string_view fans_unconfirmed;
    // What the runtime state shows as the stop reason.
    std::string_view stop_reason;
};

constexpr PowerDownTexts EMERGENCY_DOWN{
    &EMERGENCY,
    LedPattern::Error,
    &events::thermal_emergency_nopic_psu_disabled,
    &events::thermal_emergency_nopic_psu_disable_failed,
    "Thermal emergency: retrying voltage disable",
    "Thermal emergency: one or more controllers may still be energized after retries",
    "Thermal loop continues monitoring after EmergencyShutdown — hash boards should be disabled, waiting for cooldown",
    "Thermal loop continues monitoring after EmergencyShutdown — hash boards may still be energized, waiting for "
    "cooldown",
    "Thermal emergency: hash boards confirmed off — fans commanded to {}%",
    "Thermal emergency: hash boards not confirmed off — fans kept at {}%",
    STOP_REASON_DANGEROUS,
};

constexpr PowerDownTexts FAN_FAILURE_DOWN{
    &FAN_FAILURE,
    LedPattern::FanFailure,
    &events::fan_failure_nopic_psu_disabled,
    &events::fan_failure_nopic_psu_disable_failed,
    "Fan failure: retrying voltage disable",
    "Fan failure: one or more controllers may still be energized after retries",
    "Thermal loop continues monitoring after FanFailure — boards disabled, monitoring for recovery",
    "Thermal loop continues monitoring after FanFailure — boards may still be energized, monitoring for recovery",
    "Fan failure: hash boards confirmed off — fans commanded to {}%",
    "Fan failure: hash boards not confirmed off — fans kept at {}%",
    STOP_REASON_FAN_FAILURE,
};

blog::Field addr_of(const Member& m, std::uint8_t addr) { return blog::text(m.addr_field, hex2(addr)); }

wd::RuntimeVoltageRequest build_command(const ThermalActuators& a, const Member& m, std::uint8_t addr,
                                        wd::RuntimeVoltageReplySender reply) {
    if (m.set_voltage) {
        return wd::voltage_request::Set{addr, a.chip_id, a.restart_voltage_mv, std::nullopt, std::move(reply), true};
    }
    return wd::voltage_request::Disable{addr, a.chip_id, std::nullopt, std::move(reply), {}};
}

// One command per controller, each answered or timed out before the next.
// True when every controller acknowledged with the expected reply; those
// that did not are added to `unacknowledged` when it is given.
Task<bool> controller_pass(SharedActuators a, const Member* m, std::vector<std::uint8_t>* unacknowledged = nullptr) {
    if (!a->voltage_requests) {
        if (m->unavailable_event != nullptr) {
            m->unavailable_event();
        } else if (!m->unavailable.empty()) {
            BROVAND_EVENT(m->unavailable_level, TARGET, "{}", m->unavailable);
        }
        co_return false;
    }
    bool all_acknowledged = true;
    const auto refused = [&all_acknowledged, unacknowledged](std::uint8_t addr) {
        all_acknowledged = false;
        if (unacknowledged != nullptr) unacknowledged->push_back(addr);
    };
    for (const std::uint8_t addr : a->controller_addresses) {
        auto [reply_tx, reply_rx] = oneshot::channel<wd::RuntimeVoltageOutcome>();
        auto sent = a->voltage_requests->try_send(build_command(*a, *m, addr, std::move(reply_tx)));
        if (!sent) {
            const bool full = sent.error().kind == brovand_common::sync::mpsc::TrySendError<wd::RuntimeVoltageRequest>::Kind::full;
            if (full) {
                BROVAND_WARN(TARGET, "{}", m->queue_full, addr_of(*m, addr));
            } else {
                BROVAND_ERROR(TARGET, "{}", m->worker_dead, addr_of(*m, addr));
            }
            refused(addr);
            BROVAND_EVENT(m->fail_level, TARGET, "{}", m->failed_to_queue, addr_of(*m, addr),
                          blog::text("error", full ? "sending on a full channel" : "sending on a closed channel"));
            continue;
        }
        auto wait = brovand_common::clock::timeout(*a->clock, m->timeout, reply_rx.recv());
        auto answer = co_await std::move(wait);
        if (!answer) {
            BROVAND_EVENT(m->fail_level, TARGET, "{}", m->timed_out, addr_of(*m, addr));
            refused(addr);
            continue;
        }
        if (!*answer) {
            BROVAND_EVENT(m->fail_level, TARGET, "{}", m->dropped, addr_of(*m, addr));
            refused(addr);
            continue;
        }
        const wd::RuntimeVoltageOutcome& outcome = **answer;
        if (!outcome) {
            BROVAND_EVENT(m->fail_level, TARGET, "{}", m->error_reply, addr_of(*m, addr),
                          blog::text("error", outcome.error()));
            refused(addr);
            continue;
        }
        const wd::RuntimeVoltageReply& reply = *outcome;
        if (m->set_voltage) {
            if (const auto* applied = std::get_if<wd::voltage_reply::Applied>(&reply)) {
                if (m->log_acknowledged) events::thermal_restart_controller_reenabled(addr, applied->millivolts);
                for (const auto& [cell_addr, cell] : a->applied_voltage_cells) {
                    if (cell_addr == addr) cell->store(applied->millivolts);
                }
                continue;
            }
        } else if (std::holds_alternative<wd::voltage_reply::Disabled>(reply)) {
            continue;
        }
        m->unexpected(addr, wd::debug_string(reply));
        refused(addr);
    }
    co_return all_acknowledged;
}

// The supply call off the reactor; the error text on failure.
Task<std::optional<std::string>> switch_supply(SharedActuators a, bool enable) {
    std::shared_ptr<SupplySwitch> supply = a->supply;
    if (!supply) co_return std::string("no supply switch on this board");
    auto job = [supply, enable] { return enable ? supply->enable() : supply->disable(); };
    if (!supply->blocks()) {
        const brovand_hal::HalResult<void> switched = job();
        if (!switched) co_return switched.error().to_string();
        co_return std::nullopt;
    }
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return std::string(done.error().panic_message());
    if (!*done) co_return std::string(done->error().to_string());
    co_return std::nullopt;
}

// `first`: no stop held the boards before this one, so they may be live.
Task<bool> power_down(SharedActuators a, const PowerDownTexts* t, std::string reason, bool first) {
    // A repeated stop without a reason of its own keeps the first one's.
    const bool own_reason = !reason.empty();
    if (!own_reason) reason = std::string(t->stop_reason);
    bool off = false;
    if (a->pic_type == brovand_asic::PicType::NoPic) {
        Task<std::optional<std::string>> switching = switch_supply(a, false);
        const std::optional<std::string> failed = co_await std::move(switching);
        if (!failed) {
            t->nopic_disabled();
            off = true;
        } else {
            t->nopic_failed(*failed);
        }
    } else {
        // The passes take seconds (more with a controller that does not
        // answer), and the tick that decided the stop may have left the fans
        // anywhere: the mining boot's low duty, a quiet-hours cap, a blind
        // tick's maximum never applied. Boards still live get full airflow;
        // a repeat over boards already stopped leaves the fans where the
        // first one put them.
        if (first) set_fans(*a, a->fan_max_pwm);
        for (std::uint32_t attempt = 0; attempt < POWER_DOWN_ATTEMPTS; ++attempt) {
            Task<bool> pass = controller_pass(a, t->member);
            if (co_await std::move(pass)) {
                off = true;
                break;
            }
            if (attempt + 1 < POWER_DOWN_ATTEMPTS) {
                co_await a->clock->sleep(POWER_DOWN_RETRY_PAUSE);
                BROVAND_WARN(TARGET, "{}", t->retrying, blog::field("retry", attempt));
            }
        }
        if (!off) BROVAND_ERROR(TARGET, "{}", t->gave_up);
    }
    // Boards that may still be live keep the full airflow; only a confirmed
    // power-down lets the fans drop to the home cap.
    const std::uint8_t duty = brovand_thermal::fan_duty_after_power_down(off, a->fan_max_pwm);
    set_fans(*a, duty);
    BROVAND_WARN(TARGET, "{}", fmt::format(fmt::runtime(off ? t->fans_after_off : t->fans_unconfirmed), duty),
                 blog::field("fan_pwm", duty), blog::field("boards_confirmed_off", off));
    // What the API shows follows: boards confirmed off are disabled with no
    // hashrate; boards that may be live keep their state. Either way the
    // reason is shown until a restart.
    if (a->runtime) {
        if (off) {
            reset_runtime_state(*a->runtime, a->live_power, duty, fan_speed_rpm(*a), brovand_api::CHAIN_DISABLED,
                                a->chain_ids.size(), a->clock->wall_now());
        }
        a->runtime->send_modify([duty, own_reason, &reason](brovand_api::MinerState& s) {
            s.fans.pwm_percent = duty;
            if (own_reason || !s.mining_stopped_reason) s.mining_stopped_reason = reason;
        });
    }
    co_return off;
}

}  // namespace

std::shared_ptr<SupplySwitch> amlogic_supply_switch(brovand_hal::HwEnv env) {
    return std::make_shared<AmlogicSupply>(std::move(env));
}

void set_fans(const ThermalActuators& a, std::uint8_t duty) {
    if (a.fans) a.fans->set_pwm(std::min<std::uint8_t>(duty, 100));
}

std::uint8_t curtailment_fan_floor(const ThermalActuators& a) {
    return a.thermal_emergency->load() ? brovand_thermal::fan_duty_after_power_down(true, a.fan_max_pwm) : 0;
}

std::uint32_t fan_speed_rpm(const ThermalActuators& a) {
    if (!a.fans) return 0;
    const std::vector<std::uint32_t> counts = a.fans->read_tachometers();
    if (counts.empty()) return 0;
    const std::uint64_t rpm = static_cast<std::uint64_t>(*std::max_element(counts.begin(), counts.end())) * 60u;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rpm, UINT32_MAX));
}

void send_led(const ThermalActuators& a, LedPattern pattern) {
    if (a.leds) (void)a.leds->try_send(brovand_hal::led::SetPattern{pattern});
}

void send_alert(const ThermalActuators& a, AlertEvent event) {
    if (a.alerts) (void)a.alerts->try_send(std::move(event));
}

void reset_runtime_state(const MinerStateSender& runtime, const std::optional<LivePowerSender>& live_power,
                         std::uint8_t fan_duty, std::uint32_t fan_rpm, std::string_view status,
                         std::size_t chain_count, brovand_common::clock::SystemTime wall_now) {
    // Disabled and Sleeping are only shown once every rail is confirmed off,
    // or the supply that feeds them is lost. The dispatcher shows the
    // set-point again once the board mines.
    const bool rails_off = status == brovand_api::CHAIN_DISABLED || status == brovand_api::CHAIN_SLEEPING;
    runtime.send_modify([&](brovand_api::MinerState& s) {
        // The windows too: the cgminer averages would otherwise show the
        // last rate until the dispatcher's next tick clears them.
        brovand_api::clear_hashrates(s);
        s.fans.pwm_percent = fan_duty;
        s.fans.rpm = fan_rpm;
        for (brovand_api::ChainState& c : s.chains) {
            if (rails_off) {
                brovand_api::show_board_powered_off(c, status);
            } else {
                brovand_api::show_chain_off(c, status);
            }
        }
    });
    // The standby figure replaces a mining figure as soon as the rails are
    // off, not at the dispatcher's next snapshot. A figure already near it
    // stands: the dispatcher's own model of boards held off (22 W on an
    // S19 Pro, some 33 W on an S9), so that the figure and its source do not
    // alternate while a protective stop holds.
    if (live_power && rails_off) {
        const brovand_api::LivePowerState standby = work_dispatcher::wall_power_reading(
            work_dispatcher::low_power_snapshot(std::nullopt, chain_count, wall_now));
        live_power->send_modify([&standby](brovand_api::LivePowerState& reading) {
            if (!(reading.watts <= 2.0 * standby.watts)) reading = standby;
        });
    }
}

Task<bool> emergency_power_down(SharedActuators a, float die_temp_c, alert::EmergencyShutdown told,
                                std::string reason) {
    const bool first = !a->thermal_emergency->exchange(true);
    events::emergency_thermal_shutdown(die_temp_c);
    send_led(*a, LedPattern::Error);
    Task<bool> down = power_down(a, &EMERGENCY_DOWN, std::move(reason), first);
    const bool off = co_await std::move(down);
    send_alert(*a, told);
    BROVAND_WARN(TARGET, "{}", off ? EMERGENCY_DOWN.continues : EMERGENCY_DOWN.continues_unconfirmed);
    co_return off;
}

Task<void> supply_loss_power_down(SharedActuators a) {
    a->thermal_emergency->store(true);
    BROVAND_ERROR(TARGET, "PSU OUTPUT LOST — stopping mining; hash boards unpowered, no automatic restart");
    send_led(*a, LedPattern::Error);
    // Should the output come back, nothing switches on by itself.
    if (a->pic_type == brovand_asic::PicType::NoPic) {
        Task<std::optional<std::string>> switching = switch_supply(a, false);
        (void)co_await std::move(switching);
    } else {
        Task<bool> pass = controller_pass(a, &SUPPLY_LOSS);
        (void)co_await std::move(pass);
    }
    const std::uint8_t duty = brovand_thermal::fan_duty_after_power_down(true, a->fan_max_pwm);
    set_fans(*a, duty);
    if (a->runtime) {
        reset_runtime_state(*a->runtime, a->live_power, duty, fan_speed_rpm(*a), brovand_api::CHAIN_DISABLED,
                            a->chain_ids.size(), a->clock->wall_now());
        a->runtime->send_modify([duty](brovand_api::MinerState& s) {
            s.fans.pwm_percent = duty;
            s.mining_stopped_reason = std::string(STOP_REASON_SUPPLY_LOST);
        });
    }
    send_alert(*a, alert::MiningStopped{std::string(STOP_REASON_SUPPLY_LOST)});
}

Task<bool> fan_failure_power_down(SharedActuators a, std::uint32_t fan_rpm, std::string reason) {
    const bool first = !a->thermal_emergency->exchange(true);
    if (reason == STOP_REASON_FANS_STOPPED) {
        events::fans_stopped_at_zero_duty();
    } else {
        events::fan_failure_detected();
    }
    send_led(*a, LedPattern::FanFailure);
    // A repeat over boards another stop already holds off keeps that stop's
    // reason.
    Task<bool> down = power_down(a, &FAN_FAILURE_DOWN, first ? std::move(reason) : std::string(), first);
    const bool off = co_await std::move(down);
    send_alert(*a, alert::FanFailure{fan_rpm});
    BROVAND_WARN(TARGET, "{}", off ? FAN_FAILURE_DOWN.continues : FAN_FAILURE_DOWN.continues_unconfirmed);
    co_return off;
}

Task<RestartOutcome> thermal_restart_sequence(SharedActuators a) {
    a->thermal_emergency->store(false);
    events::thermal_restart(a->restart_voltage_mv);
    if (a->pic_type == brovand_asic::PicType::NoPic) {
        events::thermal_restart_nopic_needs_daemon_restart();
        send_alert(*a, alert::ThermalRestart{});
        if (a->request_restart) a->request_restart("thermal_nopic_restart", 1);
        co_return RestartOutcome::EndTask;
    }
    bool re_enabled = false;
    std::vector<std::uint8_t> still_off;
    if (a->voltage_requests) {
        Task<bool> pass = controller_pass(a, &RESTART, &still_off);
        re_enabled = co_await std::move(pass);
        if (!re_enabled) {
            BROVAND_ERROR(TARGET, "Thermal restart: one or more controllers failed to re-enable at the safe restart voltage");
        }
    }
    // Every controller refused (the pass adds one entry for each address of
    // its list it could not confirm): no board came back, whatever the chain
    // map says, and nothing may say the boards were re-enabled.
    if (!still_off.empty() && still_off.size() == a->controller_addresses.size()) {
        BROVAND_ERROR(TARGET, "Thermal restart: no hash board came back on — every controller refused the restart "
                              "voltage; the boards stay off");
        co_return RestartOutcome::Continue;
    }
    send_led(*a, LedPattern::Mining);
    if (a->runtime) {
        // A chain whose controller did not come back stays shown off; the
        // others show the voltage their controller acknowledged, until the
        // dispatcher shows the next one.
        std::vector<std::uint8_t> off_chains;
        for (const auto& [chain, addr] : a->chain_controllers) {
            if (std::find(still_off.begin(), still_off.end(), addr) != still_off.end()) off_chains.push_back(chain);
        }
        const bool every_chain_known = std::all_of(a->chain_ids.begin(), a->chain_ids.end(), [&a](std::uint8_t id) {
            return std::any_of(a->chain_controllers.begin(), a->chain_controllers.end(),
                               [id](const auto& known) { return known.first == id; });
        });
        const bool show_voltage = re_enabled || (every_chain_known && !still_off.empty());
        a->runtime->send_modify([show_voltage, off_chains = std::move(off_chains),
                                 mv = a->restart_voltage_mv](brovand_api::MinerState& s) {
            bool any_back = off_chains.empty();
            for (brovand_api::ChainState& c : s.chains) {
                if (c.status != brovand_api::CHAIN_DISABLED) continue;
                if (std::find(off_chains.begin(), off_chains.end(), c.id) != off_chains.end()) continue;
                c.status = std::string(brovand_api::CHAIN_ACTIVE);
                if (show_voltage) c.voltage_mv = mv;
                any_back = true;
            }
            // The stop's reason stands while no board came back.
            if (any_back) s.mining_stopped_reason.reset();
        });
    }
    send_alert(*a, alert::ThermalRestart{});
    BROVAND_INFO(TARGET, "Thermal restart complete — hash boards re-enabled, work dispatcher will resume on next pool job");
    co_return RestartOutcome::Continue;
}

Task<bool> curtailment_sleep_step(SharedActuators a, std::uint8_t sleep_fan_duty) {
    a->curtailed->store(true);
    for (const SharedCell32& c : a->board_temperature_cells) c->store(0);
    for (const SharedCell32& c : a->board_temperature_times) c->store(0);
    send_led(*a, LedPattern::Sleep);

    bool complete = false;
    if (a->pic_type == brovand_asic::PicType::NoPic) {
        Task<std::optional<std::string>> switching = switch_supply(a, false);
        const std::optional<std::string> failed = co_await std::move(switching);
        if (failed) {
            events::curtailment_sleep_nopic_psu_disable_failed(*failed);
        } else {
            complete = true;
        }
    } else {
        Task<bool> pass = controller_pass(a, &SLEEP);
        complete = co_await std::move(pass);
    }

    // The boards come off first; only then may the fans drop to standby.
    // Boards that may still be live keep the full profile maximum.
    const std::uint8_t duty = complete ? sleep_fan_duty : a->fan_max_pwm;
    set_fans(*a, duty);
    const std::uint32_t rpm = fan_speed_rpm(*a);
    const auto wall = a->clock->wall_now();
    if (complete) {
        if (a->runtime) {
            reset_runtime_state(*a->runtime, a->live_power, duty, rpm, brovand_api::CHAIN_SLEEPING,
                                a->chain_ids.size(), wall);
        }
        auto guard = co_await a->sleep.lock();
        if (guard) guard->state = brovand_thermal::SleepState::Sleeping;
        BROVAND_INFO(TARGET, "Curtailment sleep complete — hash boards powered down, low-power standby active",
                     blog::field("fan_pwm", duty));
        co_return true;
    }
    if (a->runtime) {
        reset_runtime_state(*a->runtime, a->live_power, duty, rpm, brovand_api::CHAIN_SLEEP_PENDING,
                            a->chain_ids.size(), wall);
    }
    BROVAND_WARN(TARGET, "Curtailment sleep request did not complete cleanly — will retry on next thermal tick");
    co_return false;
}

Task<bool> curtailment_wake_step(SharedActuators a) {
    // Refused during an emergency, the boards stay off as the emergency
    // left them, for its restart to bring back; otherwise they are waking.
    const bool refused = a->thermal_emergency->load();
    const std::uint8_t duty = std::max(a->fan_min_pwm, curtailment_fan_floor(*a));
    set_fans(*a, duty);
    const std::uint32_t rpm = fan_speed_rpm(*a);
    if (a->runtime) {
        reset_runtime_state(*a->runtime, a->live_power, duty, rpm,
                            refused ? brovand_api::CHAIN_DISABLED : brovand_api::CHAIN_WAKING, a->chain_ids.size(),
                            a->clock->wall_now());
    }

    if (refused) {
        // The boards stay off; the curtailment itself ends so the thermal
        // task supervises again and restarts the boards once they are cool.
        BROVAND_WARN(TARGET, "Curtailment wake: refusing voltage re-enable while thermal emergency is active");
        {
            auto guard = co_await a->sleep.lock();
            if (guard) guard->state = brovand_thermal::SleepState::Active;
        }
        a->curtailed->store(false);
        co_return true;
    }

    bool complete = false;
    if (a->pic_type == brovand_asic::PicType::NoPic) {
        Task<std::optional<std::string>> switching = switch_supply(a, true);
        const std::optional<std::string> failed = co_await std::move(switching);
        if (failed) {
            events::curtailment_wake_nopic_psu_enable_failed(*failed);
        } else {
            complete = true;
        }
    } else {
        Task<bool> pass = controller_pass(a, &WAKE);
        complete = co_await std::move(pass);
    }

    if (!complete) {
        BROVAND_WARN(TARGET, "Curtailment wake request did not complete cleanly — will retry on next thermal tick");
        co_return false;
    }
    send_led(*a, LedPattern::Mining);
    if (a->runtime) {
        // Controllers confirmed the restart voltage; a supply's own output
        // is shown again from the dispatcher's next tick.
        const std::optional<std::uint16_t> woke_at =
            a->pic_type == brovand_asic::PicType::NoPic ? std::nullopt : std::optional(a->restart_voltage_mv);
        a->runtime->send_modify([woke_at](brovand_api::MinerState& s) {
            for (brovand_api::ChainState& c : s.chains) {
                if (c.reason) continue;
                c.status = std::string(brovand_api::CHAIN_MINING);
                if (woke_at) c.voltage_mv = *woke_at;
            }
        });
    }
    {
        auto guard = co_await a->sleep.lock();
        if (guard) guard->state = brovand_thermal::SleepState::Active;
    }
    a->curtailed->store(false);
    BROVAND_INFO(TARGET, "Curtailment wake complete — voltage restored, dispatcher may resume on next work cycle",
                 blog::field("restart_voltage_mv", a->restart_voltage_mv));
    co_return true;
}

}  // namespace brovand::daemon

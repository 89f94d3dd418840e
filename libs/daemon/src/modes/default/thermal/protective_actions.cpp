/*
 * Turns the verdict of one thermal supervisor tick into action on fans, LEDs, frequency limits and
 * hash board power. The supervisor hands a verdict other than Normal to act_on_decision, which
 * throttles directly or awaits a power-down or restart sequence; a tick in a sleep state goes to
 * run_curtailment_tick instead. The frequency and fan helpers are also called by the supervisor on
 * calm ticks. Hardware handles, temperature cells and flags are shared through the actuators,
 * while the facts of a tick travel by value.
 */
#include <brovand/modes/default/thermal/protective_actions.hpp>

#include <brovand/modes/default/events.hpp>
#include <brovand_common/log.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace dsp = brovand_api_types::dispatcher;
using brovand_common::runtime::Task;
using brovand_hal::led::LedPattern;
using brovand_thermal::DecisionKind;
using brovand_thermal::SleepState;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

std::uint8_t clamp_fan(std::uint8_t duty, const ThermalActuators& a) {
    // std::clamp is undefined when its lower bound exceeds the upper, so the minimum is capped by
    // the maximum first. With a minimum of 40 and a maximum of 30, both bounds become 30 and the
    // result is 30.
    return std::clamp(duty, std::min(a.fan_min_pwm, a.fan_max_pwm), a.fan_max_pwm);
}

void throttle(const ThermalActuators& a, const TickFacts& f, const std::optional<DispatcherCommandQueue>& commands) {
    const std::uint8_t fan_command = clamp_fan(f.decision.fan_pwm, a);
    events::thermal_throttle(f.die_temp_c, fan_command, THROTTLE_REDUCTION_PCT, f.fan_rpm);
    send_led(a, LedPattern::ThermalWarning);
    apply_fan_command(a, fan_command, f.fan_rpm, f.immersion);
    const std::uint16_t reduced = throttled_frequency_mhz(f.nominal_mhz);
    // A failed send is logged and the loop goes on, so one chain cannot keep the others from being
    // limited. A calm tick withdraws the limit by sending an empty one under the same Thermal
    // source.
    for (const std::uint8_t chain_id : a.chain_ids) {
        std::string error;
        if (send_frequency_limit(commands, chain_id, reduced, dsp::FrequencyLimitSource::Thermal, &error)) {
            BROVAND_INFO(TARGET, "Thermal throttle: frequency reduced to {} MHz ({}% reduction)", reduced,
                         THROTTLE_REDUCTION_PCT, blog::field("chain_id", chain_id), blog::field("reduced_mhz", reduced));
        } else {
            BROVAND_WARN(TARGET, "Thermal throttle: failed to send freq reduction to dispatcher",
                         blog::field("chain_id", chain_id), blog::field("reduced_mhz", reduced),
                         blog::text("error", error));
        }
    }
}

}  // namespace

std::uint16_t throttled_frequency_mhz(std::uint16_t nominal_mhz) {
    // Multiplying before dividing loses only the fraction of a MHz. A reduction of 20 percent
    // would take 655 to 655 * 80 / 100 = 524.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(nominal_mhz) * (100 - THROTTLE_REDUCTION_PCT) / 100);
}

// True means that the queue took the command, not that the chain already runs at the new limit. An
// empty max_freq_mhz clears the limit of that source. The error pointer may be null and is left
// untouched on success.
bool send_frequency_limit(const std::optional<DispatcherCommandQueue>& commands, std::uint8_t chain_id,
                          std::optional<std::uint16_t> max_freq_mhz, dsp::FrequencyLimitSource source,
                          std::string* error) {
    if (!commands) {
        if (error) *error = "channel closed";
        return false;
    }
    dsp::command::SetFrequencyLimit limit;
    limit.chain_id = chain_id;
    limit.max_freq_mhz = max_freq_mhz;
    limit.source = source;
    auto sent = commands->try_send(dsp::DispatcherCommand{std::move(limit)});
    if (!sent) {
        if (error) *error = std::string(sent.error().message());
        return false;
    }
    return true;
}

void send_frequency_limit_all(const std::optional<DispatcherCommandQueue>& commands,
                              const std::vector<std::uint8_t>& chain_ids, std::optional<std::uint16_t> max_freq_mhz,
                              dsp::FrequencyLimitSource source) {
    // Failures are dropped here without a log; a caller that must know the result sends chain by
    // chain, as throttle does.
    for (const std::uint8_t chain_id : chain_ids) (void)send_frequency_limit(commands, chain_id, max_freq_mhz, source);
}

void apply_fan_command(const ThermalActuators& a, std::uint8_t fan_command, std::uint32_t fan_rpm, bool immersion) {
    // Immersion leaves the fan hardware alone, yet the command is still published below.
    if (!immersion) set_fans(a, fan_command);
    std::vector<brovand_api::FanEntry> per_fan;
    if (a.fans) {
        for (const auto& [id, rpm] : a.fans->fan_rpms()) {
            // Each entry pairs a fan's measured speed with the common commanded duty, not with a
            // duty read back from that fan.
            per_fan.push_back(brovand_api::FanEntry{id, rpm, std::min<std::uint8_t>(fan_command, 100)});
        }
    }
    if (a.runtime) {
        a.runtime->send_modify([&](brovand_api::MinerState& s) {
            s.fans.pwm_percent = fan_command;
            s.fans.rpm = fan_rpm;
            s.fans.per_fan = per_fan;
        });
    }
}

// Temperature and chain are chosen separately: the temperature is the maximum of the control
// input, the chain the one with the highest reading. With boards at 70 and unread, and a counted
// die at 82, it names 82 and the second chain; with the die not counted, 70 and the first.
alert::EmergencyShutdown emergency_reading(const std::vector<float>& input,
                                           const std::vector<std::optional<float>>& board,
                                           std::optional<float> counted_die,
                                           const std::vector<std::uint8_t>& chain_ids) {
    alert::EmergencyShutdown told{.temp_c = counted_die.value_or(0.0F),
                                  .chain_id = chain_ids.empty() ? std::uint8_t{0} : chain_ids[0]};
    if (!input.empty()) told.temp_c = *std::max_element(input.begin(), input.end());
    // A chain without a board reading reads the die only where the control
    // counted the die (an am2 board leaves it out).
    float hottest = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < chain_ids.size(); ++i) {
        const std::optional<float> reading = i < board.size() && board[i] ? board[i] : counted_die;
        if (!reading) continue;
        // The strict comparison keeps the earlier chain on a tie. If no chain has a reading, the
        // first chain id stays, or 0 for an empty list.
        if (*reading > hottest) {
            hottest = *reading;
            told.chain_id = chain_ids[i];
        }
    }
    return told;
}

// Parameters are held by value because the coroutine suspends and must not depend on the caller's
// objects.
Task<ActionOutcome> act_on_decision(SharedActuators a, TickFacts facts, std::optional<DispatcherCommandQueue> commands) {
    switch (facts.decision.kind) {
        case DecisionKind::Normal:
            break;
        case DecisionKind::Throttle:
            throttle(*a, facts, commands);
            break;
        case DecisionKind::EmergencyShutdown: {
            Task<bool> down = emergency_power_down(a, facts.die_temp_c, facts.emergency, facts.stop_reason);
            (void)co_await std::move(down);
            break;
        }
        case DecisionKind::FanFailure: {
            Task<bool> down = fan_failure_power_down(a, facts.fan_rpm, facts.stop_reason);
            (void)co_await std::move(down);
            break;
        }
        case DecisionKind::Restart: {
            Task<RestartOutcome> restart = thermal_restart_sequence(a);
            // Only a restart sequence can end the supervisor task; the other branches lead to
            // Continue.
            if (co_await std::move(restart) == RestartOutcome::EndTask) co_return ActionOutcome::EndTask;
            break;
        }
    }
    co_return ActionOutcome::Continue;
}

// True comes only from the wake step and makes the supervisor rearm its controller, so the gap in
// readings during sleep does not count as a dead sensor path.
Task<bool> run_curtailment_tick(SharedActuators a, SleepState state, std::uint8_t sleep_fan_duty) {
    switch (state) {
        case SleepState::Active:
            co_return false;
        case SleepState::EnteringSleep: {
            Task<bool> step = curtailment_sleep_step(a, sleep_fan_duty);
            (void)co_await std::move(step);
            co_return false;
        }
        case SleepState::Sleeping: {
            a->curtailed->store(true);
            // A zero timestamp fails the supervisor's freshness check, so a temperature from
            // before the sleep cannot pass as current after waking. Clearing again on each
            // sleeping tick also wipes values written in between.
            for (const SharedCell32& c : a->board_temperature_cells) c->store(0);
            for (const SharedCell32& c : a->board_temperature_times) c->store(0);
            set_fans(*a, sleep_fan_duty);
            const std::uint32_t rpm = fan_speed_rpm(*a);
            if (a->runtime) {
                reset_runtime_state(*a->runtime, a->live_power, sleep_fan_duty, rpm, brovand_api::CHAIN_SLEEPING,
                                    a->chain_ids.size(), a->clock->wall_now());
            }
            co_return false;
        }
        case SleepState::Waking: {
            Task<bool> step = curtailment_wake_step(a);
            co_return co_await std::move(step);
        }
    }
    co_return false;
}

}  // namespace brovand::daemon

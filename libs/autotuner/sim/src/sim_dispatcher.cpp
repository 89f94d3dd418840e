/*
 * Simulates the work dispatcher on top of the silicon model, so a tuner can be run against virtual
 * hardware. Commands reach serve(), which passes them to handle(); that changes the per-chain
 * state or the model's rail voltage, answers the acknowledgement and appends an audit entry.
 * Independently, stats_loop() calls emit_snapshots(), which turns that same state into measurement
 * snapshots and moves the model's temperatures forward. Neither handle() nor emit_snapshots()
 * suspends, so on one thread each sees the chains in a consistent state. The fault switches are
 * read at the moment of use, so a test can flip them between commands.
 */
#include <brovand_autotuner/sim/sim_dispatcher.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace blog = brovand_common::log;

namespace brovand_autotuner::sim {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::sim::dispatcher";
// SetChainFreq and SetFrequencyLimit take this id as every chain; the other commands look an id up
// as it stands.
constexpr std::uint8_t ALL_CHAINS = 255;
// Used when no initial frequency is given and the chip family has no spec entry.
constexpr std::uint16_t FALLBACK_START_MHZ = 500;
// The dispatcher's wait for the voltage worker.
constexpr auto VOLTAGE_WAIT = std::chrono::seconds(2);

// Does nothing on an empty acknowledgement, which is how a dropped one passes through the normal
// path. The send result is ignored because the asker may have stopped waiting. Both parameters
// deduce T, so the value must have exactly the acknowledgement's type; that is why callers wrap
// plain texts and optionals explicitly.
template <class T>
void answer(dispatcher::Ack<T>& ack, T value) {
    if (ack) (void)ack->send(std::move(value));
    ack.reset();
}

double seconds_between(brovand_common::clock::Instant from, brovand_common::clock::Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The ladder is looked up through m_model, not the parameter, which has been moved from by then.
// This relies on m_model being declared before m_ladder, since members initialise in declaration
// order.
SimDispatcher::SimDispatcher(brovand_common::clock::Clock& clock,
                             std::shared_ptr<brovand_asic::sim::SiliconModel> model, std::vector<SimChain> chains,
                             brovand_common::sync::mpsc::Sender<chip_stats::ChipStatsSnapshot> stats_tx,
                             SimDispatcherOptions options)
    : m_clock(clock),
      m_model(std::move(model)),
      m_stats_tx(std::move(stats_tx)),
      m_options(options),
      m_ladder(tuner::family_ladder(m_model->config().chip_id)) {
    std::uint16_t start = m_options.initial_mhz;
    // Zero stands for "not given": the family's default frequency is used, or the fallback without
    // a spec.
    if (start == 0) {
        const auto* spec = brovand_asic::drivers::chip_spec_for(m_model->config().chip_id);
        start = spec != nullptr ? spec->default_freq : FALLBACK_START_MHZ;
    }
    const auto now = m_clock.now();
    for (auto& setup : chains) {
        // Each chain gets the model's chip count and window 0, which means no measurement has been
        // begun; the first BeginMeasurement gives id 1.
        ChainState chain{setup, std::vector<ChipState>(m_model->chip_count()), 0, now, std::nullopt};
        for (auto& chip : chain.chips) {
            chip.requested = start;
            // Sets the effective frequency from the ladder, so even the starting value is one the
            // chip can be set to.
            apply(chip);
        }
        m_chains.push_back(std::move(chain));
    }
}

SimDispatcher::ChainState* SimDispatcher::find(std::uint8_t chain_id) {
    for (auto& chain : m_chains) {
        if (chain.setup.chain_id == chain_id) return &chain;
    }
    return nullptr;
}

const SimDispatcher::ChainState* SimDispatcher::find(std::uint8_t chain_id) const {
    // The cast only reuses the lookup above, which modifies nothing; the result is const again for
    // the caller.
    return const_cast<SimDispatcher*>(this)->find(chain_id);
}

// Recomputes the effective frequency from the request and all ceilings, never from the previous
// effective value, so lifting a ceiling brings the chip back up without a new request. For
// example, with ladder steps 600 and 625, a request of 650 under ceilings 610 and 640 targets 610
// and runs at 600. It must be called after each change to `requested` or `ceilings`, and the
// ladder must not be empty.
void SimDispatcher::apply(ChipState& chip) const {
    std::uint16_t target = chip.requested;
    for (const auto& ceiling : chip.ceilings) {
        if (ceiling) target = std::min(target, *ceiling);
    }
    // On the family's settable frequencies, never below its lowest one.
    chip.effective = tuner::snap_down_on_ladder(m_ladder, target).value_or(m_ladder.front());
}

// The time is that of the recording, so an entry for a timed-out voltage command is stamped after
// the wait.
void SimDispatcher::record(std::string command, std::string outcome) {
    m_audit.push_back({m_clock.now(), std::move(command), std::move(outcome)});
}

// The checks run in a fixed order: a board without a controller fails without using up a simulated
// failure, while a request below the minimum does use one up if any are left.
dispatcher::AckResult<std::uint16_t> SimDispatcher::set_voltage(ChainState& chain, std::uint16_t mv) {
    if (!chain.setup.has_voltage_controller) return std::string("NoPic architecture has no runtime voltage controller");
    // Counts down per call: with voltage_failures at 2, two calls return the error and leave the
    // rail alone, and the third goes on to the clamp.
    if (m_faults.voltage_failures > 0) {
        --m_faults.voltage_failures;
        return m_faults.voltage_error;
    }
    if (mv < chain.setup.clamp.min_mv) {
        return fmt::format("voltage {} mV below the controller's minimum {} mV", mv, chain.setup.clamp.min_mv);
    }
    // The reply carries the voltage really applied, not the one asked for. Under PIC16_CLAMP a
    // request of 9600 mV sets the rail to 9400 and answers 9400, while 6900 is refused above and
    // changes nothing.
    const std::uint16_t applied = std::min(mv, chain.setup.clamp.max_mv);
    m_model->set_voltage_mv(chain.setup.model_index, applied);
    return applied;
}

// Each branch builds its audit label first, changes the state, derives the outcome text from the
// reply, and only then moves the reply into the acknowledgement. Taking the text after the move
// would read a moved-from value.
void SimDispatcher::handle(dispatcher::DispatcherCommand command) {
    namespace cmd = dispatcher::command;
    const std::size_t kind = command.index();
    // The switch is chosen by the command's position in the variant, so reordering
    // DispatcherCommand changes which kind a given index drops.
    const bool drop = m_faults.drop_ack[kind];
    if (drop) {
        // Destroys the acknowledgement before the command is handled. The command still takes full
        // effect; only its answer is lost, as when a reply goes missing on the way back.
        std::visit(
            [](auto& c) {
                // Command types without an acknowledgement have no such member, so the check is
                // made at compile time for each type.
                if constexpr (requires { c.ack_tx.reset(); }) c.ack_tx.reset();
            },
            command);
    }
    // Replaces the real result in the audit when the acknowledgement was dropped, failures
    // included.
    auto outcome = [&](std::string text) { return drop ? std::string("dropped") : std::move(text); };

    if (auto* set_chip_freq_cmd = std::get_if<cmd::SetChipFreq>(&command)) {
        const auto label = fmt::format("SetChipFreq chain={} chip={} freq={}", set_chip_freq_cmd->chain_id, set_chip_freq_cmd->chip_index, set_chip_freq_cmd->freq_mhz);
        auto* chain = find(set_chip_freq_cmd->chain_id);
        dispatcher::AckResult<std::uint16_t> reply = std::string();
        // All refusals come before the state is touched, so a failed command leaves the chip's
        // earlier request in place.
        if (chain == nullptr) {
            reply = fmt::format("chain {} not found for SetChipFreq", set_chip_freq_cmd->chain_id);
        } else if (set_chip_freq_cmd->chip_index >= chain->chips.size()) {
            reply = fmt::format("chip {} out of range for chain {}", set_chip_freq_cmd->chip_index, set_chip_freq_cmd->chain_id);
        } else if (m_faults.refuse_chip_freq) {
            reply = fmt::format("failed to set chain {} chip {} to {} MHz: {}", set_chip_freq_cmd->chain_id, set_chip_freq_cmd->chip_index, set_chip_freq_cmd->freq_mhz,
                                "simulated driver fault");
        } else {
            auto& chip = chain->chips[set_chip_freq_cmd->chip_index];
            chip.requested = set_chip_freq_cmd->freq_mhz;
            apply(chip);
            // Answers the frequency after ceilings and ladder, which may be lower than the one
            // asked for. A caller detects a held chip this way: asking for 650 under a ceiling of
            // 600 cannot answer more than 600, unless the ladder's lowest step is higher.
            reply = chip.effective;
        }
        const auto text = std::holds_alternative<std::uint16_t>(reply)
                              ? fmt::format("ok {}", std::get<std::uint16_t>(reply))
                              : std::get<std::string>(reply);
        answer(set_chip_freq_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* set_chain_freq_cmd = std::get_if<cmd::SetChainFreq>(&command)) {
        const auto label = fmt::format("SetChainFreq chain={} freq={}", set_chain_freq_cmd->chain_id, set_chain_freq_cmd->freq_mhz);
        // Stays false if no chain matches, which turns the reply into the not-found text.
        bool any = false;
        for (auto& chain : m_chains) {
            if (set_chain_freq_cmd->chain_id != ALL_CHAINS && chain.setup.chain_id != set_chain_freq_cmd->chain_id) continue;
            any = true;
            for (auto& chip : chain.chips) {
                // Ceilings stay as they are, so chips of one chain can end up at different
                // effective frequencies after the same request. The acknowledgement does not tell;
                // only SetChipFreq reports the frequency.
                chip.requested = set_chain_freq_cmd->freq_mhz;
                apply(chip);
            }
        }
        dispatcher::AckResult<dispatcher::Done> reply = dispatcher::Done{};
        if (!any) reply = fmt::format("chain {} not found for SetChainFreq", set_chain_freq_cmd->chain_id);
        const auto text = any ? std::string("ok") : std::get<std::string>(reply);
        answer(set_chain_freq_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* set_frequency_limit_cmd = std::get_if<cmd::SetFrequencyLimit>(&command)) {
        const auto label = fmt::format("SetFrequencyLimit chain={} max={} source={}", set_frequency_limit_cmd->chain_id,
                                       set_frequency_limit_cmd->max_freq_mhz ? fmt::to_string(*set_frequency_limit_cmd->max_freq_mhz) : std::string("none"),
                                       dispatcher::source_index(set_frequency_limit_cmd->source));
        bool any = false;
        for (auto& chain : m_chains) {
            if (set_frequency_limit_cmd->chain_id != ALL_CHAINS && chain.setup.chain_id != set_frequency_limit_cmd->chain_id) continue;
            any = true;
            for (auto& chip : chain.chips) {
                // Writes only this source's slot. An absent maximum clears it while other sources'
                // ceilings go on holding: with a request of 650 and ceilings 600 and 550, clearing
                // the 550 one raises the target to 600.
                chip.ceilings[dispatcher::source_index(set_frequency_limit_cmd->source)] = set_frequency_limit_cmd->max_freq_mhz;
                apply(chip);
            }
        }
        dispatcher::AckResult<dispatcher::Done> reply = dispatcher::Done{};
        if (!any) reply = fmt::format("chain {} not found for SetFrequencyLimit", set_frequency_limit_cmd->chain_id);
        const auto text = any ? std::string("ok") : std::get<std::string>(reply);
        answer(set_frequency_limit_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* set_chip_frequency_limit_cmd = std::get_if<cmd::SetChipFrequencyLimit>(&command)) {
        const auto label = fmt::format("SetChipFrequencyLimit chain={} chip={} max={} source={}", set_chip_frequency_limit_cmd->chain_id,
                                       set_chip_frequency_limit_cmd->chip_index,
                                       set_chip_frequency_limit_cmd->max_freq_mhz ? fmt::to_string(*set_chip_frequency_limit_cmd->max_freq_mhz) : std::string("none"),
                                       dispatcher::source_index(set_chip_frequency_limit_cmd->source));
        auto* chain = find(set_chip_frequency_limit_cmd->chain_id);
        dispatcher::AckResult<dispatcher::Done> reply = dispatcher::Done{};
        // Serves as both audit text and success marker: anything other than "ok" becomes the error
        // reply below.
        std::string text = "ok";
        if (chain == nullptr) {
            text = fmt::format("chain {} not found for SetChipFrequencyLimit", set_chip_frequency_limit_cmd->chain_id);
        } else if (set_chip_frequency_limit_cmd->chip_index >= chain->chips.size()) {
            text = fmt::format("chip {} out of range for chain {} limit update", set_chip_frequency_limit_cmd->chip_index, set_chip_frequency_limit_cmd->chain_id);
        } else {
            auto& chip = chain->chips[set_chip_frequency_limit_cmd->chip_index];
            chip.ceilings[dispatcher::source_index(set_chip_frequency_limit_cmd->source)] = set_chip_frequency_limit_cmd->max_freq_mhz;
            apply(chip);
        }
        if (text != "ok") reply = text;
        answer(set_chip_frequency_limit_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* update_work_time_cmd = std::get_if<cmd::UpdateWorkTime>(&command)) {
        // No answer is sent for this command, so an unknown chain is passed over silently and the
        // audit reads "ok" either way.
        if (auto* chain = find(update_work_time_cmd->chain_id)) chain->work_time_min_mhz = update_work_time_cmd->min_freq_mhz;
        record(fmt::format("UpdateWorkTime chain={} min_freq={}", update_work_time_cmd->chain_id, update_work_time_cmd->min_freq_mhz), "ok");
    } else if (auto* set_voltage_cmd = std::get_if<cmd::SetVoltage>(&command)) {
        const auto label = fmt::format("SetVoltage chain={} mv={}", set_voltage_cmd->chain_id, set_voltage_cmd->voltage_mv);
        auto* chain = find(set_voltage_cmd->chain_id);
        dispatcher::AckResult<std::uint16_t> reply =
            chain == nullptr ? dispatcher::AckResult<std::uint16_t>(
                                   fmt::format("chain {} not found for SetVoltage", set_voltage_cmd->chain_id))
                             : set_voltage(*chain, set_voltage_cmd->voltage_mv);
        const auto text = std::holds_alternative<std::uint16_t>(reply)
                              ? fmt::format("ok {}", std::get<std::uint16_t>(reply))
                              : std::get<std::string>(reply);
        answer(set_voltage_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* verify_voltage_cmd = std::get_if<cmd::VerifyVoltage>(&command)) {
        const auto label = fmt::format("VerifyVoltage chain={} target={}", verify_voltage_cmd->chain_id, verify_voltage_cmd->target_mv);
        auto* chain = find(verify_voltage_cmd->chain_id);
        // Starts as a successful reply without a reading. That differs from an error text: the
        // asker learns that the check ran but the board gave no value.
        dispatcher::AckResult<std::optional<std::uint16_t>> reply = std::optional<std::uint16_t>();
        std::string text;
        if (chain == nullptr) {
            text = fmt::format("chain {} not found for VerifyVoltage", verify_voltage_cmd->chain_id);
            reply = text;
        } else if (m_faults.no_readback || !chain->setup.has_voltage_controller) {
            text = "ok none";
        } else {
            // Reports the model's rail as it is. The target is only logged; comparing the two is
            // left to the asker.
            const auto mv = static_cast<std::uint16_t>(m_model->voltage_mv(chain->setup.model_index));
            reply = std::optional<std::uint16_t>(mv);
            text = fmt::format("ok {}", mv);
        }
        answer(verify_voltage_cmd->ack_tx, std::move(reply));
        record(label, outcome(text));
    } else if (auto* barrier_cmd = std::get_if<cmd::Barrier>(&command)) {
        // Keeping the sender alive leaves the asker waiting with neither an answer nor a closed
        // channel. Held senders stay in m_hung for the life of this object, so clearing the switch
        // frees only later barriers. A dropped acknowledgement is already empty here and takes the
        // other branch.
        if (m_faults.hang_barrier && barrier_cmd->ack_tx) {
            m_hung.push_back(std::move(*barrier_cmd->ack_tx));
            record("Barrier", "hung");
        } else {
            // Can answer at once: commands are handled one after another to the end, so everything
            // queued earlier has already taken effect.
            answer(barrier_cmd->ack_tx, dispatcher::Done{});
            record("Barrier", outcome("ok"));
        }
    } else if (auto* begin_measurement_cmd = std::get_if<cmd::BeginMeasurement>(&command)) {
        const auto label = fmt::format("BeginMeasurement chain={}", begin_measurement_cmd->chain_id);
        // The refusal fault takes the same path as an unknown chain, so both answer an empty id
        // and leave the current window running.
        auto* chain = m_faults.refuse_measurement ? nullptr : find(begin_measurement_cmd->chain_id);
        if (chain == nullptr) {
            BROVAND_WARN(TARGET, "Autotuner: failed to start fresh measurement window for chain {}", begin_measurement_cmd->chain_id);
            answer(begin_measurement_cmd->ack_tx, std::optional<std::uint64_t>());
            record(label, outcome("none"));
        } else {
            // Stops at the largest value instead of wrapping to 0, which would make a new window
            // look older than the previous ones.
            if (chain->window != std::numeric_limits<std::uint64_t>::max()) ++chain->window;
            // Cuts off the time before the command, so results gathered under earlier settings are
            // not counted in the new window.
            chain->last_snapshot = m_clock.now();
            answer(begin_measurement_cmd->ack_tx, std::optional<std::uint64_t>(chain->window));
            record(label, outcome(fmt::format("ok {}", chain->window)));
        }
    } else if (auto* prepare_i2c_quiet_window_cmd = std::get_if<cmd::PrepareI2cQuietWindow>(&command)) {
        // Changes no state; the request is simply granted.
        answer(prepare_i2c_quiet_window_cmd->ack_tx, dispatcher::AckResult<dispatcher::Done>(dispatcher::Done{}));
        record("PrepareI2cQuietWindow", outcome("ok"));
    }
}

// Lists are placed by the chain's index in the model, as the model's power and thermal calls
// expect, not by chain id. Model chains without a SimChain keep an empty list, and an index
// outside the model throws from at().
std::vector<std::vector<std::uint16_t>> SimDispatcher::effective_by_model_chain() const {
    std::vector<std::vector<std::uint16_t>> freqs(m_model->chain_count());
    for (const auto& chain : m_chains) {
        auto& out = freqs.at(chain.setup.model_index);
        out.clear();
        for (const auto& chip : chain.chips) out.push_back(chip.effective);
    }
    return freqs;
}

void SimDispatcher::emit_snapshots() {
    const auto now = m_clock.now();
    const bool bm1387 = m_model->config().chip_id == chip_stats::BM1387_FAMILY;
    double thermal_dt = 0.0;
    std::vector<chip_stats::ChipStatsSnapshot> out;
    for (auto& chain : m_chains) {
        // Measured from the last snapshot or the window's start, whichever is later. With a period
        // of 1 s and a measurement begun 0.4 s after a tick, the next snapshot covers 0.6 s; later
        // ones in the same window cover a full second each under the same epoch.
        const double window_s = seconds_between(chain.last_snapshot, now);
        // A window begun at this very instant has no length yet, so it gives no snapshot and waits
        // for the next tick.
        if (window_s <= 0.0) continue;
        // Chains can have windows of different lengths, but the model is advanced once for all of
        // them, by the longest.
        thermal_dt = std::max(thermal_dt, window_s);
        chain.last_snapshot = now;
        const std::size_t n = chain.chips.size();
        chip_stats::ChipStatsSnapshot snap;
        snap.taken_at = now;
        snap.measurement_epoch = chain.window;
        snap.window_s = window_s;
        snap.chain_id = chain.setup.chain_id;
        snap.difficulty = m_options.difficulty;
        snap.nonces.assign(n, 0);
        snap.errors.assign(n, 0);
        std::vector<std::uint64_t> stability(n, 0);
        std::vector<std::uint64_t> dups(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // Skips the model entirely, so errors stay at zero as well as nonces.
            if (m_faults.zero_nonces) continue;
            const auto counts = m_model->sample(chain.setup.model_index, i, chain.chips[i].effective, window_s,
                                                m_options.difficulty);
            snap.nonces[i] = counts.nonces;
            snap.errors[i] = counts.errors;
            // BM1387 garbles the chip bits of a bad result, which credits the
            // chip; other families' bad results carry an unknown work id.
            if (bm1387) stability[i] = counts.errors;
            // A duplicate is also counted as an error. On a BM1387 chip with 3 model errors this
            // gives 4 errors, 3 of them stability errors and 1 duplicate. A chip without results
            // has nothing to repeat and gets none.
            if (m_faults.duplicates && counts.nonces > 0) {
                dups[i] = 1;
                ++snap.errors[i];
            }
        }
        const auto any = [](const std::vector<std::uint64_t>& v) {
            return std::any_of(v.begin(), v.end(), [](std::uint64_t x) { return x != 0; });
        };
        // The optional breakdowns are filled only when some chip has a count; otherwise the fields
        // keep their defaults.
        if (any(stability)) snap.stability_errors = std::move(stability);
        if (any(dups)) snap.duplicate_nonces = std::move(dups);
        if (!m_faults.no_temperature) {
            // Read before advance_thermal() below, so a snapshot shows the temperature at the
            // start of the step. All chips share the board's value.
            const auto temp = static_cast<float>(m_model->board_temp_c(chain.setup.model_index));
            snap.board_temp_c = temp;
            snap.chip_temp_c = std::vector<float>(n, temp);
        }
        if (m_faults.foreign_snapshots) {
            auto foreign = snap;
            foreign.chain_id = static_cast<std::uint8_t>(chain.setup.chain_id + 100);
            out.push_back(std::move(foreign));
        }
        // Window 0 has no predecessor, and subtracting from it would wrap to the largest id. The
        // stale and foreign copies are queued ahead of the real snapshot, so a receiver has to
        // skip them to reach it.
        if (m_faults.old_snapshots && chain.window > 0) {
            auto old = snap;
            old.measurement_epoch = chain.window - 1;
            out.push_back(std::move(old));
        }
        out.push_back(std::move(snap));
    }
    const auto freqs = effective_by_model_chain();
    if (m_options.measured_wall_power) {
        // One figure for the whole unit, computed from all chains' frequencies and put unchanged
        // into each snapshot; it must not be summed over chains.
        const double wall_w = m_model->wall_power_w(freqs);
        for (auto& snap : out) snap.measured_power_w = wall_w;
    }
    m_model->advance_thermal(thermal_dt, freqs);
    for (auto& snap : out) {
        // Never waits: a snapshot that cannot be queued is lost and counted, and its window time
        // is not added to the next one because last_snapshot has already moved on.
        if (auto sent = m_stats_tx.try_send(std::move(snap)); !sent) {
            ++m_dropped;
            BROVAND_WARN(TARGET, "Autotuner stats channel full — snapshot dropped (tuner may be behind)");
        }
    }
}

brovand_common::runtime::Task<void> SimDispatcher::serve(
    brovand_common::sync::mpsc::Receiver<dispatcher::DispatcherCommand> commands) {
    namespace cmd = dispatcher::command;
    while (!m_faults.close_commands) {
        auto next = co_await commands.recv();
        // The switch can be set while recv() is suspended, so it is checked again. The command
        // just received is then discarded without handling, answer or audit entry.
        if (!next || m_faults.close_commands) co_return;
        const bool voltage = std::holds_alternative<cmd::SetVoltage>(*next) ||
                             std::holds_alternative<cmd::VerifyVoltage>(*next);
        // Only the two voltage commands can time out; everything else goes through handle() even
        // with the fault on.
        if (!(voltage && m_faults.voltage_timeout)) {
            handle(std::move(*next));
            continue;
        }
        // The wait holds up the whole loop, so commands queued behind this one are delayed by 2 s
        // too. The command never reaches handle(): the rail keeps its voltage and voltage_failures
        // is not counted down.
        co_await m_clock.sleep(VOLTAGE_WAIT);
        if (auto* c = std::get_if<cmd::SetVoltage>(&*next)) {
            answer(c->ack_tx, dispatcher::AckResult<std::uint16_t>(std::string("runtime voltage apply timed out after 2s")));
            record(fmt::format("SetVoltage chain={} mv={}", c->chain_id, c->voltage_mv),
                   "runtime voltage apply timed out after 2s");
        } else if (auto* v = std::get_if<cmd::VerifyVoltage>(&*next)) {
            answer(v->ack_tx, dispatcher::AckResult<std::optional<std::uint16_t>>(
                                  std::string("runtime voltage verification timed out after 2s")));
            record(fmt::format("VerifyVoltage chain={} target={}", v->chain_id, v->target_mv),
                   "runtime voltage verification timed out after 2s");
        }
    }
}

brovand_common::runtime::Task<void> SimDispatcher::stats_loop() {
    // The first tick comes one full period after the start, so the first snapshot has a window to
    // cover.
    auto ticks = brovand_common::clock::interval_at(m_clock, m_clock.now() + m_options.stats_period,
                                                    m_options.stats_period);
    // Has no exit of its own; it ends only when the task is cancelled.
    for (;;) {
        co_await ticks.tick();
        emit_snapshots();
    }
}

// The last request, before ceilings and ladder; it can differ from effective_mhz().
std::optional<std::uint16_t> SimDispatcher::requested_mhz(std::uint8_t chain_id, std::uint8_t chip) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr || chip >= chain->chips.size()) return std::nullopt;
    return chain->chips[chip].requested;
}

std::optional<std::uint16_t> SimDispatcher::effective_mhz(std::uint8_t chain_id, std::uint8_t chip) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr || chip >= chain->chips.size()) return std::nullopt;
    return chain->chips[chip].effective;
}

// An empty result has two meanings: an unknown chain or chip, or no ceiling set by this source.
std::optional<std::uint16_t> SimDispatcher::ceiling_mhz(std::uint8_t chain_id, std::uint8_t chip,
                                                        dispatcher::FrequencyLimitSource source) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr || chip >= chain->chips.size()) return std::nullopt;
    return chain->chips[chip].ceilings[dispatcher::source_index(source)];
}

// Reads the model's rail, so it also works for a chain without a voltage controller and is
// untouched by the read-back fault.
std::optional<std::uint16_t> SimDispatcher::voltage_mv(std::uint8_t chain_id) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr) return std::nullopt;
    return static_cast<std::uint16_t>(m_model->voltage_mv(chain->setup.model_index));
}

std::optional<std::uint64_t> SimDispatcher::window_id(std::uint8_t chain_id) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr) return std::nullopt;
    return chain->window;
}

// Also empty for a known chain that has had no UpdateWorkTime yet.
std::optional<std::uint16_t> SimDispatcher::work_time_min_mhz(std::uint8_t chain_id) const {
    const auto* chain = find(chain_id);
    if (chain == nullptr) return std::nullopt;
    return chain->work_time_min_mhz;
}

}  // namespace brovand_autotuner::sim

/*
 * Applies dispatcher commands to the chains and answers each one that carries an acknowledgement.
 * Frequency commands run to completion here: they update the frequency tables, write through the
 * driver and reply at once. Voltage commands are only queued for the voltage worker; the open
 * acknowledgement travels in a PendingVoltage to a waiting coroutine, which turns the worker's
 * reply into a VoltageResult. That result comes back through apply_voltage_result, which answers
 * the command and updates the chain's stored voltage. The coroutines themselves never touch the
 * chains.
 */
#include <brovand/work_dispatcher/commands.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace blog = brovand_common::log;

namespace brovand::work_dispatcher {

namespace {

namespace cmd = brovand_api_types::dispatcher::command;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::work_dispatcher";
constexpr std::string_view CHAIN_FREQUENCY_REASON = "chain frequency update";

// Builds the reply type from whatever the caller passes: the success value, or a string that
// carries the error text. An empty sender is skipped.
template <class T, class V>
void ack(Ack<T>& tx, V&& value) {
    // A receiver that is gone is not an error.
    if (tx) (void)tx->send(T(std::forward<V>(value)));
}

// The first match wins. The position returned also indexes the outer level of the frequency
// tables, so chains and tables must keep the same order.
std::optional<std::size_t> find_chain(std::span<const DispatchChain> chains, std::uint8_t chain_id) {
    for (std::size_t i = 0; i < chains.size(); ++i)
        if (chains[i].chain_id == chain_id) return i;
    return std::nullopt;
}

// The positions a chain_id names: every chain for 255, else the first chain
// with that id, else none.
std::vector<std::size_t> positions_for(std::span<const DispatchChain> chains, std::uint8_t chain_id) {
    std::vector<std::size_t> out;
    if (chain_id == ALL_CHAINS) {
        for (std::size_t i = 0; i < chains.size(); ++i) out.push_back(i);
    } else if (const auto pos = find_chain(chains, chain_id)) {
        out.push_back(*pos);
    }
    return out;
}

// Two hex digits padded with zero, so address 5 reads 0x05.
std::string pic_addr_text(std::uint8_t address) { return fmt::format("0x{:02x}", address); }

blog::Field pic_type_field(brovand_asic::PicType type) {
    return blog::display("pic_type", brovand_asic::debug_name(type));
}


AckResult<Done> to_ack(const ApplyResult& result) {
    if (result) return Done{};
    return result.error();
}

// Sets one chip: the request is stored, limited by the ceiling, written if it differs from the
// applied value, and read back. The acknowledgement carries the frequency read back, which need
// not be the one asked for.
void set_chip_freq(cmd::SetChipFreq& c, CommandContext& ctx) {
    const auto pos = find_chain(ctx.chains, c.chain_id);
    if (!pos) {
        ack(c.ack_tx, fmt::format("chain {} not found for SetChipFreq", c.chain_id));
        return;
    }
    DispatchChain& chain = ctx.chains[*pos];
    const std::size_t i = c.chip_index;
    if (i >= chain.chip_count) {
        BROVAND_WARN(TARGET, "Autotuner: chip index out of range for SetChipFreq", blog::field("chain_id", c.chain_id),
                     blog::field("chip_index", c.chip_index), blog::field("freq_mhz", c.freq_mhz));
        ack(c.ack_tx, fmt::format("chip {} out of range for chain {}", i, c.chain_id));
        return;
    }

    const std::uint16_t floor = frequency_floor(chain.chip_id);
    const std::uint16_t target = std::max(c.freq_mhz, floor);
    // The request is stored before the ceiling is applied, so the table keeps what was asked for
    // and not what was allowed at the moment.
    if (*pos < ctx.tables.requested.size() && i < ctx.tables.requested[*pos].size())
        ctx.tables.requested[*pos][i] = target;

    std::uint16_t effective = target;
    // The floor beats the ceiling. With a floor of 200, a ceiling of 150 and a target of 400, the
    // ceiling is raised to 200 and the chip gets 200. With a ceiling of 350 it gets 350, and a
    // target below the ceiling is left alone.
    if (const auto ceiling = effective_ceiling(ctx.tables, *pos, i))
        effective = std::min(std::max(*ceiling, floor), target);

    std::vector<std::uint16_t>* applied = *pos < ctx.tables.applied.size() ? &ctx.tables.applied[*pos] : nullptr;
    // A chip missing from the table counts as 0, which makes a nonzero frequency differ and so
    // forces the write.
    const std::uint16_t current = applied != nullptr && i < applied->size() ? (*applied)[i] : 0;
    // An unchanged frequency costs no driver access and is still acknowledged as a success. The
    // stored request has been updated by now.
    if (effective == current) {
        ack(c.ack_tx, effective);
        return;
    }

    // The driver takes the chip's address, not its index; the address depends on the chip count
    // and the chip type as well.
    const std::uint8_t address = chip_address(i, chain.chip_count, chain.chip_id);
    const auto set = ctx.driver->set_frequency(chain.fpga, address, effective);
    // On failure the applied table and the chain's frequency keep their old values, while the new
    // request stays stored.
    if (!set) {
        const std::string error = set.error().to_string();
        BROVAND_WARN(TARGET, "Autotuner: failed to set chip frequency", blog::field("chain_id", c.chain_id),
                     blog::field("chip_index", c.chip_index), blog::field("requested_mhz", c.freq_mhz),
                     blog::field("applied_mhz", effective), blog::text("error", error));
        ack(c.ack_tx, fmt::format("failed to set chain {} chip {} to {} MHz: {}", c.chain_id, i, effective, error));
        return;
    }

    ReadBack rb = verify_chip_frequency(*ctx.driver, chain, address, effective);
    // The value read back goes into the table, not the one written, so later comparisons and
    // limits start from what the chip reported.
    if (applied != nullptr && i < applied->size()) (*applied)[i] = rb.mhz;
    // The chain's single frequency is the highest applied on it: chips at 400, 425 and 410 give
    // 425. Without a table, the value just read back stands in.
    if (applied != nullptr && !applied->empty())
        chain.frequency_mhz = *std::max_element(applied->begin(), applied->end());
    else
        chain.frequency_mhz = rb.mhz;
    // A note from the read-back replaces the frequency in the reply. The tables already hold
    // rb.mhz at this point, so this reply does not mean that nothing changed.
    if (rb.note)
        ack(c.ack_tx, std::move(*rb.note));
    else
        ack(c.ack_tx, rb.mhz);
}

// Sets one chain or all of them, with a single acknowledgement for the lot. The loop stops at the
// first failure: chains handled earlier keep their new frequency, later ones keep their old
// requests, and the error is what gets reported.
void set_chain_freq(cmd::SetChainFreq& c, CommandContext& ctx) {
    ApplyResult result;
    for (const std::size_t pos : positions_for(ctx.chains, c.chain_id)) {
        // The floor is looked up for each chain, since chains may carry different chip types; one
        // command can therefore give them different targets.
        const std::uint16_t target = std::max(c.freq_mhz, frequency_floor(ctx.chains[pos].chip_id));
        // Overwrites the request of every chip on the chain, including those set one by one
        // through SetChipFreq.
        if (pos < ctx.tables.requested.size())
            std::fill(ctx.tables.requested[pos].begin(), ctx.tables.requested[pos].end(), target);
        result = apply_chain_frequency(*ctx.driver, ctx.tables, ctx.chains, pos, CHAIN_FREQUENCY_REASON);
        if (!result) break;
    }
    ack(c.ack_tx, to_ack(result));
}

// Hands the limit and its source to apply_chain_ceiling for each chain named. As with
// SetChainFreq, the first failure ends the loop, earlier chains are not rolled back, and one reply
// covers them all.
void set_frequency_limit(cmd::SetFrequencyLimit& c, CommandContext& ctx) {
    ApplyResult result;
    const std::string_view reason = brovand_api_types::dispatcher::reason_text(c.source);
    for (const std::size_t pos : positions_for(ctx.chains, c.chain_id)) {
        result = apply_chain_ceiling(*ctx.driver, ctx.tables, ctx.chains, pos, c.source, c.max_freq_mhz, reason);
        if (!result) break;
    }
    ack(c.ack_tx, to_ack(result));
}

void set_chip_frequency_limit(cmd::SetChipFrequencyLimit& c, CommandContext& ctx) {
    const auto pos = find_chain(ctx.chains, c.chain_id);
    if (!pos) {
        ack(c.ack_tx, fmt::format("chain {} not found for SetChipFrequencyLimit", c.chain_id));
        return;
    }
    // Checked before the index reaches the tables. The refusal is logged as well as acknowledged,
    // because the command may carry no sender.
    if (c.chip_index >= ctx.chains[*pos].chip_count) {
        BROVAND_WARN(TARGET, "Autotuner: chip index out of range for SetChipFrequencyLimit",
                     blog::field("chain_id", c.chain_id), blog::field("chip_index", c.chip_index),
                     blog::display("source", brovand_api_types::dispatcher::debug_name(c.source)));
        ack(c.ack_tx, fmt::format("chip {} out of range for chain {} limit update", c.chip_index, c.chain_id));
        return;
    }
    const auto result = apply_chip_ceiling(*ctx.driver, ctx.tables, ctx.chains, *pos, c.chip_index, c.source,
                                           c.max_freq_mhz, brovand_api_types::dispatcher::reason_text(c.source));
    ack(c.ack_tx, to_ack(result));
}

// This command has no acknowledgement, so an unknown chain is ignored without a reply.
void update_work_time_command(const cmd::UpdateWorkTime& c, CommandContext& ctx) {
    const auto pos = find_chain(ctx.chains, c.chain_id);
    if (!pos) return;
    // The slowest chip decides: with 300 in the command and 250 as the smallest applied frequency,
    // 250 is used. A command value below that is used as it is.
    update_work_time(ctx.chains[*pos],
                     std::min(c.min_freq_mhz, reference_frequency(ctx.tables, ctx.chains, *pos)));
}

// The checks SetVoltage and VerifyVoltage share; the chain on success, else
// the refusal text.
struct VoltageRoute {
    // Null means refused. Otherwise it points into the context's chains, so it must not outlive a
    // change to that storage.
    const DispatchChain* chain = nullptr;
    // Filled only when chain is null.
    std::string refusal;
};

// A successful route guarantees that the chain has a controller address and that the request queue
// exists. The callers and offer dereference both without checking again.
VoltageRoute route_voltage(std::uint8_t chain_id, std::string_view command, bool refuse_nopic,
                           const CommandContext& ctx) {
    const auto pos = find_chain(ctx.chains, chain_id);
    if (!pos) return {nullptr, fmt::format("chain {} not found for {}", chain_id, command)};
    const DispatchChain& chain = ctx.chains[*pos];
    if (!chain.pic_address) return {nullptr, "chain has no voltage controller address"};
    if (ctx.voltage_requests == nullptr) return {nullptr, "runtime voltage thread is unavailable"};
    // Only SetVoltage asks for this refusal. VerifyVoltage goes on to the worker, whose reply may
    // say that there is no reading.
    if (refuse_nopic && chain.pic_type == brovand_asic::PicType::NoPic)
        return {nullptr, "NoPic architecture has no runtime voltage controller"};
    return {&chain, {}};
}

// Offers `request` to the worker's queue; the refusal text when it is not taken.
std::optional<std::string> offer(RuntimeVoltageRequest request, std::uint8_t chain_id, bool verify,
                                 const CommandContext& ctx) {
    // The request is moved in along with its reply sender, so after a refusal the caller has only
    // the original acknowledgement left to answer on.
    auto sent = ctx.voltage_requests->try_send(std::move(request));
    if (sent) return std::nullopt;
    using Kind = brovand_common::sync::mpsc::TrySendError<RuntimeVoltageRequest>::Kind;
    // A full queue is a passing state and only drops this command, hence a warning. Any other kind
    // is taken to mean that the worker is gone and is logged as an error.
    if (sent.error().kind == Kind::full) {
        if (verify)
            BROVAND_WARN(TARGET, "voltage queue full, dropping VerifyVoltage from autotuner",
                         blog::field("chain_id", chain_id));
        else
            BROVAND_WARN(TARGET, "voltage queue full, dropping SetVoltage from autotuner",
                         blog::field("chain_id", chain_id));
    } else if (verify) {
        BROVAND_ERROR(TARGET, "voltage worker thread dead — daemon shutdown imminent (autotuner VerifyVoltage)",
                      blog::field("chain_id", chain_id));
    } else {
        BROVAND_ERROR(TARGET, "voltage worker thread dead — daemon shutdown imminent (autotuner SetVoltage)",
                      blog::field("chain_id", chain_id));
    }
    return verify ? fmt::format("failed to send voltage verification command to runtime thread: {}",
                                sent.error().message())
                  : fmt::format("failed to send voltage command to runtime thread: {}", sent.error().message());
}

// An empty return means that the command was refused and has already been acknowledged. A value
// means that the acknowledgement is still open and has moved into the pending wait.
std::optional<PendingVoltage> set_voltage(cmd::SetVoltage& c, CommandContext& ctx) {
    const VoltageRoute route = route_voltage(c.chain_id, "SetVoltage", true, ctx);
    if (route.chain == nullptr) {
        ack(c.ack_tx, route.refusal);
        return std::nullopt;
    }
    auto [reply_tx, reply_rx] = brovand_common::sync::oneshot::channel<RuntimeVoltageOutcome>();
    // The target holds copies of the chain's values, so the wait and the final log do not depend
    // on the chain entry staying in place.
    const VoltageTarget target{c.chain_id, *route.chain->pic_address, route.chain->pic_type, c.voltage_mv};
    voltage_request::Set request{target.pic_address, route.chain->chip_id, c.voltage_mv, c.chain_id,
                                 std::move(reply_tx)};
    // The acknowledgement stays in the command until the queue has taken the request; moving it
    // earlier would leave nothing to send the refusal on.
    if (auto refused = offer(std::move(request), c.chain_id, false, ctx)) {
        ack(c.ack_tx, std::move(*refused));
        return std::nullopt;
    }
    return PendingVoltage(PendingVoltageSet{target, std::move(reply_rx), std::move(c.ack_tx)});
}

// Follows the same path as set_voltage but lets NoPic chains through. The target is only the value
// to compare with, and the worker's answer may hold no measurement.
std::optional<PendingVoltage> verify_voltage(cmd::VerifyVoltage& c, CommandContext& ctx) {
    const VoltageRoute route = route_voltage(c.chain_id, "VerifyVoltage", false, ctx);
    if (route.chain == nullptr) {
        ack(c.ack_tx, route.refusal);
        return std::nullopt;
    }
    auto [reply_tx, reply_rx] = brovand_common::sync::oneshot::channel<RuntimeVoltageOutcome>();
    const VoltageTarget target{c.chain_id, *route.chain->pic_address, route.chain->pic_type, c.target_mv};
    voltage_request::Verify request{target.pic_address, route.chain->chip_id, c.target_mv, c.chain_id,
                                    std::move(reply_tx)};
    if (auto refused = offer(std::move(request), c.chain_id, true, ctx)) {
        ack(c.ack_tx, std::move(*refused));
        return std::nullopt;
    }
    return PendingVoltage(PendingVoltageVerify{target, std::move(reply_rx), std::move(c.ack_tx)});
}

// Opens a measurement window for the chain. With no statistics, or when they give no window, the
// reply is an empty optional and not an error text, so the sender has to test for it.
void begin_measurement(cmd::BeginMeasurement& c, CommandContext& ctx) {
    std::optional<std::uint64_t> window;
    if (ctx.stats != nullptr) window = ctx.stats->begin_measurement(c.chain_id);
    if (!window)
        BROVAND_WARN(TARGET, "Autotuner: failed to start fresh measurement window for chain {}", c.chain_id,
                     blog::field("chain_id", c.chain_id));
    ack(c.ack_tx, window);
}

void prepare_quiet_window(cmd::PrepareI2cQuietWindow& c, CommandContext& ctx) {
    // The acknowledgement follows the loop, so the sender hears back only after the flush has been
    // called on every active chain.
    for (const DispatchChain& chain : ctx.chains)
        if (chain.active) chain.fpga.flush_tx_fifo();
    ack(c.ack_tx, AckResult<Done>(Done{}));
}

// Must list the same commands as refuse_busy. One listed only here would be dropped during a pause
// without the busy reply; one listed only there would never be refused.
bool is_frequency_command(const DispatcherCommand& command) {
    return std::holds_alternative<cmd::SetChipFreq>(command) || std::holds_alternative<cmd::SetChainFreq>(command) ||
           std::holds_alternative<cmd::SetFrequencyLimit>(command) ||
           std::holds_alternative<cmd::SetChipFrequencyLimit>(command);
}

// Sends the busy refusal on a frequency command's acknowledgement.
void refuse_busy(DispatcherCommand& command) {
    const std::string busy(HARDWARE_BUSY_TEXT);
    // A variant holds one alternative, so at most one of these tests succeeds.
    if (auto* c = std::get_if<cmd::SetChipFreq>(&command)) ack(c->ack_tx, busy);
    if (auto* c = std::get_if<cmd::SetChainFreq>(&command)) ack(c->ack_tx, busy);
    if (auto* c = std::get_if<cmd::SetFrequencyLimit>(&command)) ack(c->ack_tx, busy);
    if (auto* c = std::get_if<cmd::SetChipFrequencyLimit>(&command)) ack(c->ack_tx, busy);
}

std::string whole_seconds(std::chrono::nanoseconds limit) {
    // The cast cuts off fractions: a limit of 2500 ms is shown as 2.
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

// Returns the lowest nonzero frequency applied on the chain: 0, 425 and 400 give 400, since 0
// marks a chip with no applied value. If no chip has one, the chain's own frequency is used. A
// position past the end gives 200.
std::uint16_t reference_frequency(const FrequencyTables& tables, std::span<const DispatchChain> chains,
                                  std::size_t position) {
    if (position >= chains.size()) return 200;
    std::optional<std::uint16_t> smallest;
    if (position < tables.applied.size())
        for (const std::uint16_t f : tables.applied[position])
            if (f != 0 && (!smallest || f < *smallest)) smallest = f;
    return smallest ? *smallest : chains[position].frequency_mhz;
}

// Runs one command. A returned value is a voltage request already queued, whose acknowledgement is
// still open; the caller has to pass it to await_runtime_voltage, or the sender gets no answer.
std::optional<PendingVoltage> apply_command(DispatcherCommand command, CommandContext& ctx) {
    // During a hardware pause frequency commands are refused with a reply, and UpdateWorkTime is
    // dropped because it has none. The remaining commands go through.
    if (ctx.hardware_pause.load()) {
        if (is_frequency_command(command)) {
            refuse_busy(command);
            return std::nullopt;
        }
        if (std::holds_alternative<cmd::UpdateWorkTime>(command)) return std::nullopt;
    }
    // Without a driver nothing is applied; dropping the command closes its
    // acknowledgement.
    if (ctx.driver == nullptr) return std::nullopt;

    // One overload for each command type, so a new command without a handler fails to compile. The
    // handlers take mutable references because they move the senders out of the command.
    struct Apply {
        CommandContext& ctx;
        std::optional<PendingVoltage>& pending;
        void operator()(cmd::SetChipFreq& c) const { set_chip_freq(c, ctx); }
        void operator()(cmd::SetChainFreq& c) const { set_chain_freq(c, ctx); }
        void operator()(cmd::SetFrequencyLimit& c) const { set_frequency_limit(c, ctx); }
        void operator()(cmd::SetChipFrequencyLimit& c) const { set_chip_frequency_limit(c, ctx); }
        void operator()(cmd::UpdateWorkTime& c) const { update_work_time_command(c, ctx); }
        void operator()(cmd::SetVoltage& c) const { pending = set_voltage(c, ctx); }
        void operator()(cmd::VerifyVoltage& c) const { pending = verify_voltage(c, ctx); }
        // Does no work of its own: its reply tells the sender that this function has reached the
        // barrier. Voltage requests queued earlier may still be waiting for the worker.
        void operator()(cmd::Barrier& c) const { ack(c.ack_tx, Done{}); }
        void operator()(cmd::BeginMeasurement& c) const { begin_measurement(c, ctx); }
        void operator()(cmd::PrepareI2cQuietWindow& c) const { prepare_quiet_window(c, ctx); }
    };
    std::optional<PendingVoltage> pending;
    std::visit(Apply{ctx, pending}, command);
    return pending;
}

// ---- voltage waits -----------------------------------------------------------------

Task<void> await_runtime_voltage_ack(PendingVoltageSet pending, brovand_common::clock::Clock* clock,
                                     VoltageResultSender results, std::chrono::nanoseconds limit) {
    // The receiver belongs to the coroutine's own parameter, so it stays alive while the wait is
    // suspended.
    auto wait = brovand_common::clock::timeout(*clock, limit, pending.reply.recv());
    auto waited = co_await std::move(wait);

    VoltageSetResult result;
    result.target = pending.target;
    result.ack_tx = std::move(pending.ack_tx);
    // The result is unwrapped from the outside in: the timeout, then the reply channel, then the
    // worker's own error, then the kind of reply. Each test relies on the one before it, as
    // dereferencing an empty layer would be undefined.
    if (!waited) {
        // Kept apart from the error text because a timeout leaves it open whether the voltage
        // changed, and apply_set_result treats that case differently.
        result.timed_out = true;
        result.outcome = std::unexpected("runtime voltage apply timed out after " + whole_seconds(limit) + "s");
    } else if (!*waited) {
        result.outcome = std::unexpected(std::string("runtime voltage reply channel dropped before acknowledgement"));
    } else if (!**waited) {
        result.outcome = std::unexpected((**waited).error());
    } else if (const auto* applied = std::get_if<voltage_reply::Applied>(&***waited)) {
        result.outcome = applied->millivolts;
    } else {
        // The worker answered, but with a reply meant for another request. This is reported as a
        // failure, with the reply spelled out in the text.
        result.outcome =
            std::unexpected("unexpected reply to SetVoltage command: " + debug_string(***waited));
    }
    // The dispatcher may have ended; then the result is dropped.
    (void)results.send(VoltageResult(std::move(result)));
}

// Waits like await_runtime_voltage_ack, but the outcome holds an optional: an empty one is a
// successful reply without a measurement, not an error.
Task<void> await_runtime_voltage_verification(PendingVoltageVerify pending, brovand_common::clock::Clock* clock,
                                              VoltageResultSender results, std::chrono::nanoseconds limit) {
    auto wait = brovand_common::clock::timeout(*clock, limit, pending.reply.recv());
    auto waited = co_await std::move(wait);

    VoltageVerifyResult result;
    result.target = pending.target;
    result.ack_tx = std::move(pending.ack_tx);
    if (!waited) {
        result.timed_out = true;
        result.outcome =
            std::unexpected("runtime voltage verification timed out after " + whole_seconds(limit) + "s");
    } else if (!*waited) {
        result.outcome = std::unexpected(std::string("runtime voltage verification reply channel dropped"));
    } else if (!**waited) {
        result.outcome = std::unexpected((**waited).error());
    } else if (const auto* verified = std::get_if<voltage_reply::Verified>(&***waited)) {
        // Copies the optional as it is, so an empty value reaches apply_verify_result and is told
        // apart there.
        result.outcome = verified->millivolts;
    } else {
        result.outcome =
            std::unexpected("unexpected reply to VerifyVoltage command: " + debug_string(***waited));
    }
    (void)results.send(VoltageResult(std::move(result)));
}

// Picks the wait that fits the pending request. The clock is held by pointer and must outlive the
// coroutine; the request and the result sender are owned by it.
Task<void> await_runtime_voltage(PendingVoltage pending, brovand_common::clock::Clock* clock,
                                 VoltageResultSender results, std::chrono::nanoseconds limit) {
    if (auto* set = std::get_if<PendingVoltageSet>(&pending)) {
        auto wait = await_runtime_voltage_ack(std::move(*set), clock, std::move(results), limit);
        co_await std::move(wait);
    } else {
        auto wait = await_runtime_voltage_verification(std::move(std::get<PendingVoltageVerify>(pending)), clock,
                                                       std::move(results), limit);
        co_await std::move(wait);
    }
}

// ---- voltage results ---------------------------------------------------------------

namespace {

void apply_set_result(VoltageSetResult& r, std::span<DispatchChain> chains) {
    const VoltageTarget& t = r.target;
    if (r.outcome)
        ack(r.ack_tx, *r.outcome);
    else
        ack(r.ack_tx, r.outcome.error());

    // Looked up again by id, since the result arrives later than the command. If the chain is not
    // found, the outcome is still acknowledged and logged.
    DispatchChain* chain = nullptr;
    if (const auto pos = find_chain(chains, t.chain_id)) chain = &chains[*pos];

    if (r.outcome) {
        if (chain != nullptr) chain->voltage_mv = *r.outcome;
        BROVAND_INFO(TARGET, "Autotuner: voltage change applied to runtime controller",
                     blog::field("chain_id", t.chain_id), blog::field("voltage_mv", *r.outcome),
                     blog::text("pic_addr", pic_addr_text(t.pic_address)), pic_type_field(t.pic_type));
    } else if (r.timed_out) {
        // After a timeout the real voltage is unknown, so the higher value is kept. Going from
        // 1200 to 1250 stores 1250; going from 1200 to 1150 keeps 1200.
        if (chain != nullptr) chain->voltage_mv = std::max(chain->voltage_mv, t.millivolts);
        BROVAND_WARN(TARGET,
                     "Autotuner: voltage change timed out — preserving a conservative software voltage estimate "
                     "until reconciled",
                     blog::field("chain_id", t.chain_id), blog::field("requested_mv", t.millivolts),
                     pic_type_field(t.pic_type), blog::text("error", r.outcome.error()));
    } else {
        // The worker reported an error or its channel closed, so the stored voltage stays as it
        // was.
        BROVAND_WARN(TARGET, "Autotuner: voltage change failed — keeping previous software voltage state",
                     blog::field("chain_id", t.chain_id), blog::field("requested_mv", t.millivolts),
                     pic_type_field(t.pic_type), blog::text("error", r.outcome.error()));
    }
}

void apply_verify_result(VoltageVerifyResult& r, std::span<DispatchChain> chains) {
    const VoltageTarget& t = r.target;
    if (r.outcome)
        ack(r.ack_tx, *r.outcome);
    else
        ack(r.ack_tx, r.outcome.error());

    // Two layers are tested: the first says that the verification went through, the second that it
    // brought a reading. Only with both is the chain's voltage replaced.
    if (r.outcome && *r.outcome) {
        const std::uint16_t measured = **r.outcome;
        if (const auto pos = find_chain(chains, t.chain_id)) chains[*pos].voltage_mv = measured;
        // Signed, because the reading can lie below the target: 1190 against 1200 gives -10.
        const std::int32_t delta = static_cast<std::int32_t>(measured) - static_cast<std::int32_t>(t.millivolts);
        BROVAND_INFO(TARGET, "Autotuner: voltage verification completed", blog::field("chain_id", t.chain_id),
                     blog::field("target_mv", t.millivolts), blog::field("actual_mv", measured),
                     blog::field("delta_mv", delta), pic_type_field(t.pic_type),
                     blog::text("pic_addr", pic_addr_text(t.pic_address)));
    } else if (r.outcome) {
        // A success without a reading. The stored voltage is left alone, and the acknowledgement
        // has carried the empty optional.
        BROVAND_WARN(TARGET, "Autotuner: voltage verification unsupported for this controller type",
                     blog::field("chain_id", t.chain_id), blog::field("target_mv", t.millivolts),
                     pic_type_field(t.pic_type), blog::text("pic_addr", pic_addr_text(t.pic_address)));
    } else if (r.timed_out) {
        // Unlike a timed-out change, a timed-out verification asked for no new voltage, so the
        // stored value needs no adjustment.
        BROVAND_WARN(TARGET, "Autotuner: voltage verification timed out", blog::field("chain_id", t.chain_id),
                     blog::field("target_mv", t.millivolts), pic_type_field(t.pic_type),
                     blog::text("error", r.outcome.error()));
    } else {
        BROVAND_WARN(TARGET, "Autotuner: voltage verification failed", blog::field("chain_id", t.chain_id),
                     blog::field("target_mv", t.millivolts), pic_type_field(t.pic_type),
                     blog::text("error", r.outcome.error()));
    }
}

}  // namespace

// The chain voltages are written here and not in the waits, so the caller decides when the state
// changes. It should run on whatever owns the chains.
void apply_voltage_result(VoltageResult result, std::span<DispatchChain> chains) {
    if (auto* set = std::get_if<VoltageSetResult>(&result))
        apply_set_result(*set, chains);
    else
        apply_verify_result(std::get<VoltageVerifyResult>(result), chains);
}

std::string debug_string(const RuntimeVoltageReply& reply) {
    if (const auto* a = std::get_if<voltage_reply::Applied>(&reply)) return fmt::format("Applied({})", a->millivolts);
    if (const auto* v = std::get_if<voltage_reply::Verified>(&reply)) {
        if (v->millivolts) return fmt::format("Verified(Some({}))", *v->millivolts);
        return "Verified(None)";
    }
    // Reached by whichever alternative is neither Applied nor Verified.
    return "Disabled";
}

}  // namespace brovand::work_dispatcher

/*
 * Carries the tuner's requests to the dispatcher and brings back its answers and statistics. A
 * request that needs an answer puts the sending half of a oneshot channel in a command, queues it
 * and awaits the reply; a refused send, an unanswered channel and an error text come back as a
 * TunerError. Voltage changes, nominal frequency and measurement start add retries, follow-up
 * commands or a barrier to such exchanges. begin_measurement_window yields the id by which
 * receive_window_stats picks snapshots. Those another wait may need are parked in
 * tuner.recent_stats, which is searched before the channel.
 */
#include <brovand_autotuner/tuner/verbs.hpp>

#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
namespace cmd = dispatcher::command;
namespace oneshot = brovand_common::sync::oneshot;
using brovand_common::runtime::Task;

std::string opt_text(const std::optional<std::uint16_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}


TunerError config_error(std::string text) { return TunerError::config(std::move(text)); }

// One attempt of a voltage command: the reply's value or the error.
template <class T>
using Attempt = std::expected<T, TunerError>;

// A string in the reply is the dispatcher's refusal. Its text is kept inside the error, because
// apply_chain_voltage reads the error's detail to decide whether to make another attempt.
Task<Attempt<std::uint16_t>> voltage_apply_once(CommandSender commands, std::uint8_t chain_id, std::uint16_t mv) {
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
    dispatcher::DispatcherCommand command = cmd::SetVoltage{chain_id, mv, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(config_error(
        fmt::format("dispatcher dropped voltage apply acknowledgement for chain {}", chain_id)));
    if (auto* text = std::get_if<std::string>(&*reply)) {
        co_return std::unexpected(config_error(fmt::format("voltage apply failed for chain {}: {}", chain_id, *text)));
    }
    co_return std::get<std::uint16_t>(*reply);
}

// Two kinds of absence are kept apart: a missing or refused reply is an error, while an empty
// value inside a good reply is a success and is passed on as it is.
Task<Attempt<std::optional<std::uint16_t>>> voltage_verify_once(CommandSender commands, std::uint8_t chain_id,
                                                                std::uint16_t mv) {
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<std::optional<std::uint16_t>>>();
    dispatcher::DispatcherCommand command = cmd::VerifyVoltage{chain_id, mv, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(config_error(
        fmt::format("dispatcher dropped voltage verification acknowledgement for chain {}", chain_id)));
    if (auto* text = std::get_if<std::string>(&*reply)) {
        co_return std::unexpected(
            config_error(fmt::format("voltage verification failed for chain {}: {}", chain_id, *text)));
    }
    co_return std::get<std::optional<std::uint16_t>>(*reply);
}

// Fields of a voltage retry warning.
#define BROVAND_VOLTAGE_RETRY(message, chain_id, mv, attempt, error)                                              \
    BROVAND_WARN(TARGET, message, blog::field("chain_id", chain_id), blog::field("target_mv", mv),               \
                 blog::field("attempt", attempt), blog::field("max_attempts", VOLTAGE_ATTEMPTS),                 \
                 blog::field("error", (error).detail()))

// Matching rule of the statistics wait.
enum class Match { take, drop, keep };
// Waiting for chain 1, window 7: a snapshot of chain 2 is kept for another wait, chain 1 window 7
// is taken, window 6 is dropped as out of date, and window 8 is kept for a later wait. Without a
// window id the first snapshot of the chain is taken, whatever its window. The dropping relies on
// window ids that grow.
Match judge(const chip_stats::ChipStatsSnapshot& s, std::uint8_t chain_id, std::optional<std::uint64_t> window_id) {
    if (s.chain_id != chain_id) return Match::keep;
    if (!window_id || s.measurement_epoch == *window_id) return Match::take;
    return s.measurement_epoch < *window_id ? Match::drop : Match::keep;
}

}  // namespace

// The branches are chosen at compile time for each alternative, so each touches only fields its
// type has.
std::string command_debug(const dispatcher::DispatcherCommand& command) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cmd::SetChipFreq>) {
                return fmt::format("SetChipFreq {{ chain_id: {}, chip_index: {}, freq_mhz: {} }}", c.chain_id,
                                   c.chip_index, c.freq_mhz);
            } else if constexpr (std::is_same_v<C, cmd::SetChainFreq>) {
                return fmt::format("SetChainFreq {{ chain_id: {}, freq_mhz: {} }}", c.chain_id, c.freq_mhz);
            } else if constexpr (std::is_same_v<C, cmd::SetFrequencyLimit>) {
                return fmt::format("SetFrequencyLimit {{ chain_id: {}, max_freq_mhz: {}, source: {} }}", c.chain_id,
                                   opt_text(c.max_freq_mhz), brovand_api_types::dispatcher::debug_name(c.source));
            } else if constexpr (std::is_same_v<C, cmd::SetChipFrequencyLimit>) {
                return fmt::format(
                    "SetChipFrequencyLimit {{ chain_id: {}, chip_index: {}, max_freq_mhz: {}, source: {} }}",
                    c.chain_id, c.chip_index, opt_text(c.max_freq_mhz), brovand_api_types::dispatcher::debug_name(c.source));
            } else if constexpr (std::is_same_v<C, cmd::UpdateWorkTime>) {
                return fmt::format("UpdateWorkTime {{ chain_id: {}, min_freq_mhz: {} }}", c.chain_id, c.min_freq_mhz);
            } else if constexpr (std::is_same_v<C, cmd::SetVoltage>) {
                return fmt::format("SetVoltage {{ chain_id: {}, voltage_mv: {} }}", c.chain_id, c.voltage_mv);
            } else if constexpr (std::is_same_v<C, cmd::VerifyVoltage>) {
                return fmt::format("VerifyVoltage {{ chain_id: {}, target_mv: {} }}", c.chain_id, c.target_mv);
            } else if constexpr (std::is_same_v<C, cmd::Barrier>) {
                return "Barrier";
            } else if constexpr (std::is_same_v<C, cmd::BeginMeasurement>) {
                return fmt::format("BeginMeasurement {{ chain_id: {} }}", c.chain_id);
            } else {
                // Reached by each alternative not named above. A new command type would compile
                // without a branch of its own and be printed under this name.
                return "PrepareI2cQuietWindow";
            }
        },
        command);
}

// Success means the command was queued, not that it was carried out; a caller that needs the
// outcome must await the reply channel it put in the command. The command is taken by value and
// moved into the queue.
VerbResult<void> send_dispatcher_command(CommandSender commands, dispatcher::DispatcherCommand command) {
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        // A refused send hands the command back: its text is built only then.
        co_return std::unexpected(config_error(fmt::format("failed to send frequency command `{}`: {}",
                                                           command_debug(sent.error().value), sent.error().message())));
    }
    co_return std::expected<void, TunerError>{};
}

// The barrier travels in the same queue as other commands, so its acknowledgement shows that the
// dispatcher has reached that point, as long as it takes the queue in order.
VerbResult<void> sync_dispatcher(CommandSender commands) {
    auto [tx, rx] = oneshot::channel<dispatcher::Done>();
    dispatcher::DispatcherCommand command = cmd::Barrier{std::move(tx)};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(
            config_error(fmt::format("failed to synchronize dispatcher command stream: {}", sent.error().message())));
    }
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(config_error("dispatcher barrier acknowledgement channel closed"));
    co_return std::expected<void, TunerError>{};
}

// Returns the frequency the dispatcher reports, which can differ from the one asked for;
// first_held_chip relies on that difference, so the request must not be returned in its place.
VerbResult<std::uint16_t> apply_chip_frequency(CommandSender commands, std::uint8_t chain_id, std::uint8_t chip_index,
                                               std::uint16_t freq_mhz) {
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
    dispatcher::DispatcherCommand command = cmd::SetChipFreq{chain_id, chip_index, freq_mhz, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return std::unexpected(config_error(fmt::format(
            "dispatcher dropped chip frequency acknowledgement for chain {} chip {}", chain_id, chip_index)));
    }
    if (auto* text = std::get_if<std::string>(&*reply)) {
        co_return std::unexpected(config_error(fmt::format("failed to apply chain {} chip {} frequency {} MHz: {}",
                                                           chain_id, chip_index, freq_mhz, *text)));
    }
    co_return std::get<std::uint16_t>(*reply);
}

// Each check sends its frequency to the chip and compares the reported one with expect_mhz, so the
// call issues clock changes as well as reading results. It stops at the first held chip or the
// first error, which leaves later chips unasked. An empty result, also given for an empty list,
// means no chip was found held.
VerbResult<std::optional<HeldChip>> first_held_chip(CommandSender commands, std::uint8_t chain_id,
                                                    std::span<const std::uint16_t> ladder,
                                                    std::span<const FrequencyCheck> checks) {
    for (const FrequencyCheck& check : checks) {
        auto runs = co_await apply_chip_frequency(commands, chain_id, check.chip, check.ask_mhz);
        if (!runs) co_return std::unexpected(runs.error());
        if (held_below(ladder, check.expect_mhz, *runs)) co_return HeldChip{check.chip, check.expect_mhz, *runs};
    }
    co_return std::optional<HeldChip>{};
}

VerbResult<void> apply_chip_frequency_limit(CommandSender commands, std::uint8_t chain_id, std::uint8_t chip_index,
                                            std::optional<std::uint16_t> max_freq_mhz,
                                            dispatcher::FrequencyLimitSource source) {
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<dispatcher::Done>>();
    dispatcher::DispatcherCommand command =
        cmd::SetChipFrequencyLimit{chain_id, chip_index, max_freq_mhz, source, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return std::unexpected(config_error(
            fmt::format("dispatcher dropped chip limit acknowledgement for chain {} chip {}", chain_id, chip_index)));
    }
    if (auto* text = std::get_if<std::string>(&*reply)) {
        co_return std::unexpected(config_error(fmt::format("failed to apply chain {} chip {} ceiling {} from {}: {}",
                                                           chain_id, chip_index, opt_text(max_freq_mhz),
                                                           brovand_api_types::dispatcher::debug_name(source), *text)));
    }
    co_return std::expected<void, TunerError>{};
}

// Three steps in a fixed order: the chain frequency, the work time for that same frequency, and a
// barrier, as UpdateWorkTime has no reply of its own. If the dispatcher refuses the frequency, no
// work-time update is sent.
VerbResult<void> apply_nominal_chain_frequency(CommandSender commands, std::uint8_t chain_id,
                                               std::uint16_t nominal_mhz) {
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<dispatcher::Done>>();
    dispatcher::DispatcherCommand command = cmd::SetChainFreq{chain_id, nominal_mhz, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return std::unexpected(
            config_error(fmt::format("dispatcher dropped chain frequency acknowledgement for chain {}", chain_id)));
    }
    if (auto* text = std::get_if<std::string>(&*reply)) {
        co_return std::unexpected(
            config_error(fmt::format("failed to apply chain frequency on chain {}: {}", chain_id, *text)));
    }
    dispatcher::DispatcherCommand work_time = cmd::UpdateWorkTime{chain_id, nominal_mhz};
    auto queued = co_await send_dispatcher_command(commands, std::move(work_time));
    if (!queued) co_return std::unexpected(queued.error());
    co_return co_await sync_dispatcher(commands);
}

// Tries again only for faults whose text counts as transient; other errors return at once, and so
// does the last allowed attempt, without a pause. The voltage the dispatcher reports is not passed
// on.
VerbResult<void> apply_chain_voltage(CommandSender commands, brovand_common::clock::Clock& clock,
                                     std::uint8_t chain_id, std::uint16_t target_mv) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto result = co_await voltage_apply_once(commands, chain_id, target_mv);
        if (result) co_return std::expected<void, TunerError>{};
        // Attempts count from 1, so with a limit of 3 the third failure is returned and there are
        // at most two pauses.
        if (attempt >= VOLTAGE_ATTEMPTS || !chip_stats::is_transient_fault_text(result.error().detail())) {
            co_return std::unexpected(result.error());
        }
        BROVAND_VOLTAGE_RETRY("Voltage apply hit a transient communication fault — retrying", chain_id, target_mv,
                              attempt, result.error());
        // The pause grows with each failure: one unit after the first attempt, two after the
        // second.
        co_await clock.sleep(VOLTAGE_RETRY_PAUSE * attempt);
    }
}

VerbResult<std::optional<std::uint16_t>> verify_chain_voltage(CommandSender commands,
                                                              brovand_common::clock::Clock& clock,
                                                              std::uint8_t chain_id, std::uint16_t target_mv) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto result = co_await voltage_verify_once(commands, chain_id, target_mv);
        // A reply without a value also ends the loop: only errors are retried, and it is up to the
        // caller to deal with the empty result.
        if (result) co_return *result;
        if (attempt >= VOLTAGE_ATTEMPTS || !chip_stats::is_transient_fault_text(result.error().detail())) {
            co_return std::unexpected(result.error());
        }
        BROVAND_VOLTAGE_RETRY("Voltage verification hit a transient communication fault — retrying", chain_id,
                              target_mv, attempt, result.error());
        co_await clock.sleep(VOLTAGE_RETRY_PAUSE * attempt);
    }
}

// The barrier comes first so that frequency or voltage changes queued earlier are behind the new
// window, and the settle time then runs from that point. Started the other way round, the window
// could count results from the old settings. The id returned is the one to hand to
// receive_window_stats.
VerbResult<std::uint64_t> begin_measurement_window(CommandSender commands, brovand_common::clock::Clock& clock,
                                                   std::uint8_t chain_id, brovand_common::clock::Duration settle) {
    auto synced = co_await sync_dispatcher(commands);
    if (!synced) co_return std::unexpected(synced.error());
    if (settle.count() != 0) co_await clock.sleep(settle);
    auto [tx, rx] = oneshot::channel<std::optional<std::uint64_t>>();
    dispatcher::DispatcherCommand command = cmd::BeginMeasurement{chain_id, std::move(tx)};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(config_error(
            fmt::format("failed to start measurement window for chain {}: {}", chain_id, sent.error().message())));
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return std::unexpected(
            config_error(fmt::format("measurement window acknowledgement dropped for chain {}", chain_id)));
    }
    // The reply has two layers: a missing reply is a dropped channel, while a reply without an id
    // means the chain is unavailable.
    if (!*reply) co_return std::unexpected(TunerError::chain_unavailable(chain_id));
    co_return **reply;
}

// Keeps the ring small without touching other chains. If chain 1 window 5 arrives, entries of
// chain 1 from window 4 or earlier are removed, those of window 5 stay while there is room, and
// chain 2 is left alone.
void push_recent_stats(std::deque<chip_stats::ChipStatsSnapshot>& ring, chip_stats::ChipStatsSnapshot snapshot) {
    const std::uint8_t chain = snapshot.chain_id;
    const std::uint64_t window = snapshot.measurement_epoch;
    std::erase_if(ring, [&](const chip_stats::ChipStatsSnapshot& s) {
        return s.chain_id == chain && s.measurement_epoch < window;
    });
    const auto same_chain = [&](const chip_stats::ChipStatsSnapshot& s) { return s.chain_id == chain; };
    // Makes room before the push, so a chain ends with at most RING_PER_CHAIN entries. The search
    // starts at the front, so the entry of this chain nearest to it goes first.
    while (static_cast<std::size_t>(std::count_if(ring.begin(), ring.end(), same_chain)) >= RING_PER_CHAIN) {
        ring.erase(std::find_if(ring.begin(), ring.end(), same_chain));
    }
    ring.push_back(std::move(snapshot));
}

// Looks in the parked snapshots first, so a match found there is returned even if cancellation was
// already requested. The tuner and receiver are held by reference and must outlive the wait.
VerbResult<chip_stats::ChipStatsSnapshot> receive_window_stats(AutoTuner& tuner, StatsReceiver& stats_rx,
                                                               brovand_common::sync::CancellationToken cancel,
                                                               std::uint8_t chain_id,
                                                               std::optional<std::uint64_t> window_id) {
    brovand_common::clock::Clock& clock = *tuner.clock;
    // With a measurement window of 30 s the wait may last 95 s. The deadline is set once, so
    // snapshots that do not match do not extend it.
    const std::uint64_t deadline_s = 3 * tuner.settings.measurement_window_s + 5;
    const auto deadline = clock.now() + std::chrono::seconds(deadline_s);
    for (;;) {
        // Each entry present at the start of the scan is judged once.
        const std::size_t present = tuner.recent_stats.size();
        for (std::size_t i = 0; i < present; ++i) {
            // Entries leave at the front and kept ones rejoin at the back, so the count taken
            // above is what ends the scan; testing for an empty ring would loop forever on kept
            // entries.
            auto s = std::move(tuner.recent_stats.front());
            tuner.recent_stats.pop_front();
            switch (judge(s, chain_id, window_id)) {
                case Match::take: co_return s;
                case Match::drop: break;
                case Match::keep: push_recent_stats(tuner.recent_stats, std::move(s)); break;
            }
        }
        auto on_cancel = cancel.cancelled();
        auto on_deadline = clock.sleep_until(deadline);
        auto on_stats = stats_rx.recv();
        auto won = co_await brovand_common::runtime::select(std::move(on_cancel), std::move(on_deadline),
                                                            std::move(on_stats));
        // The index follows the order of the arguments to select. Cancellation is reported as a
        // timeout of 0 s, while a passed deadline or a closed channel carries the full limit.
        if (won.index() == 0) co_return std::unexpected(TunerError::stats_timeout(0));
        if (won.index() == 1) co_return std::unexpected(TunerError::stats_timeout(deadline_s));
        auto& got = std::get<2>(won);
        if (!got) co_return std::unexpected(TunerError::stats_timeout(deadline_s));
        switch (judge(*got, chain_id, window_id)) {
            case Match::take: co_return std::move(*got);
            case Match::drop: break;
            // A snapshot for another chain or a later window is parked rather than lost, since it
            // can be read from the channel only once.
            case Match::keep: push_recent_stats(tuner.recent_stats, std::move(*got)); break;
        }
    }
}

}  // namespace brovand_autotuner::tuner

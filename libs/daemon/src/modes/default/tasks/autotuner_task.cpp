#include <brovand/modes/default/tasks/autotuner_task.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <bit>
#include <deque>
#include <variant>

namespace brovand::daemon {

namespace tuner = brovand_autotuner::tuner;
using brovand_asic::PicType;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr float BOARD_TEMPERATURE_CEILING_C = 150.0F;
constexpr float DIE_TEMPERATURE_CEILING_C = 125.0F;
// Stable gate ticks in a row before tuning starts.
constexpr std::uint8_t STABLE_TICKS_TO_START = 2;

std::uint64_t uptime_seconds(const brovand_common::clock::Clock& clock, brovand_common::clock::Instant start) {
    const auto elapsed = clock.now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Whether the miner hashes and temperature data flows on this gate tick.
bool gate_tick_stable(const AutotunerTaskInputs& in) {
    const double hashrate = in.runtime.borrow()->hashrate_5s_ghs;
    const std::uint64_t now_s = uptime_seconds(*in.clock, in.daemon_start);
    const std::size_t n = std::min(in.board_temperature_cells.size(), in.board_temperature_times.size());
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh_board_temperature(in.board_temperature_cells[i]->load(), in.board_temperature_times[i]->load(),
                                    now_s)) {
            ++fresh;
        }
    }
    const bool die_usable = in.die_temperature && usable_die_temperature(in.die_temperature->load()).has_value();
    const bool usable = die_usable || (!in.chains.empty() && fresh >= in.chains.size());
    return hashrate > 0.0 && usable;
}

// Room for a few mode changes queued while the engine is still tuning.
constexpr std::size_t LIVE_COMMAND_CAPACITY = 8;

using ApiCommand = brovand_autotuner::LiveTunerCommand;

// Keeps a command received while another is with the engine. A target mode
// replaces one still waiting: only the latest can be in force, and its
// caller is told so.
void keep_waiting(std::deque<ApiCommand>& waiting, ApiCommand command) {
    if (auto* change = std::get_if<ApiCommand::TargetModeCommand>(&command)) {
        auto older = std::find_if(waiting.begin(), waiting.end(), [](const ApiCommand& c) {
            return std::holds_alternative<ApiCommand::TargetModeCommand>(c);
        });
        if (older != waiting.end()) {
            auto& replaced = std::get<ApiCommand::TargetModeCommand>(*older);
            (void)replaced.ack.send(brovand_autotuner::LiveTunerAck{
                .mode = replaced.mode,
                .message = "superseded by a newer target mode before the autotuner took it",
                .applied = false,
                .outcome = brovand_autotuner::LiveTunerAckStatus::Deferred});
            *older = ApiCommand{std::move(*change)};
            return;
        }
    }
    waiting.push_back(std::move(command));
}

template <class Received>
auto answered(Received got) -> std::optional<std::optional<typename Received::value_type>> {
    if (!got) return std::optional<typename Received::value_type>{};
    return std::optional<typename Received::value_type>{std::move(*got)};
}

// The engine's answer to the command it holds (none: it dropped the ack
// sender), taking in the API's commands meanwhile; no value at shutdown.
template <class Ack>
Task<std::optional<std::optional<Ack>>> engine_answer(brovand_common::sync::CancellationToken shutdown,
                                                      brovand_autotuner::LiveTunerCommandReceiver& from,
                                                      bool& from_open,
                                                      brovand_common::sync::oneshot::Receiver<Ack>& answer,
                                                      std::deque<ApiCommand>& waiting) {
    for (;;) {
        if (!from_open || waiting.size() >= LIVE_COMMAND_CAPACITY) {
            auto woke = co_await select(shutdown.cancelled(), answer.recv());
            if (woke.index() == 0) co_return std::nullopt;
            co_return answered(std::move(std::get<1>(woke)));
        }
        auto woke = co_await select(shutdown.cancelled(), answer.recv(), from.recv());
        if (woke.index() == 0) co_return std::nullopt;
        if (woke.index() == 1) co_return answered(std::move(std::get<1>(woke)));
        auto& command = std::get<2>(woke);
        if (!command) {
            from_open = false;
            continue;
        }
        keep_waiting(waiting, std::move(*command));
    }
}

// The API's commands are handed to the engine one at a time; its answer
// goes back whole. The engine reads them only between tuning cycles, which
// can take minutes: what comes meanwhile waits here, so that the API's
// senders do not block behind it, and the engine next takes the latest
// target mode. A target-mode change keeps the engine's ack as it is; a
// silicon-profile selection is keyed by (model, hash board) in the engine
// and answered there with a flag alone, so the reply echoes the command's
// texts and reads an accepted selection as applied, any other as deferred.
// An ack the engine drops unanswered drops the caller's too.
Task<void> forward_live_commands(brovand_common::sync::CancellationToken shutdown,
                                 brovand_autotuner::LiveTunerCommandReceiver from, tuner::LiveCommandSender to) {
    std::deque<ApiCommand> waiting;
    bool from_open = true;
    for (;;) {
        if (waiting.empty()) {
            if (!from_open) co_return;
            auto woke = co_await select(shutdown.cancelled(), from.recv());
            if (woke.index() == 0) co_return;
            auto& command = std::get<1>(woke);
            if (!command) co_return;
            waiting.push_back(std::move(*command));
        }
        ApiCommand command = std::move(waiting.front());
        waiting.pop_front();
        if (auto* change = std::get_if<ApiCommand::TargetModeCommand>(&command)) {
            // No structured binding: it does not survive a suspension
            // reliably in this compiler's coroutines.
            auto ack_channel = brovand_common::sync::oneshot::channel<tuner::LiveTunerAck>();
            tuner::LiveTunerCommand engine{
                tuner::LiveTunerCommand::TargetModeChange{change->mode, std::move(ack_channel.first)}};
            auto sent = co_await select(shutdown.cancelled(), to.send(std::move(engine)));
            if (sent.index() == 0 || !std::get<1>(sent)) co_return;
            auto ack = co_await engine_answer(shutdown, from, from_open, ack_channel.second, waiting);
            if (!ack) co_return;
            if (*ack) (void)change->ack.send(std::move(**ack));
            continue;
        }
        auto& selection = std::get<ApiCommand::SiliconProfileCommand>(command);
        auto ack_channel = brovand_common::sync::oneshot::channel<tuner::SiliconSelectionAck>();
        tuner::LiveTunerCommand engine{tuner::LiveTunerCommand::SiliconProfileSelection{
            selection.miner_model, selection.hashboard, selection.profile_id, selection.presets,
            std::move(ack_channel.first)}};
        auto sent = co_await select(shutdown.cancelled(), to.send(std::move(engine)));
        if (sent.index() == 0 || !std::get<1>(sent)) co_return;
        auto ack = co_await engine_answer(shutdown, from, from_open, ack_channel.second, waiting);
        if (!ack) co_return;
        if (!*ack) continue;
        brovand_autotuner::SiliconProfileAck reply{
            .profile_id = selection.profile_id,
            .miner_model = selection.miner_model,
            .hashboard = selection.hashboard,
            .message = (*ack)->message,
            .applied = (*ack)->accepted,
            .status = (*ack)->accepted ? brovand_autotuner::LiveTunerAckStatus::AppliedLive
                                       : brovand_autotuner::LiveTunerAckStatus::Deferred,
        };
        (void)selection.ack.send(std::move(reply));
    }
}

}  // namespace

std::optional<float> fresh_board_temperature(std::uint32_t temperature_bits, std::uint32_t stamp_s,
                                             std::uint64_t now_s) {
    if (temperature_bits == 0 || stamp_s == 0) return std::nullopt;
    const float temp = std::bit_cast<float>(temperature_bits);
    if (!(temp > 0.0F && temp < BOARD_TEMPERATURE_CEILING_C)) return std::nullopt;
    const std::uint64_t age = stamp_s > now_s ? 0 : now_s - stamp_s;
    if (age >= BOARD_TEMPERATURE_MAX_AGE_S) return std::nullopt;
    return temp;
}

std::optional<float> usable_die_temperature(std::uint32_t bits) {
    const float temp = std::bit_cast<float>(bits);
    if (temp > 0.0F && temp < DIE_TEMPERATURE_CEILING_C) return temp;
    return std::nullopt;
}

std::string_view voltage_control_text(PicType kind) {
    switch (kind) {
        case PicType::NoPic:
            return "nopic";
        case PicType::DsPic33EP:
            return "dspic";
        case PicType::Pic16F1704:
            return "pic16";
    }
    return "pic16";
}

FullTuningRun default_full_tuning_run() {
    return [](tuner::AutoTuner& context, std::vector<tuner::TuningChainInfo> chains, tuner::StatsReceiver stats,
              tuner::CommandSender commands, brovand_common::sync::CancellationToken cancel) -> Task<void> {
        return tuner::run_full_tuning(context, std::move(chains), std::move(stats), std::move(commands),
                                      std::move(cancel));
    };
}

Task<void> autotuner_task(brovand_common::sync::CancellationToken shutdown, AutotunerTaskInputs inputs) {
    // Preparing: the context, wired to the daemon's channels.
    tuner::AutoTuner context = tuner::build_tuner_context(inputs.config, inputs.seed_freq_mhz, inputs.chip_name,
                                                          voltage_control_text(inputs.pic_type), inputs.calibration);
    context.root = inputs.root;
    context.clock = inputs.clock;
    for (const auto& [chain_id, sku] : inputs.skus) tuner::set_chain_byte(context, chain_id, sku);
    context.status_tx = std::move(inputs.status);
    tuner::publish_status(context, "Autotuner initialized", std::nullopt);
    context.power_snapshot_watch = std::move(inputs.efficiency);
    context.chip_health_tx = std::move(inputs.chip_health);
    context.telemetry_tx = std::move(inputs.characterization);
    tuner::characterization_telemetry_status(context);
    // The post-tune check weighs tuning by the pool-state task's account of
    // accepted work per energy.
    if (inputs.share_efficiency) {
        context.accepted_work = [rx = std::move(*inputs.share_efficiency)]() -> std::optional<tuner::AcceptedWork> {
            const auto record = rx.borrow();
            if (!record->has_value()) return std::nullopt;
            return tuner::AcceptedWork{(*record)->accepted_difficulty_sum, (*record)->estimated_wall_energy_kwh};
        };
    }

    // Live mode changes reach the engine's monitor once tuning is done.
    brovand_common::runtime::TaskScope live(co_await boost::asio::this_coro::executor);
    if (inputs.live_commands) {
        auto [to_engine, engine_rx] = brovand_common::sync::mpsc::channel<tuner::LiveTunerCommand>(LIVE_COMMAND_CAPACITY);
        context.live_commands = std::make_shared<tuner::LiveCommandReceiver>(std::move(engine_rx));
        live.spawn(forward_live_commands(shutdown, std::move(*inputs.live_commands), std::move(to_engine)));
    }

    // Waiting for stable mining.
    brovand_common::clock::Interval gate = brovand_common::clock::interval(*inputs.clock, AUTOTUNER_GATE_PERIOD);
    std::uint8_t stable_ticks = 0;
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), gate.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "Auto-tuner stopping before characterization started");
            live.cancel();
            co_await live.join_all();
            co_return;
        }
        if (!gate_tick_stable(inputs)) {
            stable_ticks = 0;
            continue;
        }
        if (stable_ticks < 255) ++stable_ticks;
        if (stable_ticks >= STABLE_TICKS_TO_START) break;
    }

    // Tuning, until the run returns.
    BROVAND_INFO(TARGET, "Auto-tuner: Mining stable, beginning per-chip characterization...");
    tuner::record_pre_tune_work(context);
    // The chains' voltage as it is now, not as bring-up left them: the
    // deferred reduction has lowered the rail since, and the profiles record
    // (and a warm start checks against) the voltage in force.
    {
        const brovand_api::MinerState state = *inputs.runtime.borrow();
        for (tuner::TuningChainInfo& chain : inputs.chains) {
            for (const brovand_api::ChainState& shown : state.chains) {
                if (shown.id == chain.chain_id && shown.voltage_mv != 0) chain.voltage_mv = shown.voltage_mv;
            }
        }
    }
    FullTuningRun run = inputs.run_full_tuning ? std::move(inputs.run_full_tuning) : default_full_tuning_run();
    co_await run(context, std::move(inputs.chains), std::move(inputs.chip_stats), std::move(inputs.commands),
                 shutdown);
    live.cancel();
    co_await live.join_all();
}

}  // namespace brovand::daemon

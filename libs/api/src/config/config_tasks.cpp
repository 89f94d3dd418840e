// The asynchronous configuration operations, kept in one unit: the remote
// pool write, the pool save's entry point and the live autotuner command.

#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/routes/pools/pool_save.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/routes/actions/remote.hpp>

#include "write_gates.hpp"

#include <brovand_common/clock.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

brovand_common::runtime::Task<std::expected<SavedPoolConfig, PoolSaveError>> save_pool_config(
    std::shared_ptr<AppState> state, std::vector<PoolRequest> pools, std::optional<HashrateSplitRequest> split) {
    auto job = [root = state->root, pools = std::move(pools), split = std::move(split)]() mutable {
        return save_pool_config_now(root, std::move(pools), std::move(split));
    };
    auto saving = brovand_common::runtime::run_blocking(std::move(job));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(PoolSaveError{500, "Failed to save pool config: " + saved.error().to_error().message()});
    co_return std::move(*saved);
}

brovand_common::runtime::Task<std::expected<SavedPools, std::string>> apply_remote_set_pools(
    std::shared_ptr<AppState> state, std::vector<brovand_api_grpc::Pool> pools) {
    if (auto refused = check_capability(resolve_hardware_identity(*state), Capability::PoolsRw, "bridge:set_pools")) {
        co_return std::unexpected(std::move(refused->message));
    }
    std::vector<PoolRequest> requests = remote_pool_requests(pools);
    auto save = save_pool_config(state, std::move(requests), std::nullopt);
    auto saved = co_await std::move(save);
    // The remote callers show the message alone.
    if (!saved) co_return std::unexpected(std::move(saved.error().message));
    SavedPools result{saved->pools.front().url, pools.size()};
    co_return result;
}

}  // namespace brovand_api::rest

namespace brovand_api::rest {

namespace {

using brovand_autotuner::config::TunerMode;

constexpr std::string_view ACK_TIMEOUT = "ack_timeout";
constexpr std::string_view ACK_TIMEOUT_MESSAGE =
    "live autotuner command was sent but no acknowledgement arrived within 2s";

constexpr std::string_view QUEUE_FULL_MESSAGE =
    "live autotuner command queue stayed full for 2s; the command was not sent (the saved setting stands)";

// Sends the command `make(ack_sender)` builds on the live autotuner channel
// and waits LIVE_TUNER_ACK_WAIT on the state's clock for its acknowledgement,
// after waiting as long at most for room: the acknowledgement, or the answer
// that says why none came.
// The daemon takes commands in as they come, so a queue that stays full is
// one nobody reads: the caller is answered rather than held, since its
// setting is already saved.
template <class Answer, class Ack, class Make>
brovand_common::runtime::Task<std::expected<Ack, Answer>> exchange_live_command(std::shared_ptr<AppState> state,
                                                                                Make make) {
    auto refused = [](std::string_view status, std::string_view message) {
        return std::unexpected(Answer{false, false, false, std::string(status), std::string(message), std::nullopt});
    };
    if (!state->live_tuner_tx) {
        co_return refused("unavailable", "live autotuner command channel is not available in this runtime");
    }
    const brovand_autotuner::LiveTunerCommandSender commands = *state->live_tuner_tx;
    auto [ack_tx, ack_rx] = brovand_common::sync::oneshot::channel<Ack>();
    brovand_common::clock::Clock& clock = *state->clock;
    auto send = brovand_common::clock::timeout_at(clock, clock.now() + LIVE_TUNER_ACK_WAIT,
                                                  commands.send(make(std::move(ack_tx))));
    auto sent = co_await std::move(send);
    if (!sent) {
        co_return std::unexpected(
            Answer{true, false, false, std::string(ACK_TIMEOUT), std::string(QUEUE_FULL_MESSAGE), std::nullopt});
    }
    if (!*sent) co_return refused("closed", "live autotuner command channel is closed");

    auto wait = brovand_common::clock::timeout_at(clock, clock.now() + LIVE_TUNER_ACK_WAIT, ack_rx.recv());
    auto reply = co_await std::move(wait);
    if (!reply) {
        co_return std::unexpected(
            Answer{true, true, false, std::string(ACK_TIMEOUT), std::string(ACK_TIMEOUT_MESSAGE), std::nullopt});
    }
    if (!*reply) {
        co_return refused("closed_before_ack", "live autotuner command channel closed before acknowledgement");
    }
    co_return std::move(**reply);
}

}  // namespace

namespace {

nlohmann::json tuner_mode_value(const TunerMode& mode) {
    nlohmann::json out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, TunerMode::Performance>) {
                out["mode"] = "performance";
            } else if constexpr (std::is_same_v<M, TunerMode::PowerTarget>) {
                out["mode"] = "power_target";
                out["watts"] = m.watts;
            } else if constexpr (std::is_same_v<M, TunerMode::HashrateTarget>) {
                out["mode"] = "hashrate_target";
                out["ths"] = m.ths;
            } else if constexpr (std::is_same_v<M, TunerMode::Manual>) {
                out["mode"] = "manual";
                out["freq_mhz"] = m.freq_mhz;
                out["voltage_mv"] = m.voltage_mv;
            } else if constexpr (std::is_same_v<M, TunerMode::Efficiency>) {
                out["mode"] = "efficiency";
            } else {
                out["mode"] = "heater";
                out["btu_h"] = m.btu_h;
            }
        },
        static_cast<const TunerMode::variant&>(mode));
    return out;
}

}  // namespace

std::string tuner_mode_json(const TunerMode& mode) { return brovand_common::json::to_string(tuner_mode_value(mode)); }

std::string LiveTunerAnswer::to_json() const {
    nlohmann::json out;
    out["accepted"] = accepted;
    out["applied_runtime"] = applied_runtime;
    out["channel_available"] = channel_available;
    out["message"] = message;
    if (mode) out["mode"] = tuner_mode_value(*mode);
    out["status"] = status;
    return brovand_common::json::to_string(out);
}

brovand_common::runtime::Task<LiveTunerAnswer> send_live_autotuner_command(std::shared_ptr<AppState> state,
                                                                            TunerMode mode) {
    brovand_api_types::audit_log::AutotunerProfileSelect select{brovand_autotuner::config::debug(mode)};
    auto audit = [state, select] { config_gates::record_dashboard_event(*state, select); };
    auto recorded = brovand_common::runtime::run_blocking(std::move(audit));
    (void)co_await std::move(recorded);

    auto exchange = exchange_live_command<LiveTunerAnswer, brovand_autotuner::LiveTunerAck>(
        state, [mode](brovand_common::sync::oneshot::Sender<brovand_autotuner::LiveTunerAck> ack_tx) {
            return brovand_autotuner::LiveTunerCommand{
                brovand_autotuner::LiveTunerCommand::TargetModeCommand{mode, std::move(ack_tx)}};
        });
    auto ack = co_await std::move(exchange);
    if (!ack) co_return std::move(ack.error());
    LiveTunerAnswer answered{true,
                             true,
                             ack->applied,
                             std::string(brovand_autotuner::live_tuner_ack_status_text(ack->outcome)),
                             std::move(ack->message),
                             std::move(ack->mode)};
    co_return answered;
}

brovand_common::runtime::Task<LiveTunerAnswer> send_live_autotuner_command_luxos(std::shared_ptr<AppState> state,
                                                                                 TunerMode mode) {
    return send_live_autotuner_command(std::move(state), std::move(mode));
}

std::string LiveSelectionAnswer::to_json() const {
    nlohmann::json out;
    out["accepted"] = accepted;
    out["applied_runtime"] = applied_runtime;
    out["channel_available"] = channel_available;
    if (ack) {
        out["hashboard"] = ack->hashboard;
        out["miner_model"] = ack->miner_model;
        out["profile_id"] = ack->profile_id;
    }
    out["message"] = message;
    out["status"] = status;
    return brovand_common::json::to_string(out);
}

brovand_common::runtime::Task<LiveSelectionAnswer> send_live_silicon_selection(
    std::shared_ptr<AppState> state, std::string miner_model, std::string hashboard, std::string profile_id,
    std::vector<brovand_autotuner::tuner::SiliconPresetRow> presets) {
    auto exchange = exchange_live_command<LiveSelectionAnswer, brovand_autotuner::SiliconProfileAck>(
        state, [miner_model = std::move(miner_model), hashboard = std::move(hashboard),
                profile_id = std::move(profile_id), presets = std::move(presets)](
                   brovand_common::sync::oneshot::Sender<brovand_autotuner::SiliconProfileAck> ack_tx) mutable {
            return brovand_autotuner::LiveTunerCommand{brovand_autotuner::LiveTunerCommand::SiliconProfileCommand{
                std::move(miner_model), std::move(hashboard), std::move(profile_id), std::move(presets),
                std::move(ack_tx)}};
        });
    auto ack = co_await std::move(exchange);
    if (!ack) co_return std::move(ack.error());
    LiveSelectionAnswer answered{true,
                                 true,
                                 ack->applied,
                                 std::string(brovand_autotuner::live_tuner_ack_status_text(ack->status)),
                                 ack->message,
                                 std::move(*ack)};
    co_return answered;
}

nlohmann::json tuner_target_outcome(std::string_view action, const TunerMode& mode, nlohmann::json step,
                                    nlohmann::json runtime) {
    auto flag = [&runtime](const char* key) {
        if (!runtime.is_object()) return false;
        const auto it = runtime.find(key);
        return it != runtime.end() && it->is_boolean() && it->get<bool>();
    };
    const bool applied = flag("applied_runtime");
    const bool channel = flag("channel_available");
    nlohmann::json out;
    out["action"] = action;
    out["applies"] = applied ? "persisted_and_applied_to_live_autotuner" : "next_autotuner_cycle_or_daemon_restart";
    out["config_path"] = "/data/brovand.toml";
    out["live_command_channel"] = channel;
    out["mode"] = tuner_mode_value(mode);
    out["runtime"] = runtime;
    out["runtime_command"] = std::move(runtime);
    out["status"] = "ok";
    out["step"] = std::move(step);
    return out;
}

}  // namespace brovand_api::rest

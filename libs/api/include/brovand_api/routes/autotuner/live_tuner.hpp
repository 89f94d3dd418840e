#pragma once
// Handing an operator's new autotuner target to the running autotuner over
// its live command queue, and the JSON answer that tells what happened.

#include <brovand_api/state.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

inline constexpr std::chrono::seconds LIVE_TUNER_ACK_WAIT{2};

struct LiveTunerAnswer {
    bool channel_available = false;
    bool accepted = false;
    bool applied_runtime = false;
    // "unavailable", "closed", "closed_before_ack", "ack_timeout", or the
    // autotuner's own "applied", "deferred" or "rejected".
    std::string status;
    std::string message;
    // Only when the autotuner answered.
    std::optional<brovand_autotuner::config::TunerMode> mode;

    // The answer object, keys sorted; "mode" only when present.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const LiveTunerAnswer&, const LiveTunerAnswer&) = default;
};

// {"mode": "power_target", "watts": 3200} and the like.
[[nodiscard]] std::string tuner_mode_json(const brovand_autotuner::config::TunerMode& mode);

// Records an `autotuner_profile_select` audit event (always), then, when the
// runtime has a live queue, sends the mode (waiting for room as long as the
// queue is full) and waits 2 s on the state's clock for the answer. Never
// fails: every outcome is one of the answers above. The REST target routes,
// the cgminer API and the remote commands all call this one operation.
[[nodiscard]] brovand_common::runtime::Task<LiveTunerAnswer> send_live_autotuner_command(
    std::shared_ptr<AppState> state, brovand_autotuner::config::TunerMode mode);
[[nodiscard]] brovand_common::runtime::Task<LiveTunerAnswer> send_live_autotuner_command_luxos(
    std::shared_ptr<AppState> state, brovand_autotuner::config::TunerMode mode);

// The outcome of a silicon-profile selection handed to the running
// autotuner: the same rows as above, with the acknowledgement's three texts
// when one arrived.
struct LiveSelectionAnswer {
    bool channel_available = false;
    bool accepted = false;
    bool applied_runtime = false;
    std::string status;
    std::string message;
    std::optional<brovand_autotuner::SiliconProfileAck> ack;

    // Keys sorted; "hashboard", "miner_model" and "profile_id" only with an
    // acknowledgement.
    [[nodiscard]] std::string to_json() const;
};

// Sends the selection (no audit: the caller records its own), waiting for
// room without limit, then 2 s on the state's clock for the answer.
[[nodiscard]] brovand_common::runtime::Task<LiveSelectionAnswer> send_live_silicon_selection(
    std::shared_ptr<AppState> state, std::string miner_model, std::string hashboard, std::string profile_id,
    std::vector<brovand_autotuner::tuner::SiliconPresetRow> presets);

// The answer of a target change that was persisted: "action", "applies",
// "config_path", "live_command_channel", "mode", "runtime" and
// "runtime_command" (the runtime outcome twice), "status" "ok" and "step".
// A runtime value that is not an object, or whose flags are missing or not
// booleans, counts as not applied and no channel.
[[nodiscard]] nlohmann::json tuner_target_outcome(std::string_view action,
                                                  const brovand_autotuner::config::TunerMode& mode,
                                                  nlohmann::json step, nlohmann::json runtime);

}  // namespace brovand_api::rest

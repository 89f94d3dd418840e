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

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest::late {

inline constexpr std::chrono::seconds LIVE_TUNER_ACK_WAIT{2};

struct LiveTunerAnswer {
    bool channel_available = false;
    bool accepted = false;
    bool applied_runtime = false;
    // "unavailable", "closed", "closed_before_ack", "ack_timeout", "applied"
    // or "deferred".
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
// fails: every outcome is one of the answers above.
[[nodiscard]] brovand_common::runtime::Task<LiveTunerAnswer> send_live_autotuner_command_luxos(
    std::shared_ptr<AppState> state, brovand_autotuner::config::TunerMode mode);

}  // namespace brovand_api::rest::late

#pragma once
// The running autotuner's live command channel as its senders (the REST and
// cgminer APIs, the remote commands, the gRPC write plane) see it: either a
// new target mode or a silicon-profile selection, each with its own one-shot
// acknowledgement. The daemon hands both on to the engine and passes its
// answers back whole; a command whose acknowledgement sender is dropped
// unanswered tells its sender the channel closed first.

#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_autotuner/tuner/live_ack.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_autotuner {

// Applied now (0), kept for a later cycle (1), refused (2).
using LiveTunerAckStatus = tuner::LiveApplyOutcome;
// The answer to a target-mode change: the mode the autotuner took, its
// message, whether the running chains got it now, and the status.
using LiveTunerAck = tuner::LiveTunerAck;

// "applied", "deferred", "rejected".
[[nodiscard]] constexpr std::string_view live_tuner_ack_status_text(LiveTunerAckStatus status) {
    switch (status) {
        case LiveTunerAckStatus::AppliedLive: return "applied";
        case LiveTunerAckStatus::Deferred: return "deferred";
        case LiveTunerAckStatus::Rejected: return "rejected";
    }
    return "rejected";
}

// The answer to a silicon-profile selection; the three texts echo the
// command's.
struct SiliconProfileAck {
    std::string profile_id;
    std::string miner_model;
    std::string hashboard;
    std::string message;
    bool applied = false;
    LiveTunerAckStatus status = LiveTunerAckStatus::Deferred;
    friend bool operator==(const SiliconProfileAck&, const SiliconProfileAck&) = default;
};

namespace live_tuner {
// Kind 0.
struct TargetModeCommand {
    config::TunerMode mode;
    brovand_common::sync::oneshot::Sender<LiveTunerAck> ack;
};
// Kind 1: the miner model key, the hash board, the profile id and the preset
// rows of the bundle now active for them (possibly none).
struct SiliconProfileCommand {
    std::string miner_model;
    std::string hashboard;
    std::string profile_id;
    std::vector<tuner::SiliconPresetRow> presets;
    brovand_common::sync::oneshot::Sender<SiliconProfileAck> ack;
};
}  // namespace live_tuner

struct LiveTunerCommand : std::variant<live_tuner::TargetModeCommand, live_tuner::SiliconProfileCommand> {
    using variant::variant;
    using TargetModeCommand = live_tuner::TargetModeCommand;
    using SiliconProfileCommand = live_tuner::SiliconProfileCommand;
};

using LiveTunerCommandSender = brovand_common::sync::mpsc::Sender<LiveTunerCommand>;
using LiveTunerCommandReceiver = brovand_common::sync::mpsc::Receiver<LiveTunerCommand>;

}  // namespace brovand_autotuner

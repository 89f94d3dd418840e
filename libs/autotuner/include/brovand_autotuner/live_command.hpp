#pragma once
// The running autotuner's live command channel: the API and the gRPC write
// plane send a new target mode with a one-shot reply sender; the autotuner
// answers whether it applied the mode live or kept it for its next cycle,
// or drops the reply sender without answering.

#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <string>

namespace brovand_autotuner {

struct LiveTunerReply {
    std::string message;
    // True when the mode took effect at once; false when it was persisted
    // for the next tuning cycle.
    bool applied_live = false;
};

struct LiveTunerCommand {
    config::TunerMode mode;
    brovand_common::sync::oneshot::Sender<LiveTunerReply> reply;
};

using LiveTunerCommandSender = brovand_common::sync::mpsc::Sender<LiveTunerCommand>;
using LiveTunerCommandReceiver = brovand_common::sync::mpsc::Receiver<LiveTunerCommand>;

}  // namespace brovand_autotuner

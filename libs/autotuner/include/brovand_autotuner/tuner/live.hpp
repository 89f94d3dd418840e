#pragma once
// Live commands to the running autotuner: a new objective (a TunerMode) or a
// silicon-profile selection, each answered on its own one-shot reply; and the
// live target-mode change that the background monitor runs for the first.

#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_autotuner/tuner/live_ack.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace brovand_autotuner::tuner {

namespace live_command {
struct TargetModeChange {
    config::TunerMode mode;
    brovand_common::sync::oneshot::Sender<LiveTunerAck> reply;
};
struct SiliconProfileSelection {
    // The selection's key (two parts) and the profile chosen under it.
    std::string key_first;
    std::string key_second;
    std::string selection;
    std::vector<SiliconPresetRow> rows;
    brovand_common::sync::oneshot::Sender<SiliconSelectionAck> reply;
};
}  // namespace live_command

struct LiveTunerCommand : std::variant<live_command::TargetModeChange, live_command::SiliconProfileSelection> {
    using variant::variant;
    using TargetModeChange = live_command::TargetModeChange;
    using SiliconProfileSelection = live_command::SiliconProfileSelection;
};

using LiveCommandSender = brovand_common::sync::mpsc::Sender<LiveTunerCommand>;
using LiveCommandReceiver = brovand_common::sync::mpsc::Receiver<LiveTunerCommand>;

// One TuningChainInfo per listed chain id (ascending) that has a profile: the
// board identity from the tuner, the profile's optimized voltage (else its
// voltage), the chain's chip id and the profile's chip count.
[[nodiscard]] std::vector<TuningChainInfo> collect_tuned_profiles(const AutoTuner& tuner,
                                                                  const std::vector<std::uint8_t>& chain_ids);

// Validates and records a new objective in both settings copies (under the
// circuit guard) and, while the tuner is monitoring tuned chains, puts the
// new operating point on them at once. `after_apply` runs right after a live
// apply: the monitor re-bases its per-chip limiter records on the new
// frequencies there.
[[nodiscard]] brovand_common::runtime::Task<LiveTunerAck> apply_live_target_mode(
    config::TunerMode mode, AutoTuner& tuner, CommandSender commands, const std::function<void()>& after_apply);

}  // namespace brovand_autotuner::tuner

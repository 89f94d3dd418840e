#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/log.hpp>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand_autotuner::tuner";

}  // namespace

brovand_common::runtime::Task<void> apply_target_mode(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains,
                                                      CommandSender commands) {
    (void)chains;
    (void)commands;
    if (tuner.settings.target_mode == config::TargetMode::Hashrate) {
        BROVAND_INFO(TARGET, "Target mode: Hashrate — using max stable frequencies (no power budget applied)");
    }
    // Completion: what the run settled on is what the next boot starts from.
    for (const auto& [chain_id, p] : tuner.profiles) {
        if (auto saved = profile::save_profile(tuner.root, p, tuner.profile_path); !saved) {
            BROVAND_WARN(TARGET, "Failed to save profile with power estimates", blog::field("chain_id", chain_id),
                         blog::display("error", saved.error()));
        }
    }
    save_resume_state(tuner);
    co_return;
}

}  // namespace brovand_autotuner::tuner

#pragma once
// The power schedule at work in the monitor: each tick it moves the power
// target one bounded step towards the active slot's wattage, or back to
// maximum hashrate when the slot ends, restoring profiles cached for that
// target where it can and re-tuning live where it cannot.

#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brovand_autotuner::tuner {

struct AutoTuner;

// The diagnostic name of a live apply's outcome ("AppliedLive", ...).
[[nodiscard]] std::string_view live_outcome_name(LiveApplyOutcome outcome) noexcept;

// Puts the profiles cached for `target_watts` (0: maximum hashrate) back on
// every chain that has a profile, one chain after the other. False, with
// nothing sent, when a chain has none cached for the target; false as well
// when an apply fails, chains restored before it keeping their restored
// profile. True when every chain was restored.
[[nodiscard]] brovand_common::runtime::Task<bool> apply_cached_profiles(AutoTuner& tuner, CommandSender commands,
                                                                        std::uint32_t target_watts);

// One tick of the schedule (nothing while it is disabled). `cached_target`
// is the monitor's target in force through the schedule (none: maximum
// hashrate), updated here. `after_live_apply` re-bases the monitor's
// per-chip records after a live re-tune.
[[nodiscard]] brovand_common::runtime::Task<void> run_dps_schedule(AutoTuner& tuner, CommandSender commands,
                                                                   LimiterTable& limiters,
                                                                   std::optional<std::uint32_t>& cached_target,
                                                                   std::function<void()> after_live_apply);

}  // namespace brovand_autotuner::tuner

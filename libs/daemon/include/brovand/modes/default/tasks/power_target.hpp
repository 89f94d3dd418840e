#pragma once
// The power-target follower: the home target (in home mode), the
// time-of-use schedule and, where no autotuner holds it, the autotuner's
// power target the management API stores become the wall-power cap the work
// dispatcher enforces. It evaluates the configuration file the way the
// status routes do, so what they report as the target in force is what the
// dispatcher holds the unit to.

#include <brovand_api/config/power_target.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brovand::daemon {

// How often the file is evaluated again: an edit through the API takes
// effect at the next tick.
inline constexpr std::chrono::seconds POWER_TARGET_PERIOD{5};

// The wall watts the dispatcher's cap follows for a summary: the target of
// source "home" or "schedule", or the autotuner's in its power mode when no
// autotuner runs; 0 for none or another mode's.
[[nodiscard]] std::uint32_t followed_power_target(const brovand_api::rest::PowerTargetSummary& summary,
                                                  bool autotuner_runs);

struct PowerTargetInputs {
    brovand_common::fs::Root root;
    // The API's cache, so that the target followed and the one the status
    // routes report come from the same table.
    std::shared_ptr<brovand_api::rest::DaemonConfigCache> config;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::shared_ptr<brovand_api::OperatingModeCell> mode;
    // The dispatcher's cell (wall watts, 0 = none).
    std::shared_ptr<std::atomic<std::uint32_t>> target;
    // Whether an autotuner holds its own target now (empty: the run started
    // none). Asked at every evaluation, on the blocking pool.
    std::function<bool()> autotuner_holds_target;
};

// Whether the autotuner whose status this is tunes to its target: one
// tuning or tuned, not idle and not failed. Before it begins, and once it
// has given up, no one else would hold the target the API reports in
// force. While it characterizes it is left alone: a cap would clamp the
// frequencies it is measuring.
[[nodiscard]] bool autotuner_holds_target(const brovand_autotuner::telemetry::AutotunerStatus& status);

// One evaluation: reads the file (a version the loader refuses changes
// nothing), stores the followed target into the cell and logs when it
// changed. Returns the summary it evaluated. Blocking.
brovand_api::rest::PowerTargetSummary follow_power_target_once(const PowerTargetInputs& in);

// Evaluates now and then every POWER_TARGET_PERIOD until `shutdown`.
[[nodiscard]] brovand_common::runtime::Task<void> power_target_follower(
    PowerTargetInputs in, brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::daemon

#pragma once
// The pool side the FPGA modes beside another firmware's miner share: the
// router built from the configuration with donation switched off and
// neither version rolling nor an extended channel, and the pool state as
// their logs name it.

#include <brovand/config/config.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/work.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace brovand_common::runtime {
class TaskScope;
}

namespace brovand::modes {

// Off in every way: no URLs or workers, the placeholder passwords, 7200 s.
[[nodiscard]] brovand::config::DonationConfig disabled_donation();

// Spawns the router task of `router_config` into `scope`. The task holds
// `clock` to its very end: a cancelled router still runs until it sees the
// cancellation, maybe after the mode that started it has gone.
void spawn_router(brovand_common::runtime::TaskScope& scope, brovand_stratum::router::StratumRouterConfig router_config,
                  std::shared_ptr<brovand_common::clock::Clock> clock,
                  brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                  brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                  brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events);

// The router of the configuration with donation off and neither version
// rolling nor an extended channel, spawned as spawn_router() does.
void spawn_pool_router(brovand_common::runtime::TaskScope& scope, const brovand::config::BrovandConfig& config,
                       std::shared_ptr<brovand_common::clock::Clock> clock,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                       brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events);

// What a test puts in place of the pool router: it is handed the mode's
// channel ends.
using RouterSeam = std::function<void(brovand_common::runtime::TaskScope&,
                                      brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>,
                                      brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>,
                                      brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>)>;

// The ends to `seam` when it is set, else to spawn_pool_router()'s router.
void start_pool_router(brovand_common::runtime::TaskScope& scope, const RouterSeam& seam,
                       const brovand::config::BrovandConfig& config, std::shared_ptr<brovand_common::clock::Clock> clock,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                       brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events);

// Runs `router` until it ends or `stop` is cancelled, whichever comes first:
// the pool session ends as the mode's shutdown begins, not only once its
// scope is torn down at the very end.
[[nodiscard]] brovand_common::runtime::Task<void> router_until_stopped(brovand_common::sync::CancellationToken stop,
                                                                       brovand_common::runtime::Task<void> router);

// Hands each pool event to `log` until `shutdown`; a closed queue leaves
// the task waiting for the shutdown all the same.
[[nodiscard]] brovand_common::runtime::Task<void> log_pool_events(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> events,
    brovand_common::sync::CancellationToken shutdown, std::function<void(const brovand_stratum::StratumEvent&)> log);

// The "SHARE ACCEPTED" line under `target`: the job, the pool's target and
// the achieved difficulty as the share carries it (Debug form).
void log_share_accepted(std::string_view target, const brovand_stratum::StratumEvent::ShareAccepted& accepted);

// "Disconnected", "Connecting", "Authorized", "Mining", "Donating", "AuthFailed".
[[nodiscard]] std::string_view pool_state_text(brovand_stratum::PoolConnectionState state);

}  // namespace brovand::modes

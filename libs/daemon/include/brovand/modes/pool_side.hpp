#pragma once
// The pool side the FPGA modes beside another firmware's miner share: the
// router built from the configuration with donation switched off and
// neither version rolling nor an extended channel, and the pool state as
// their logs name it.

#include <brovand/config/config.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/work.hpp>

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

// "Disconnected", "Connecting", "Authorized", "Mining", "Donating", "AuthFailed".
[[nodiscard]] std::string_view pool_state_text(brovand_stratum::PoolConnectionState state);

}  // namespace brovand::modes

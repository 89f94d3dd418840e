#pragma once
// The BeagleBone mode's view of the pool: the router's status events become
// log lines (connection state, difficulty, accepted and rejected shares) and
// then go on to the pool-state task that publishes them.

#include <optional>
#include <string_view>

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>

namespace brovand::am3_bb_mining {

// "Disconnected", "Connecting", "Authorized", "Mining", "Donating", "AuthFailed".
[[nodiscard]] std::string_view pool_state_name(brovand_stratum::PoolConnectionState state);

// Logs one status event; kinds other than the four above are dropped.
void log_pool_event(const brovand_stratum::StratumEvent& event);

// Drains the router's status queue until every sender is gone. Each event,
// once logged, goes on to `forward` when given (the pool-state task that
// keeps the published runtime state).
[[nodiscard]] brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> status,
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>> forward = std::nullopt);

}  // namespace brovand::am3_bb_mining

#pragma once
// What the default run gives the API for a reboot: the graceful shutdown's
// power-down sequence on the run's context, which also ends the mining run
// (pool, dispatcher, thermal control, tuning) while the process lives on to
// carry out the reboot; the API shows the unit stopped and its chains off.
// The run's own stop later runs the sequence again, which finds the rails
// already off.

#include <brovand/modes/default/context.hpp>
#include <brovand_api/board_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/sync/watch.hpp>

#include <memory>
#include <optional>

namespace brovand::daemon {

// Holds the context weakly: once the run has ended there is nothing left to
// power down and the call returns at once. `shown` is the run's state as the
// API serves it.
[[nodiscard]] std::shared_ptr<brovand_api::BoardPowerDown> board_power_down_for(
    const std::shared_ptr<DaemonContext>& context,
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> shown);

}  // namespace brovand::daemon

#pragma once
// What the default run gives the API for a reboot: the graceful shutdown's
// power-down sequence on the run's context, run while the process lives on
// to carry out the reboot. The run's own stop later runs the sequence again,
// which finds the rails already off.

#include <brovand/modes/default/context.hpp>
#include <brovand_api/board_power.hpp>

#include <memory>

namespace brovand::daemon {

// Holds the context weakly: once the run has ended there is nothing left to
// power down and the call returns at once.
[[nodiscard]] std::shared_ptr<brovand_api::BoardPowerDown> board_power_down_for(
    const std::shared_ptr<DaemonContext>& context);

}  // namespace brovand::daemon

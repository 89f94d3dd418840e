#pragma once
// The board path of the default mining run: the FPGA board bring-up that
// powers the hash boards, wakes their voltage controllers, opens the chains
// and enumerates the chips, leaving its results in the run's context.
//
// The run reaches it through one seam, `BoardBringUp`, beside the device
// seams: production uses the FPGA bring-up, the simulated unit plugs in a
// bring-up over simulated boards. Either must be safe to drop at any of its
// waits (the init time limit cancels it that way): what it starts it either
// owns through RAII or registers in the context at once (threads go into
// `DaemonContext::bringup_threads`).
//
// The FPGA bring-up itself is not built yet. Until it and the thermal
// supervision exist nothing would protect real chains, so it refuses: the
// run takes its failure path (teardown, then the management-only API).

#include <brovand/daemon/context.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string_view>

namespace brovand::daemon {

// The refusal of the FPGA bring-up while it is not built.
inline constexpr std::string_view FPGA_BRINGUP_NOT_BUILT = "FPGA board bring-up is not built yet";

// Success, or an error with a display text. On success the context holds
// the chain records, the chip id and row, the fan controller, the LED
// sender, the chain positions, the I2C service handle and the threads
// bring-up left running.
using BringUpOutcome = brovand_common::Status;

class BoardBringUp {
public:
    virtual ~BoardBringUp() = default;
    // Brings the board up into `context`. Must stop at whichever wait it is
    // in when cancelled, leaving nothing of its own running unregistered.
    [[nodiscard]] virtual brovand_common::runtime::Task<BringUpOutcome> bring_up(
        std::shared_ptr<DaemonContext> context) = 0;
};

// The FPGA board bring-up (refuses with FPGA_BRINGUP_NOT_BUILT for now).
[[nodiscard]] brovand_common::runtime::Task<BringUpOutcome> bring_up_fpga_chains(
    std::shared_ptr<DaemonContext> context);

// The production board path: bring_up_fpga_chains.
[[nodiscard]] std::shared_ptr<BoardBringUp> fpga_board_bring_up();

// The context's board path, or the production one when none was plugged in.
[[nodiscard]] std::shared_ptr<BoardBringUp> board_bring_up_of(const DaemonContext& context);

}  // namespace brovand::daemon

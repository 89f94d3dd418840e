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
// The FPGA bring-up walks fixed phases, each opened by a banner line: the
// board-identity gate and the I2C path, emergency heartbeats, identification,
// fans, the GPIO controller and LEDs, board detection, the FPGA chains and
// the hot/cold split of the chains; the cold path and the chip configuration
// follow. It fails only when the identity gate refuses the board or the I2C
// service thread cannot start; every other hardware failure is logged and
// the sequence goes on in a degraded form.

#include <brovand/modes/default/context.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brovand::daemon {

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

// Physical pages of the control board's two AXI GPIO blocks.
inline constexpr std::uint64_t GPIO_INPUT_BASE = 0x41200000;
inline constexpr std::uint64_t GPIO_OUTPUT_BASE = 0x41210000;
inline constexpr std::uint32_t GPIO_PAGE = 4096;

// The two AXI GPIO data registers (the first word of each page), mapped for
// the life of the process. Output read-modify-writes are serialised.
class GpioController {
public:
    GpioController(std::unique_ptr<brovand_hal::RegisterBlock> input,
                   std::unique_ptr<brovand_hal::RegisterBlock> output);

    [[nodiscard]] std::uint32_t read_input() const;
    [[nodiscard]] std::uint32_t read_output() const;
    void write_output(std::uint32_t value) const;
    // Sets / clears `mask` in the output data register.
    void set_output_bits(std::uint32_t mask) const;
    void clear_output_bits(std::uint32_t mask) const;

private:
    std::unique_ptr<brovand_hal::RegisterBlock> m_input;
    std::unique_ptr<brovand_hal::RegisterBlock> m_output;
    mutable std::mutex m_mutex;
};

// "FATAL: failed to spawn I2C service thread: {}".
[[nodiscard]] brovand_common::Error i2c_service_spawn_error(const brovand_hal::HalError& error);

// The FPGA board bring-up over the context's seams.
[[nodiscard]] brovand_common::runtime::Task<BringUpOutcome> bring_up_fpga_chains(
    std::shared_ptr<DaemonContext> context);

// The production board path: `bring_up_fpga_chains` over the context.
[[nodiscard]] std::shared_ptr<BoardBringUp> fpga_board_bring_up();

// The context's board path, or the production one when none was plugged in.
[[nodiscard]] std::shared_ptr<BoardBringUp> board_bring_up_of(const DaemonContext& context);

}  // namespace brovand::daemon

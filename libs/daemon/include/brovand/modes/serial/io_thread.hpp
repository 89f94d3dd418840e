#pragma once
// The one thread that owns the chain's UART once the chain is initialised:
// it writes queued work (framed by the send stage) and hands every chip
// reply body to the mining loop over the frame channel, blocking while the
// channel is full.

#include <cstdint>
#include <memory>

#include <brovand/modes/serial/run_state.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

using FrameSender = brovand_common::sync::mpsc::Sender<std::vector<std::uint8_t>>;

struct SerialIoThread {
    brovand_hal::HwEnv env;
    std::shared_ptr<WorkQueue> work_queue;
    brovand_common::sync::CancellationToken token;
    FrameSender frames;
    std::uint32_t work_queue_depth = 16;
    std::uint32_t tx_burst_per_loop = 3;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    bool tx_before_rx = false;
};

// The family's transmit parameters: BM1362 512 / 1 / write first, every
// other family 16 / 3 / read first.
struct TxParams {
    std::uint32_t work_queue_depth = 16;
    std::uint32_t tx_burst_per_loop = 3;
    bool tx_before_rx = false;
};
[[nodiscard]] TxParams tx_params_for(bool bm1362);

// Creates the frame channel (256) and the family's work queue in the state
// and starts "s19j-serial-io" on the state's chain, which it takes over.
[[nodiscard]] brovand_common::Status start_serial_io(SerialRunState& state);

// Runs until the token is cancelled, a work write fails, or the first
// hand-over of a pass finds the mining loop gone.
void serial_io_thread(SerialIoThread io);

}  // namespace brovand::serial_mining

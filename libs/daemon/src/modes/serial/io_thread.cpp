/*
 * Runs the serial chain on a thread of its own, between two bounded buffers: encoded work comes in
 * through the shared work queue, and received frames go out through a channel of 256. The start
 * function creates both, leaves the receiving end in the run state and hands the chain to the
 * thread, whose loop alternates reads and sends until cancelled or an end closes.
 */
#include <brovand/modes/serial/io_thread.hpp>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <chrono>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;

constexpr int DRAIN_READS = 31;
}  // namespace

TxParams tx_params_for(bool bm1362) { return bm1362 ? TxParams{512, 1, true} : TxParams{16, 3, false}; }

brovand_common::Status start_serial_io(SerialRunState& state) {
    auto [tx, rx] = brovand_common::sync::mpsc::channel<std::vector<std::uint8_t>>(256);
    state.frames_rx.emplace(std::move(rx));
    const TxParams params = tx_params_for(state.selection.is_bm1362);
    state.work_queue = std::make_shared<WorkQueue>(params.work_queue_depth);
    // The chain is moved out of the run state here, so from now on the thread alone reads and
    // writes it.
    SerialIoThread io{state.env,          state.work_queue,           state.threads.token(), std::move(tx),
                      params.work_queue_depth, params.tx_burst_per_loop, std::move(state.chain),  params.tx_before_rx};
    // The body owns the record; the thread list holds only the handle.
    auto shared = std::make_shared<SerialIoThread>(std::move(io));
    auto spawned = state.threads.spawn("s19j-serial-io", [shared]() { serial_io_thread(std::move(*shared)); });
    if (!spawned) return std::unexpected(std::move(spawned.error()).context("Failed to spawn serial I/O thread"));
    return {};
}

void serial_io_thread(SerialIoThread io) {
    BROVAND_INFO(TARGET, "Serial I/O thread started (VTIME=1, bounded queue, family-specific TX scheduler)",
                 blog::field("work_queue_depth", io.work_queue_depth),
                 blog::field("tx_burst_per_loop", io.tx_burst_per_loop), blog::field("tx_before_rx", io.tx_before_rx));
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    auto stats_since = io.env.clock->now();
    auto& chain = *io.chain;
    while (!io.token.is_cancelled()) {
        if (io.tx_before_rx && !send_queued_work(*io.work_queue, chain, io.tx_burst_per_loop, sent)) break;
        auto body = chain.read_response_stream();
        if (!body) {
            // A failed read is not fatal: the pause keeps a port that errors at once from spinning
            // the thread.
            io.env.clock->sleep(10ms);
        } else if (*body) {
            ++received;
            // Blocks while the channel is full, which holds up sending work too.
            if (!io.frames.blocking_send(std::move(**body))) break;
            // One pass takes at most 32 frames, the first plus 31 here, so a flood of replies
            // cannot keep queued work from being sent.
            for (int i = 0; i < DRAIN_READS; ++i) {
                auto more = chain.read_response_stream();
                if (!more || !*more) break;
                ++received;
                if (!io.frames.blocking_send(std::move(**more))) break;
            }
        }
        if (!io.tx_before_rx && !send_queued_work(*io.work_queue, chain, io.tx_burst_per_loop, sent)) break;
        const auto now = io.env.clock->now();
        // The counts logged are totals since the thread started; only the interval restarts.
        if (now - stats_since > 10s) {
            BROVAND_INFO(TARGET, "Serial I/O: {} RX nonces, {} TX work sent", received, sent,
                         blog::field("total_frames", received), blog::field("total_tx", sent));
            stats_since = now;
        }
    }
    BROVAND_INFO(TARGET, "Serial I/O thread exited");
}

}  // namespace brovand::serial_mining

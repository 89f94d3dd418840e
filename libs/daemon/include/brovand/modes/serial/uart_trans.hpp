#pragma once
// The BeagleBone lab routing of BM1362 work: in place of the chain's serial
// I/O thread, one thread drives up to four chains over the board's own UART
// channels (/dev/ttyO1, O2, O4, O5). It takes the same work queue and feeds
// the same frame channel, so the mining loop is unchanged: every valid work
// command goes to a pending queue of each selected chain, one frame per
// chain and pass is written, all four channels are read, and only nonce
// frames of selected chains are handed on.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brovand/modes/serial/io_thread.hpp>
#include <brovand/modes/serial/run_state.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_asic/error.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial.hpp>

namespace brovand::serial_mining {

// Index 0 "/dev/ttyO1", 1 "/dev/ttyO2", 2 "/dev/ttyO4", 3 "/dev/ttyO5".
inline constexpr std::array<const char*, 4> UART_TRANS_LINES = {"/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO4",
                                                                "/dev/ttyO5"};
inline constexpr std::size_t UART_TRANS_COMMAND_LEN = 84;
inline constexpr std::size_t UART_TRANS_RESPONSE_LEN = 11;

// One work command waiting for its chain: the command and its CRC-16 (high
// byte first), and the command's work identifier (its third byte).
struct UartTransPending {
    std::array<std::uint8_t, UART_TRANS_COMMAND_LEN + 2> bytes{};
    std::uint8_t work_id = 0;
};

// What the thread owns of the four chains.
struct UartTransChains {
    std::chrono::milliseconds poll_interval{20};
    std::array<std::deque<UartTransPending>, 4> pending;
    std::array<std::vector<std::uint8_t>, 4> rx;
    std::array<std::optional<brovand_hal::serial::SerialPort>, 4> channels;
    std::uint8_t chain_mask = 0;
    std::size_t queue_depth = 512;
    // Pending frames are written every pass.
    bool flush = true;
};

struct UartTransIoThread {
    brovand_hal::HwEnv env;
    UartTransChains chains;
    std::string serial_device;
    std::vector<std::uint32_t> selected_chains;
    brovand_common::sync::CancellationToken token;
    std::shared_ptr<WorkQueue> work_queue;
    FrameSender frames;
    std::uint32_t selected_chain_bits = 0;
    std::uint32_t work_queue_depth = 512;
    std::uint32_t tx_burst_per_loop = 1;
};

// A nonce frame read from one chain: the 9 bytes after the preamble.
struct UartTransNonce {
    std::uint8_t chain = 0;
    std::vector<std::uint8_t> body;
};

// Exactly 84 bytes beginning 21 56.
[[nodiscard]] std::expected<void, brovand_asic::AsicError> validate_uart_trans_command(
    std::span<const std::uint8_t> command);

// Consumes what `buffer` holds of whole 11-byte responses: bytes before the
// first AA 55 are dropped (all but the last byte when there is none), a
// nonce frame (bit 7 of its last byte) becomes a record, any other frame
// loses only its first byte.
void parse_uart_trans_responses(std::vector<std::uint8_t>& buffer, std::uint8_t chain,
                                std::vector<UartTransNonce>& out);

// The routing's second half: creates the frame channel (256) and the BM1362
// work queue, releases the chain the bring-up left open, opens all four
// lines at the board's fast rate (the first failure closes the others and
// ends the run) and starts "am3-bb-uart-trans-io" for `chains`.
[[nodiscard]] brovand_common::Status start_uart_trans_io(SerialRunState& state, std::vector<std::uint8_t> chains);

// Runs until the token is cancelled, a frame write fails, or the frame
// channel is closed.
void uart_trans_io_thread(UartTransIoThread io);

}  // namespace brovand::serial_mining

#include <brovand/modes/serial/uart_trans.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/routing.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_asic/uart_trans.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/serial_chain.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_asic::AsicError;

constexpr std::size_t READ_CHUNK = 128;

void saturating_inc(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

std::string chain_list(const std::vector<std::uint32_t>& chains) {
    std::string out = "[";
    for (std::size_t i = 0; i < chains.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(chains[i]);
    }
    return out + "]";
}

// Steps 2 of a pass: up to the burst of work entries into the selected
// chains' pending queues.
void take_work(UartTransIoThread& io) {
    for (std::uint32_t k = 0; k < io.tx_burst_per_loop; ++k) {
        std::optional<WorkBody> entry = io.work_queue->pop_front();
        if (!entry) return;
        if (auto ok = validate_uart_trans_command(*entry); !ok) {
            BROVAND_WARN(TARGET, "am3-bb uart_trans dropped malformed BM1362 work frame",
                         blog::display("error", ok.error().to_string()), blog::field("frame_len", entry->size()));
            continue;
        }
        UartTransPending pending;
        std::copy(entry->begin(), entry->end(), pending.bytes.begin());
        const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(*entry);
        pending.bytes[UART_TRANS_COMMAND_LEN] = static_cast<std::uint8_t>(crc >> 8);
        pending.bytes[UART_TRANS_COMMAND_LEN + 1] = static_cast<std::uint8_t>(crc);
        pending.work_id = (*entry)[2];
        for (const std::uint32_t chain : io.selected_chains) {
            if (chain > 3) {
                const AsicError e = AsicError::invalid_parameter(fmt::format("invalid uart_trans chain {}", chain));
                BROVAND_WARN(TARGET, "am3-bb uart_trans queue failed", blog::display("error", e.to_string()),
                             blog::field("chain", chain));
                break;
            }
            auto& queue = io.chains.pending[chain];
            if (queue.size() >= io.chains.queue_depth) queue.pop_front();
            queue.push_back(pending);
        }
    }
}

// Step 3: one frame per selected chain with work pending.
std::expected<void, AsicError> send_pending(UartTransIoThread& io, std::uint64_t& sent) {
    for (std::uint8_t chain = 0; chain < 4; ++chain) {
        if ((io.chains.chain_mask & (1U << chain)) == 0) continue;
        auto& queue = io.chains.pending[chain];
        if (queue.empty()) continue;
        const UartTransPending entry = queue.front();
        queue.pop_front();
        auto& channel = io.chains.channels[chain];
        if (!channel) {
            return std::unexpected(
                AsicError::invalid_parameter(fmt::format("uart_trans chain {} has no tty handle", chain)));
        }
        std::array<std::uint8_t, UART_TRANS_COMMAND_LEN + 4> frame{};
        frame[0] = 0x55;
        frame[1] = 0xAA;
        std::copy(entry.bytes.begin(), entry.bytes.end(), frame.begin() + 2);
        if (auto w = channel->write_all(frame); !w) return std::unexpected(AsicError::hal(std::move(w.error())));
        saturating_inc(sent);
    }
    return {};
}

// Step 4: everything readable of every open channel.
std::expected<void, AsicError> receive(UartTransIoThread& io, std::vector<UartTransNonce>& records) {
    std::array<std::uint8_t, READ_CHUNK> buf{};
    for (std::uint8_t chain = 0; chain < 4; ++chain) {
        auto& channel = io.chains.channels[chain];
        if (!channel) continue;
        while (true) {
            auto n = channel->read(buf);
            if (!n) return std::unexpected(AsicError::hal(std::move(n.error())));
            if (*n == 0) break;
            auto& rx = io.chains.rx[chain];
            rx.insert(rx.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            parse_uart_trans_responses(rx, chain, records);
        }
    }
    return {};
}

}  // namespace

std::expected<void, AsicError> validate_uart_trans_command(std::span<const std::uint8_t> command) {
    if (command.size() != UART_TRANS_COMMAND_LEN) {
        return std::unexpected(AsicError::invalid_parameter(fmt::format(
            "uart_trans BM1362 command frame must be {} bytes, got {}", UART_TRANS_COMMAND_LEN, command.size())));
    }
    if (command[0] != 0x21 || command[1] != 0x56) {
        return std::unexpected(AsicError::invalid_parameter(
            fmt::format("uart_trans BM1362 command frame has invalid header/len {:02X} {:02X}", command[0], command[1])));
    }
    return {};
}

void parse_uart_trans_responses(std::vector<std::uint8_t>& buffer, std::uint8_t chain,
                                std::vector<UartTransNonce>& out) {
    std::size_t start = 0;
    while (buffer.size() - start >= UART_TRANS_RESPONSE_LEN) {
        std::size_t at = start;
        while (at + 1 < buffer.size() && !(buffer[at] == 0xAA && buffer[at + 1] == 0x55)) ++at;
        if (at + 1 >= buffer.size()) {
            // No preamble: only the last byte may still begin one.
            start = buffer.size() - 1;
            break;
        }
        start = at;
        if (buffer.size() - start < UART_TRANS_RESPONSE_LEN) break;
        const std::uint8_t* frame = buffer.data() + start;
        if ((frame[UART_TRANS_RESPONSE_LEN - 1] & 0x80) != 0) {
            out.push_back(UartTransNonce{chain, std::vector<std::uint8_t>(frame + 2, frame + UART_TRANS_RESPONSE_LEN)});
            start += UART_TRANS_RESPONSE_LEN;
        } else {
            // A register reply: the search resumes one byte later.
            start += 1;
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
}

brovand_common::Status start_uart_trans_io(SerialRunState& state, std::vector<std::uint8_t> chains) {
    auto [tx, rx] = brovand_common::sync::mpsc::channel<std::vector<std::uint8_t>>(256);
    state.frames_rx.emplace(std::move(rx));
    const TxParams params = tx_params_for(true);
    state.work_queue = std::make_shared<WorkQueue>(params.work_queue_depth);
    // The lines are opened here: whatever the bring-up left open goes first.
    state.chain.reset();
    const std::uint32_t baud = fast_chain_baud(state.env);
    UartTransChains lines;
    for (std::size_t i = 0; i < UART_TRANS_LINES.size(); ++i) {
        const std::string_view path = UART_TRANS_LINES[i];
        auto port = brovand_asic::uart_trans::open_port(
            state.env.root, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()), baud);
        if (!port) {
            // The lines already open close with `lines`.
            return std::unexpected(
                brovand_common::Error(port.error().to_string()).context("am3-bb uart_trans failed to open ttyO chains"));
        }
        lines.channels[i].emplace(std::move(*port));
    }
    lines.chain_mask = uart_trans_chain_mask(chains);
    lines.queue_depth = params.work_queue_depth;
    std::vector<std::uint32_t> selected(chains.begin(), chains.end());
    UartTransIoThread io{.env = state.env,
                         .chains = std::move(lines),
                         .serial_device = state.device,
                         .selected_chains = std::move(selected),
                         .token = state.threads.token(),
                         .work_queue = state.work_queue,
                         .frames = std::move(tx),
                         .selected_chain_bits = uart_trans_chain_mask(chains),
                         .work_queue_depth = params.work_queue_depth,
                         .tx_burst_per_loop = params.tx_burst_per_loop};
    // The body owns the record; the thread list holds only the handle.
    auto shared = std::make_shared<UartTransIoThread>(std::move(io));
    auto spawned = state.threads.spawn("am3-bb-uart-trans-io", [shared]() { uart_trans_io_thread(std::move(*shared)); });
    if (!spawned) return std::unexpected(std::move(spawned.error()).context("Failed to spawn am3-bb uart_trans I/O thread"));
    return {};
}

void uart_trans_io_thread(UartTransIoThread io) {
    BROVAND_INFO(TARGET, "am3-bb uart_trans I/O thread starting", blog::text("serial_device", io.serial_device),
                 blog::display("selected_chains", chain_list(io.selected_chains)),
                 blog::field("selected_chain_bits", io.selected_chain_bits),
                 blog::field("work_queue_depth", io.work_queue_depth),
                 blog::field("tx_burst_per_loop", io.tx_burst_per_loop));
    std::uint64_t nonces = 0;
    std::uint64_t sent = 0;
    auto stats_since = io.env.clock->now();
    std::vector<UartTransNonce> records;
    while (true) {
        if (io.token.is_cancelled()) {
            BROVAND_INFO(TARGET, "am3-bb uart_trans I/O thread exited");
            return;
        }
        take_work(io);
        if (auto s = send_pending(io, sent); !s) {
            BROVAND_WARN(TARGET, "am3-bb uart_trans work send failed", blog::display("error", s.error().to_string()));
            BROVAND_INFO(TARGET, "am3-bb uart_trans I/O thread exited");
            return;
        }
        records.clear();
        if (auto r = receive(io, records); !r) {
            BROVAND_WARN(TARGET, "am3-bb uart_trans nonce poll failed", blog::display("error", r.error().to_string()));
            records.clear();
            io.env.clock->sleep(10ms);
        } else {
            for (UartTransNonce& n : records) {
                const bool selected = std::find(io.selected_chains.begin(), io.selected_chains.end(), n.chain) !=
                                      io.selected_chains.end();
                if (!selected) {
                    BROVAND_DEBUG(TARGET, "am3-bb uart_trans ignored nonce from unselected chain",
                                  blog::field("chain", n.chain),
                                  blog::display("selected_chains", chain_list(io.selected_chains)));
                    continue;
                }
                saturating_inc(nonces);
                // The mining loop is gone: nothing more to hand on.
                if (!io.frames.blocking_send(std::move(n.body))) return;
            }
        }
        const auto now = io.env.clock->now();
        if (now - stats_since > 10s) {
            BROVAND_INFO(TARGET, "am3-bb uart_trans I/O: {} RX nonces, {} TX work sent", nonces, sent,
                         blog::field("total_nonces", nonces), blog::field("total_tx", sent));
            stats_since = now;
        }
        io.env.clock->sleep(io.chains.poll_interval);
    }
}

}  // namespace brovand::serial_mining

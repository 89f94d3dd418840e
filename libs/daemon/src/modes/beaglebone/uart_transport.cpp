/*
 * Offers one byte-level interface over two kinds of serial link: a kernel backend or a UART driven
 * through its registers. The constructor fixes the kind in m_link, and the methods branch on it.
 * The register path polls the line status register with bounded waits, while the kernel path
 * passes calls to the backend and converts its errors. Frames go out through write_bytes, and
 * drain_residual_rx_before_handoff uses the drain, read and flush methods together to clear old
 * input before mining.
 */
#include <brovand/modes/beaglebone/uart_transport.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace serial = brovand_hal::serial;
using namespace std::chrono_literals;

// The gap between two polls of a silent UART inside a timed read.
constexpr auto READ_POLL_GAP = 20us;

// Puts message in front of the HAL error as context, so the original cause is kept.
brovand_common::Error caused(const brovand_hal::HalError& e, std::string_view message) {
    return brovand_common::Error(e.to_string()).context(std::string(message));
}
}  // namespace

Am335xUartTransport::Am335xUartTransport(std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> kernel,
                                         std::shared_ptr<brovand_hal::HwClock> clock)
    : m_link(std::move(kernel)), m_clock(std::move(clock)) {}

Am335xUartTransport::Am335xUartTransport(serial::DevmemUart devmem, std::shared_ptr<brovand_hal::HwClock> clock)
    : m_link(std::move(devmem)), m_clock(std::move(clock)) {}

// Both bits of 0x60 must be set: 0x20 says the transmit holding register is empty, 0x40 that the
// shift register is too. With 0x20 alone the last byte may still be on the wire. Valid only for
// the register link, since std::get throws on the other alternative.
bool Am335xUartTransport::devmem_tx_idle() const {
    const auto& uart = std::get<serial::DevmemUart>(m_link);
    return (uart.read_reg(serial::UART_LSR) & 0x60) == 0x60;
}

// Returns nothing, so a caller cannot tell an idle transmitter from polls that ran out.
void Am335xUartTransport::devmem_spin_until_idle(std::uint32_t polls) const {
    if (devmem_tx_idle()) return;
    for (std::uint32_t i = 0; i < polls; ++i) {
        serial::cpu_relax();
        if (devmem_tx_idle()) return;
    }
}

// Returns the number of bytes read, which may be less than the buffer holds. A failed kernel read
// is logged and returns 0, so callers see it as silence.
std::size_t Am335xUartTransport::read_timeout(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) {
    if (auto* kernel = std::get_if<0>(&m_link)) {
        auto got = (*kernel)->read_raw(buffer, buffer.size(), timeout_ms);
        if (!got) {
            events::kernel_uart_read_failed(got.error());
            return 0;
        }
        return *got;
    }
    // Without this check a waiting byte would be written past the end of an empty buffer, because
    // the size test comes after the store.
    if (buffer.empty()) return 0;
    const auto& uart = std::get<serial::DevmemUart>(m_link);
    const auto deadline = m_clock->now() + std::chrono::milliseconds(timeout_ms);
    std::size_t n = 0;
    while (true) {
        if ((uart.read_reg(serial::UART_LSR) & serial::LSR_DR) != 0) {
            buffer[n++] = static_cast<std::uint8_t>(uart.read_reg(serial::UART_RBR_THR));
            if (n == buffer.size()) return n;
            // While data is waiting the deadline is not looked at, so a timeout of 0 still
            // collects what has already arrived.
            continue;
        }
        if (m_clock->now() >= deadline) return n;
        m_clock->spin(READ_POLL_GAP);
    }
}

brovand_common::Status Am335xUartTransport::set_baud(std::uint32_t baud) {
    if (auto* uart = std::get_if<serial::DevmemUart>(&m_link)) {
        if (auto set = uart->set_baud(baud); !set) return std::unexpected(brovand_common::Error(set.error().to_string()));
        return {};
    }
    auto& kernel = std::get<0>(m_link);
    if (auto set = kernel->set_baud(baud); !set) return std::unexpected(brovand_common::Error(set.error().to_string()));
    // On the kernel link VTIME is set to zero after the baud change, and the call succeeds only if
    // both steps do.
    if (auto vt = kernel->set_vtime_zero(); !vt) return std::unexpected(brovand_common::Error(vt.error().to_string()));
    return {};
}

brovand_common::Status Am335xUartTransport::drain_tx() {
    if (is_devmem()) {
        // The wait is bounded and its outcome is not reported; an error can come only from the
        // kernel drain below.
        devmem_spin_until_idle(DRAIN_POLLS);
        return {};
    }
    if (auto drained = std::get<0>(m_link)->drain(); !drained) {
        return std::unexpected(caused(drained.error(), "am3-bb: kernel UART TX drain failed"));
    }
    return {};
}

void Am335xUartTransport::flush_input() {
    if (auto* uart = std::get_if<serial::DevmemUart>(&m_link)) {
        // The byte limit ends the loop even if the line keeps delivering data. Reading the receive
        // register is what removes a byte, so the value is dropped on purpose.
        for (std::uint32_t i = 0; i < FLUSH_MAX_BYTES && (uart->read_reg(serial::UART_LSR) & serial::LSR_DR) != 0; ++i) {
            (void)uart->read_reg(serial::UART_RBR_THR);
        }
        devmem_spin_until_idle(FLUSH_IDLE_POLLS);
        return;
    }
    if (auto flushed = std::get<0>(m_link)->flush_input(); !flushed) {
        events::kernel_uart_flush_failed(flushed.error());
    }
}

brovand_common::Status Am335xUartTransport::write_bytes(std::span<const std::uint8_t> bytes) {
    if (auto* uart = std::get_if<serial::DevmemUart>(&m_link)) {
        for (std::uint8_t b : bytes) {
            // Each byte waits for room in the transmitter, with THRE_POLLS further checks after
            // the first. On a timeout the bytes before it have already been written, so a failed
            // call may leave part of a frame sent.
            bool ready = (uart->read_reg(serial::UART_LSR) & serial::LSR_THRE) != 0;
            for (std::uint32_t i = 0; !ready && i < THRE_POLLS; ++i) {
                serial::cpu_relax();
                ready = (uart->read_reg(serial::UART_LSR) & serial::LSR_THRE) != 0;
            }
            if (!ready) {
                return std::unexpected(caused(brovand_hal::HalError::platform("UART TX timeout"),
                                              "am3-bb: devmem UART raw write failed"));
            }
            uart->write_reg(serial::UART_RBR_THR, b);
        }
        return {};
    }
    if (auto written = std::get<0>(m_link)->write_raw(bytes); !written) {
        return std::unexpected(caused(written.error(), "am3-bb: kernel UART raw write failed"));
    }
    return {};
}

brovand_common::Status Am335xUartTransport::write_frame(std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 64> buf{};
    // A payload of up to 62 bytes fits the stack buffer with its two-byte 0x55 0xAA preamble; from
    // 63 bytes on a vector is used. Both ways hand preamble and payload to write_bytes in one
    // call.
    if (payload.size() + 2 > buf.size()) {
        std::vector<std::uint8_t> big = {0x55, 0xAA};
        big.insert(big.end(), payload.begin(), payload.end());
        return write_bytes(big);
    }
    buf[0] = 0x55;
    buf[1] = 0xAA;
    std::copy(payload.begin(), payload.end(), buf.begin() + 2);
    return write_bytes(std::span<const std::uint8_t>(buf.data(), payload.size() + 2));
}

// Sends the frame as given, without the preamble that write_frame adds, and reduces any error to
// WriteFailed.
DispatchOutcome Am335xUartTransport::send_raw(std::span<const std::uint8_t> frame) {
    return write_bytes(frame) ? DispatchOutcome::Sent : DispatchOutcome::WriteFailed;
}

// Clears each chain in three steps: finish sending, read and count what has arrived, then flush
// the rest. Sending is finished first so that output still under way does not bring in replies
// after the cleanup. A failed drain is logged and the chain is cleaned all the same.
void drain_residual_rx_before_handoff(std::span<Am335xUartTransport* const> transports) {
    constexpr std::string_view STAGE = "pre-mining";
    for (std::size_t chain = 0; chain < transports.size(); ++chain) {
        Am335xUartTransport& t = *transports[chain];
        if (auto drained = t.drain_tx(); !drained) {
            events::tx_drain_failed_before_rx_cleanup(chain, STAGE, drained.error());
        }
        std::array<std::uint8_t, 512> buf{};
        std::vector<std::uint8_t> preview;
        std::uint64_t total = 0;
        // At most 12 reads of 512 bytes, 6144 in all, so a chattering chain cannot hold up the
        // handoff; the first read that returns nothing ends the loop early.
        for (int read = 0; read < 12; ++read) {
            buf.fill(0);
            const std::size_t n = t.read_timeout(buf, 10);
            if (n == 0) break;
            total += n;
            // The preview stops at 96 bytes while total goes on counting: with 80 bytes stored and
            // 40 read, min(40, 96 - 80) keeps 16. The inner min prevents the unsigned subtraction
            // from wrapping.
            const std::size_t keep = std::min(n, 96 - std::min<std::size_t>(preview.size(), 96));
            preview.insert(preview.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep));
        }
        t.flush_input();
        if (total > 0) {
            events::residual_rx_drained(chain, STAGE, total, preview);
        } else {
            events::no_residual_rx(chain, STAGE);
        }
    }
}

// Bytes 55 AA 01 with max 2 give "55 AA"; an empty span or a max of 0 gives an empty string.
// Nothing marks that bytes were cut off.
std::string hex_preview(std::span<const std::uint8_t> bytes, std::size_t max) {
    std::string out;
    const std::size_t n = std::min(bytes.size(), max);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    return out;
}

}  // namespace brovand::am3_bb_mining

#pragma once
// The serial link to one hash chain: the chip command frame and its
// checksums, and SerialChainBackend, which drives the chain's UART through
// the kernel tty (SerialPort) or its mapped 16550 registers (DevmemUart),
// frames chip commands and cuts chip replies out of the received bytes.
//
// Command frame: 55 AA, a 4- or 8-byte payload, the payload's CRC-5.
// Reply frame:   AA 55, then the chain's fixed body length of bytes; the
// body is not checked here (the chip drivers decode it).
//
// A backend is shared by the threads of a mode. It has two locks, one over
// the device and one over the receive buffer, never held together, each held
// for one device action: a thread that sends commands interleaves with one
// that polls for replies, and frames from two senders never mix on the wire.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial.hpp>

namespace brovand_hal::serial_chain {

// ---- checksums --------------------------------------------------------------

namespace detail {

// One byte of the CRC-5 at a time: the 5-bit register sits in the top bits
// of a byte, the data byte is folded in below it and eight shifts of the
// polynomial (0x05 << 3) are looked up.
constexpr std::array<std::uint8_t, 256> make_crc5_table() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned x = 0; x < 256; ++x) {
        unsigned r = x;
        for (int i = 0; i < 8; ++i) r = (r & 0x80) != 0 ? ((r << 1) ^ (0x05 << 3)) & 0xFF : (r << 1) & 0xFF;
        table[x] = static_cast<std::uint8_t>(r);
    }
    return table;
}
inline constexpr std::array<std::uint8_t, 256> CRC5_TABLE = make_crc5_table();

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned x = 0; x < 256; ++x) {
        unsigned r = x << 8;
        for (int i = 0; i < 8; ++i) r = (r & 0x8000) != 0 ? ((r << 1) ^ 0x1021) & 0xFFFF : (r << 1) & 0xFFFF;
        table[x] = static_cast<std::uint16_t>(r);
    }
    return table;
}
inline constexpr std::array<std::uint16_t, 256> CRC16_TABLE = make_crc16_table();

}  // namespace detail

// CRC-5 of a command payload: polynomial 0x05 (x^5 + x^2 + 1), initial 0x1F,
// MSB first, no reflection, no final XOR. Result 0x00..0x1F. `bytes` is
// never empty.
[[nodiscard]] constexpr std::uint8_t crc5(std::span<const std::uint8_t> bytes) noexcept {
    std::uint8_t reg = 0x1F << 3;
    for (const std::uint8_t byte : bytes) reg = detail::CRC5_TABLE[static_cast<std::uint8_t>(reg ^ byte)];
    return static_cast<std::uint8_t>(reg >> 3);
}

// CRC-16/CCITT-FALSE of a serial work payload (polynomial 0x1021, initial
// 0xFFFF, no reflection, no final XOR); sent high byte first.
[[nodiscard]] constexpr std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t reg = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        reg = static_cast<std::uint16_t>((reg << 8) ^ detail::CRC16_TABLE[((reg >> 8) ^ byte) & 0xFF]);
    }
    return reg;
}

// 55 AA, the payload, its CRC-5.
[[nodiscard]] std::vector<std::uint8_t> command_frame(std::span<const std::uint8_t> payload);
// 51 09 00 register value (most significant byte first).
[[nodiscard]] std::array<std::uint8_t, 8> register_write_all_payload(std::uint8_t reg, std::uint32_t value);

// Bytes as "55 AA 52 05" (upper-case, one blank between bytes).
[[nodiscard]] std::string hex_bytes(std::span<const std::uint8_t> bytes);

// ---- reply framing ------------------------------------------------------------

inline constexpr std::uint8_t REPLY_PREAMBLE_0 = 0xAA;
inline constexpr std::uint8_t REPLY_PREAMBLE_1 = 0x55;

// The receive buffer: bytes not yet cut into replies. The area starts as
// 1024 zero bytes; an append that does not fit grows it to count + n + 256
// bytes; it never shrinks. Valid bytes sit at its start.
class ReplyBuffer {
public:
    ReplyBuffer() : m_area(1024, 0) {}

    void append(std::span<const std::uint8_t> chunk);
    // One reply of body length `body_len` out of the buffer: min(out.size(),
    // body_len) body bytes copied to `out` and their count returned; none
    // while no complete reply is buffered. Garbage before a preamble is
    // dropped; without any preamble only the last byte is kept (it may be
    // the first half of a split preamble).
    [[nodiscard]] std::optional<std::size_t> take_frame(std::uint32_t body_len, std::span<std::uint8_t> out);
    void clear() { m_count = 0; }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {m_area.data(), m_count}; }
    [[nodiscard]] std::size_t len() const { return m_count; }
    [[nodiscard]] std::size_t capacity() const { return m_area.size(); }

private:
    void drop_front(std::size_t n);

    std::vector<std::uint8_t> m_area;
    std::size_t m_count = 0;
};

// ---- the link -----------------------------------------------------------------

// Whether the UART at `path` must be driven through its mapped registers:
// BROVA_PREFER_KERNEL_UART absent, a Zynq unit with chain UARTs in the
// programmable logic, and a built-in port "/dev/ttyS1".."/dev/ttyS4".
[[nodiscard]] bool select_open_mode(const brovand_common::fs::Root& root, std::string_view path);

struct UartRegisters {
    std::uint32_t mcr = 0;
    std::uint32_t ier = 0;
    std::uint32_t lsr = 0;
    friend bool operator==(const UartRegisters&, const UartRegisters&) = default;
};

class SerialChainBackend {
public:
    using Body = std::vector<std::uint8_t>;

    // Memory-mapped when select_open_mode says so (its failure is returned);
    // otherwise the kernel tty, falling back to the mapped UART when the tty
    // will not open.
    [[nodiscard]] static HalResult<std::unique_ptr<SerialChainBackend>> open(const HwEnv& env, std::uint8_t chain_id,
                                                                            std::string_view path, std::uint32_t baud);
    // Keeps whatever configuration the UART inherited (baud included), only
    // setting a 0.1 s read time-out on a tty; a mapped UART is assumed to run
    // at 3,125,000 baud.
    [[nodiscard]] static HalResult<std::unique_ptr<SerialChainBackend>> open_passthrough(const HwEnv& env,
                                                                                        std::uint8_t chain_id,
                                                                                        std::string_view path);

    SerialChainBackend(const SerialChainBackend&) = delete;
    SerialChainBackend& operator=(const SerialChainBackend&) = delete;
    ~SerialChainBackend();

    void set_response_len(std::uint32_t body_len);
    [[nodiscard]] std::uint32_t response_len() const { return m_body_len.load(std::memory_order_relaxed); }
    // tty: VMIN = VTIME = 0, so each read returns at once. Mapped: nothing.
    [[nodiscard]] HalResult<void> set_vtime_zero();
    // Drains, then changes the rate.
    [[nodiscard]] HalResult<void> set_baud(std::uint32_t baud);
    [[nodiscard]] HalResult<void> drain();
    [[nodiscard]] std::uint32_t baud() const;
    // Discards pending input (and queued output on a tty), then empties the
    // receive buffer.
    [[nodiscard]] HalResult<void> flush_io();
    // Discards pending input only (queued output still goes out), then
    // empties the receive buffer.
    [[nodiscard]] HalResult<void> flush_input();
    [[nodiscard]] HalResult<void> write_raw(std::span<const std::uint8_t> bytes);
    // Up to min(max, buffer.size()) bytes within `timeout_ms` (a continuous
    // stream fills the buffer even past the deadline). Bytes already placed
    // are returned when a later read fails; the next call meets the fault.
    [[nodiscard]] HalResult<std::size_t> read_raw(std::span<std::uint8_t> buffer, std::size_t max,
                                                  std::uint64_t timeout_ms);
    // Sets OUT2 (with DTR and RTS) on the chain UARTs whose FPGA gates the
    // transmit clock with it.
    [[nodiscard]] HalResult<void> assert_mcr_out2();
    // MCR, IER and LSR when the UART's registers can be read.
    [[nodiscard]] std::optional<UartRegisters> uart_register_snapshot();

    // While `stop` reports a stop, no byte reaches the chain and its rate
    // stays: every command, raw write and baud change fails with "stop
    // requested". A bring-up installs its run's check for as long as it
    // drives the chips (StopCheckScope), so that once a stop is seen nothing
    // more is sent, on whatever path it is on. Empty: never.
    void set_stop_check(StopCheck stop);
    // The installed check (a copy), or an empty one.
    [[nodiscard]] StopCheck stop_check() const;
    [[nodiscard]] bool stop_requested() const;

    // 55 AA payload CRC-5, written whole under the device lock.
    [[nodiscard]] HalResult<void> send_command(std::span<const std::uint8_t> payload);
    [[nodiscard]] HalResult<void> write_register_all(std::uint8_t reg, std::uint32_t value);
    // One reply body, or none after 10 ms without a complete reply.
    [[nodiscard]] HalResult<std::optional<Body>> read_response_stream();
    // Every reply body that arrives within `timeout_ms` (always waited out),
    // in arrival order, after those already buffered.
    [[nodiscard]] HalResult<std::vector<Body>> read_all_responses(std::uint64_t timeout_ms);

    [[nodiscard]] std::uint8_t chain_id() const { return m_chain_id; }
    // "serial-kernel-uart" or "serial-devmem-uart".
    [[nodiscard]] std::string_view backend_kind() const;
    [[nodiscard]] std::string_view selection() const { return m_selection; }
    [[nodiscard]] std::string_view open_mode() const { return m_open_mode; }
    [[nodiscard]] std::string device_path() const;
    // Bytes buffered and the receive area's size (for bounds checks).
    [[nodiscard]] std::size_t buffered_len() const;
    [[nodiscard]] std::size_t buffer_capacity() const;

private:
    using Device = std::variant<serial::SerialPort, serial::DevmemUart>;

    SerialChainBackend(const HwEnv& env, std::uint8_t chain_id, Device device, std::string_view open_mode,
                       std::string_view selection);
    [[nodiscard]] std::optional<UartRegisters> read_registers_locked();
    void log_open_diagnostics(std::string_view requested_device, std::uint32_t requested_baud);
    [[nodiscard]] HalResult<void> write_locked(std::span<const std::uint8_t> bytes);
    [[nodiscard]] HalResult<std::size_t> read_chunk(std::span<std::uint8_t> chunk);
    // After an empty read with `left` to go: a kernel tty waits (through the
    // clock) until input comes or `left` passes; false for the mapped UART,
    // which has nothing to wait on and is polled.
    bool wait_for_input(HwClock::Duration left);
    [[nodiscard]] HalResult<void> drain_locked();
    // Discards the tty's `tty_queue` (TCIFLUSH or TCIOFLUSH) or the mapped
    // UART's pending input, then empties the receive buffer.
    [[nodiscard]] HalResult<void> discard_pending(int tty_queue);
    [[nodiscard]] bool use_budget(std::atomic<std::uint32_t>& budget);

    HwEnv m_env;
    std::uint8_t m_chain_id;
    std::string_view m_open_mode;
    std::string_view m_selection;

    mutable std::mutex m_device_mutex;
    Device m_device;

    mutable std::mutex m_rx_mutex;
    ReplyBuffer m_rx;

    StopCheck m_stop;  // under the device lock

    std::atomic<std::uint32_t> m_body_len{7};
    std::atomic<std::uint32_t> m_unframed_budget{8};
    std::atomic<std::uint32_t> m_timeout_budget{8};
};

// A stop check on a link for the scope's life; the link goes on without it
// (to the run that mines on it). The link must outlive the scope.
class StopCheckScope {
public:
    StopCheckScope(SerialChainBackend& link, StopCheck stop) : m_link(link) { m_link.set_stop_check(std::move(stop)); }
    ~StopCheckScope() { m_link.set_stop_check({}); }
    StopCheckScope(const StopCheckScope&) = delete;
    StopCheckScope& operator=(const StopCheckScope&) = delete;

private:
    SerialChainBackend& m_link;
};

}  // namespace brovand_hal::serial_chain

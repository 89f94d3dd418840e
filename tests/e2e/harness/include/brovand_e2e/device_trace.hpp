#pragma once
// What a simulated unit's devices saw, as the text brovand-sim's --trace
// writes, one line each:
//   tty <path> <baud> <h2d|d2h> <HEX>  a frame a chain received (split at
//                                      55 AA) or sent (split at AA 55)
//   i2c <bus> <addr> <w|r> <HEX>       a message on a bus (reads: what the
//                                      device gave)
//   gpio <n> <attr> <text>             a write to a GPIO line's attribute
//                                      (export and unexport as attributes of
//                                      the line they name)
// Shared by every unit that writes one, so the format stays one.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace brovand_hal::sim {
class FakeSysfs;
class SimI2cBus;
}  // namespace brovand_hal::sim

namespace brovand_e2e {

// Trace lines kept per kind (per chain for tty lines); past it the rest is
// dropped.
inline constexpr std::size_t TRACE_LIMIT = 200000;

// The tty lines of one chain.
class SerialTrace {
public:
    SerialTrace(std::string tty_path, int line_fd) : m_tty(std::move(tty_path)), m_line_fd(line_fd) {}
    // The bytes the chain has received / sent so far (the peer's whole
    // records): the new ones are split into frames at the line's rate now.
    void on_bytes(const std::vector<std::uint8_t>& received, const std::vector<std::uint8_t>& sent);
    // The held tails as last frames.
    void flush();
    [[nodiscard]] std::vector<std::string> tty_lines() const;

private:
    struct Stream {
        const char* direction;
        std::uint8_t first;
        std::uint8_t second;
        std::size_t seen = 0;
        std::size_t frame_start = 0;
        // The line's rate when the pending frame's first bytes were seen.
        std::uint32_t start_baud = 0;
        std::vector<std::uint8_t> tail;
    };
    void split_locked(Stream& stream, const std::vector<std::uint8_t>& all);
    void emit_locked(const Stream& stream, std::span<const std::uint8_t> frame);
    std::string m_tty;
    int m_line_fd;
    mutable std::mutex m_mutex;
    Stream m_h2d{"h2d", 0x55, 0xAA, 0, 0, 0, {}};
    Stream m_d2h{"d2h", 0xAA, 0x55, 0, 0, 0, {}};
    std::vector<std::string> m_lines;
};

[[nodiscard]] std::string trace_hex(const std::vector<std::uint8_t>& bytes);

// The i2c lines of every message on `bus` so far.
void write_i2c_trace(std::ostream& out, int bus_number, const brovand_hal::sim::SimI2cBus& bus);
// The gpio lines of every write under /sys/class/gpio/ so far.
void write_gpio_trace(std::ostream& out, const brovand_hal::sim::FakeSysfs& sysfs);

}  // namespace brovand_e2e

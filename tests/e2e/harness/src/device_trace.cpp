/*
 * Turns recorded serial, I2C and GPIO traffic into text trace lines, one per frame, transfer or
 * write. SerialTrace takes its buffers through on_bytes, cuts each direction into frames under
 * m_mutex and holds the newest frame back until a later one starts or flush is called, so
 * tty_lines lacks those last frames before a flush. The I2C and GPIO writers keep no state and
 * walk a record the simulator already holds.
 */
#include <brovand_e2e/device_trace.hpp>

#include <brovand_hal/serial.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

namespace brovand_e2e {

namespace {

// Gives 0 when the line's settings can't be read; the frame is still traced, with 0 as its rate.
std::uint32_t line_baud(int fd) {
    brovand_hal::serial::termios2::State state;
    if (brovand_hal::serial::termios2::get_state(fd, state) != 0) return 0;
    return state.ospeed;
}

}  // namespace

std::string trace_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

// The caller holds m_mutex. Both directions share the one TRACE_LIMIT, and frames past it are
// dropped.
void SerialTrace::emit_locked(const Stream& stream, std::span<const std::uint8_t> frame) {
    if (frame.empty() || m_lines.size() >= TRACE_LIMIT) return;
    m_lines.push_back(fmt::format("tty {} {} {} {}", m_tty, stream.start_baud, stream.direction,
                                  trace_hex(std::vector<std::uint8_t>(frame.begin(), frame.end()))));
}

void SerialTrace::split_locked(Stream& stream, const std::vector<std::uint8_t>& all) {
    // A frame ends where the next preamble begins; the last one waits for
    // its successor (or the end).
    const std::span<const std::uint8_t> bytes(all);
    // New bytes were sent at the line's rate now (the pump runs every few
    // milliseconds, well inside any rate switch's pause).
    const std::uint32_t baud = line_baud(m_line_fd);
    if (stream.tail.empty() && bytes.size() > stream.frame_start) stream.start_baud = baud;
    // Starting past frame_start keeps the preamble that opens the current frame from ending it. If
    // a 55 AA preamble is split, as in 55 AA 01 55 and then AA, seen is 3 after the first call, so
    // the next one looks at index 3 again and finds the pair.
    for (std::size_t i = std::max(stream.seen, stream.frame_start + 1); i + 1 < bytes.size(); ++i) {
        if (bytes[i] == stream.first && bytes[i + 1] == stream.second) {
            emit_locked(stream, bytes.subspan(stream.frame_start, i - stream.frame_start));
            stream.frame_start = i;
            stream.start_baud = baud;
        }
    }
    stream.seen = bytes.empty() ? 0 : bytes.size() - 1;
    stream.tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(stream.frame_start, bytes.size())),
                       bytes.end());
}

void SerialTrace::on_bytes(const std::vector<std::uint8_t>& received, const std::vector<std::uint8_t>& sent) {
    std::lock_guard lock(m_mutex);
    split_locked(m_h2d, received);
    split_locked(m_d2h, sent);
}

void SerialTrace::flush() {
    std::lock_guard lock(m_mutex);
    for (Stream* stream : {&m_h2d, &m_d2h}) {
        emit_locked(*stream, stream->tail);
        stream->tail.clear();
    }
}

std::vector<std::string> SerialTrace::tty_lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void write_i2c_trace(std::ostream& out, int bus_number, const brovand_hal::sim::SimI2cBus& bus) {
    std::size_t written = 0;
    for (const auto& record : bus.wire()) {
        if (++written > TRACE_LIMIT) break;
        out << fmt::format("i2c {} 0x{:02X} {} {}\n", bus_number, record.addr, record.read ? "r" : "w",
                           trace_hex(record.bytes));
    }
}

void write_gpio_trace(std::ostream& out, const brovand_hal::sim::FakeSysfs& sysfs) {
    constexpr std::string_view PREFIX = "/sys/class/gpio/";
    for (const auto& w : sysfs.writes()) {
        if (!w.path.starts_with(PREFIX)) continue;
        std::string value = w.bytes;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        // A "1" written to /sys/class/gpio/gpio907/value gives "gpio 907 value 1", and "907"
        // written to export gives "gpio 907 export 907".
        const std::string rest = w.path.substr(PREFIX.size());
        if (rest == "export" || rest == "unexport") {
            out << fmt::format("gpio {} {} {}\n", value, rest, value);
        } else if (rest.starts_with("gpio") && rest.find('/') != std::string::npos) {
            const std::size_t slash = rest.find('/');
            out << fmt::format("gpio {} {} {}\n", rest.substr(4, slash - 4), rest.substr(slash + 1), value);
        }
    }
}

}  // namespace brovand_e2e

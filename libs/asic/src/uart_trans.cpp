#include <brovand_asic/uart_trans.hpp>

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include <brovand_common/fs.hpp>

namespace brovand_asic::uart_trans {
namespace {

// The decoding error of the first bad sequence, in the standard library's
// words: "invalid utf-8 sequence of {n} bytes from index {i}" or, when the
// input ends inside a sequence, "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        std::size_t good = 1;
        while (good < width) {
            if (i + good >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const std::uint8_t c = s[i + good];
            const std::uint8_t min = good == 1 ? lo : 0x80;
            const std::uint8_t max = good == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
            }
            ++good;
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

std::expected<brovand_hal::serial::SerialPort, AsicError> open_port(const brovand_common::fs::Root& root,
                                                                     std::span<const std::uint8_t> path,
                                                                     std::uint32_t baud) {
    if (const auto bad = utf8_error(path)) {
        return std::unexpected(AsicError::invalid_parameter(fmt::format("uart_trans path is not UTF-8: {}", *bad)));
    }
    const std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
    auto port = brovand_hal::serial::SerialPort::open(root, text, baud);
    if (!port) return std::unexpected(AsicError::hal(std::move(port.error())));
    // On the early returns below the port is dropped, which closes it.
    const int flags = ::fcntl(port->fd(), F_GETFL);
    if (flags < 0) {
        const int err = errno;
        return std::unexpected(AsicError::hal(brovand_hal::HalError::platform(
            fmt::format("fcntl F_GETFL failed on {}: {}", text, brovand_hal::OsError::from_errno(err).to_string()))));
    }
    if (::fcntl(port->fd(), F_SETFL, flags | O_NONBLOCK) < 0) {
        const int err = errno;
        return std::unexpected(AsicError::hal(brovand_hal::HalError::platform(fmt::format(
            "fcntl F_SETFL O_NONBLOCK failed on {}: {}", text, brovand_hal::OsError::from_errno(err).to_string()))));
    }
    return std::move(*port);
}

}  // namespace brovand_asic::uart_trans

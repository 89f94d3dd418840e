#include <brovand_hal/psu_apw_uart_tunnel.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_hal::psu_apw_uart_tunnel {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace {

constexpr std::string_view TARGET = "brovand_hal::psu_apw_uart_tunnel";
constexpr auto EXCHANGE_WAIT = std::chrono::milliseconds(500);
constexpr std::size_t EXCHANGE_READ_LEN = 8;
constexpr auto CAL_WAIT = std::chrono::milliseconds(1200);
constexpr std::size_t CAL_READ_LEN = 40;
constexpr std::uint8_t OP_FW_VERSION = 0x01;
constexpr std::uint8_t OP_HW_TYPE = 0x02;
constexpr std::uint8_t OP_CALIBRATION = 0x06;
constexpr std::uint8_t OP_WATCHDOG = 0x81;

std::uint8_t sum_bytes(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

// The reply without its trailing 0xF5 padding.
std::span<const std::uint8_t> strip_padding(std::span<const std::uint8_t> raw) {
    std::size_t c = raw.size();
    while (c > 0 && raw[c - 1] == 0xF5) --c;
    return raw.first(c);
}

HalError protocol(std::string text) { return HalError::psu_protocol_owned(std::move(text)); }

HalResult<TunnelReply> check_reply(std::uint8_t opcode, std::span<const std::uint8_t> raw) {
    const auto bytes = strip_padding(raw);
    const std::size_t c = bytes.size();
    if (c < 6) {
        return std::unexpected(protocol(fmt::format(
            "APW UART-tunnel response: only {} bytes after stripping 0xF5 padding (need \u2265 6)", c)));
    }
    if (bytes[0] != 0x55 || bytes[1] != 0xAA) {
        constexpr std::uint8_t want[] = {0x55, 0xAA};
        return std::unexpected(protocol(fmt::format("APW UART-tunnel response: bad preamble {} (want {})",
                                                    text::debug_hex_bytes(bytes.first(2)),
                                                    text::debug_hex_bytes(want))));
    }
    const std::size_t rlen = bytes[2];
    if (rlen < 4 || rlen >= c) {
        return std::unexpected(
            protocol(fmt::format("APW UART-tunnel response: RLEN=0x{:02X} doesn't fit in {} bytes", rlen, c)));
    }
    const std::uint8_t echo = bytes[3];
    const auto data = bytes.subspan(4, rlen - 4);
    const auto computed = static_cast<std::uint8_t>(rlen + echo + sum_bytes(data));
    if (computed != bytes[rlen]) {
        return std::unexpected(protocol(fmt::format(
            "APW UART-tunnel response: bad checksum 0x{:02X} (want 0x{:02X}) for opcode_echo=0x{:02X} data={}",
            bytes[rlen], computed, echo, text::debug_hex_bytes(data))));
    }
    if (echo != opcode) {
        return std::unexpected(protocol(
            fmt::format("APW UART-tunnel: opcode echo mismatch (sent 0x{:02X}, got 0x{:02X})", opcode, echo)));
    }
    return TunnelReply{std::vector<std::uint8_t>(data.begin(), data.end()), echo};
}

// The lenient check of the calibration block: no checksum, the length
// clamped into what arrived.
HalResult<std::vector<std::uint8_t>> check_calibration(std::span<const std::uint8_t> raw) {
    const auto bytes = strip_padding(raw);
    const std::size_t c = bytes.size();
    if (c < 4 || bytes[0] != 0x55 || bytes[1] != 0xAA) {
        return std::unexpected(protocol(fmt::format(
            "APW UART-tunnel response (lenient): bad preamble / too short ({})", text::debug_hex_bytes(bytes))));
    }
    const std::size_t len = std::min<std::size_t>(std::max<std::size_t>(bytes[2], 4), c);
    const std::uint8_t echo = bytes[3];
    if (echo != OP_CALIBRATION) {
        return std::unexpected(protocol(
            fmt::format("APW UART-tunnel cal block: opcode echo 0x{:02X} (want 0x{:02X})", echo, OP_CALIBRATION)));
    }
    return std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(len));
}

}  // namespace

std::vector<std::uint8_t> build_apw121215f_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 7);
    const auto len = static_cast<std::uint8_t>(payload.size() + 4);
    frame.push_back(0x11);
    frame.push_back(0x55);
    frame.push_back(0xAA);
    frame.push_back(len);
    frame.push_back(opcode);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(static_cast<std::uint8_t>(len + opcode + sum_bytes(payload)));
    frame.push_back(0x00);
    return frame;
}

ApwUartTunnel::ApwUartTunnel(std::unique_ptr<TunnelExchange> exchange, std::uint8_t addr)
    : m_exchange(std::move(exchange)), m_addr(addr) {}

HalResult<TunnelReply> ApwUartTunnel::transact(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    TunnelRequest request{opcode, std::vector<std::uint8_t>(payload.begin(), payload.end()), EXCHANGE_WAIT,
                          EXCHANGE_READ_LEN};
    auto raw = m_exchange->exchange(request);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return check_reply(opcode, *raw);
}

HalResult<void> ApwUartTunnel::identify() {
    auto hw = transact(OP_HW_TYPE, {});
    if (!hw) return std::unexpected(std::move(hw.error()));
    m_hw_type = hw->data.empty() ? 0 : hw->data[0];
    BROVAND_INFO(TARGET, "APW UART-tunnel: HW type read", blog::text("addr", hex2(m_addr)),
                 blog::text("hw", hex2(m_hw_type)));
    if (m_hw_type != EXPECTED_HW_TYPE) {
        return std::unexpected(HalError::psu_unsupported(fmt::format(
            "APW UART-tunnel: HW type 0x{:02X}, expected 0x{:02X} (APW121215f)", m_hw_type, EXPECTED_HW_TYPE)));
    }
    auto fw = transact(OP_FW_VERSION, {});
    if (!fw) return std::unexpected(std::move(fw.error()));
    m_fw_version = fw->data.empty() ? 0 : fw->data[0];
    BROVAND_INFO(TARGET, "APW UART-tunnel: FW version read", blog::text("addr", hex2(m_addr)),
                 blog::text("fw", hex2(m_fw_version)));
    if (m_fw_version != EXPECTED_FW_VERSION) {
        BROVAND_WARN(TARGET, "APW UART-tunnel: FW version differs from expected \u2014 continuing",
                     blog::text("addr", hex2(m_addr)), blog::text("fw", hex2(m_fw_version)),
                     blog::text("expected", hex2(EXPECTED_FW_VERSION)));
    }
    return {};
}

HalResult<void> ApwUartTunnel::read_calibration_block() {
    const TunnelRequest request{OP_CALIBRATION, {0x40, 0x08}, CAL_WAIT, CAL_READ_LEN};
    auto raw = m_exchange->exchange(request);
    HalResult<std::vector<std::uint8_t>> data =
        raw ? check_calibration(*raw) : HalResult<std::vector<std::uint8_t>>(std::unexpected(raw.error()));
    if (!data) {
        BROVAND_WARN(TARGET, "APW UART-tunnel: calibration-block read failed \u2014 continuing (best-effort)",
                     blog::text("error", data.error().to_string()));
        return {};
    }
    const bool all_ff = std::all_of(data->begin(), data->end(), [](std::uint8_t b) { return b == 0xFF; });
    BROVAND_INFO(TARGET, "APW UART-tunnel: calibration block read (best-effort)",
                 blog::text("addr", hex2(m_addr)), blog::text("bytes", text::debug_hex_bytes(*data)),
                 blog::field("all_ff", all_ff));
    return {};
}

HalResult<void> ApwUartTunnel::disable_watchdog() {
    constexpr std::uint8_t payload[] = {0x00, 0x00};
    auto reply = transact(OP_WATCHDOG, payload);
    if (!reply) return std::unexpected(std::move(reply.error()));
    BROVAND_INFO(TARGET, "APW UART-tunnel: watchdog-disable acknowledged", blog::text("addr", hex2(m_addr)),
                 blog::text("opcode", hex2(OP_WATCHDOG)));
    return {};
}

HalResult<void> ApwUartTunnel::set_voltage_mv(std::uint16_t mv) {
    return std::unexpected(HalError::psu_unsupported(fmt::format(
        "APW UART-tunnel set_voltage_mv({}): intentionally unwired \u2014 on S19J_IO_BOARD_V2_0 the chain rail is "
        "set via the hashboard dsPIC (i2c-0 0x20/0x21/0x22 cmd 0x10), not the APW. The APW set-voltage frame IS "
        "RE'd (0x83 DAC-byte, build_apw121215f_frame); wiring it is an operator-gated live step, not a "
        "missing-RE blocker.",
        mv)));
}

HalResult<std::uint16_t> ApwUartTunnel::read_voltage_mv() {
    return std::unexpected(HalError::psu_unsupported(
        "APW UART-tunnel read_voltage_mv: read-back is not implemented \u2014 the relay carries no output "
        "telemetry; the chain rail is read through the hashboard dsPIC"));
}

}  // namespace brovand_hal::psu_apw_uart_tunnel

// The two exchange primitives of the APW12 session and their retry rule:
// transport (I2C) failures get two more attempts, each after 100 ms and a
// drain of stale bytes; protocol failures are returned at once.

#include <brovand_hal/psu/apw12.hpp>

#include <algorithm>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "psu/apw12_common.hpp"

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using detail::TARGET;
using psu_gpio_i2c::GpioBitBangI2c;

namespace {

constexpr int ATTEMPTS = 3;
constexpr unsigned REPLY_WAIT_MS = 50;
constexpr unsigned TX_SETTLE_MS = 50;
constexpr unsigned RETRY_WAIT_MS = 100;
constexpr std::size_t MAX_REPLY = 64;

HalError protocol(std::string_view text) { return HalError::psu_protocol(text); }

}  // namespace

HalError Apw121215a::transport_error(std::string_view prefix, const HalError& inner) const {
    return HalError::i2c(m_bus, m_addr, std::string(prefix) + inner.to_string());
}

void Apw121215a::log_write(bool with_reply, std::span<const std::uint8_t> payload, std::uint8_t opcode,
                           std::span<const std::uint8_t> frame) const {
    constexpr std::string_view txrx_msg =
        "APW12 txrx WRITE bytes (Wave-35 forensic \u2014 compare to bosminer GetFwVersion bytes)";
    constexpr std::string_view tx_msg =
        "APW12 tx WRITE bytes (Wave-35 forensic \u2014 write-only path: SetVoltage / Enable / Disable / Watchdog)";
    BROVAND_DEBUG(TARGET, "{}", with_reply ? txrx_msg : tx_msg, blog::field("wave35_write_forensic", true),
                  blog::text("transport", m_io.name()), blog::field("bus", m_bus),
                  blog::text("slave_addr_7bit", hex2(m_addr)),
                  blog::text("wire_addr_byte_write", hex2(static_cast<std::uint8_t>(m_addr << 1))),
                  blog::text("cmd", hex2(opcode)), blog::field("payload_len", payload.size()),
                  blog::text("payload_hex", text::debug_hex_bytes(payload)), blog::field("frame_len", frame.size()),
                  blog::text("frame_hex", text::debug_hex_bytes(frame)),
                  blog::text("phase", with_reply ? "txrx_once" : "tx_once"));
}

HalResult<std::vector<std::uint8_t>> Apw121215a::txrx_attempt(std::uint8_t opcode,
                                                              std::span<const std::uint8_t> frame) {
    if (GpioBitBangI2c* master = m_io.gpio()) {
        if (m_kovu_per_byte_mode) {
            auto written = psu_gpio_i2c::write_apw12_kovu_frame(*master, m_addr, frame);
            if (!written) return std::unexpected(transport_error("txrx kovu-per-byte write(bitbang): ", written.error()));
            sleep_ms(REPLY_WAIT_MS);
            std::uint8_t buf[MAX_REPLY] = {};
            auto got = psu_gpio_i2c::read_kovu_reply(*master, m_addr, buf);
            if (!got) {
                return std::unexpected(transport_error("txrx kovu-per-byte read frame(bitbang): ", got.error()));
            }
            const std::size_t n = std::min(*got, MAX_REPLY);
            const std::span<const std::uint8_t> reply(buf, n);
            auto no_frame = [&] {
                BROVAND_WARN(TARGET,
                             "APW12 txrx (kovu loop-accumulate): no 0x55AA-aligned frame (Wave-56b \u2014 check "
                             "reply_hex; try a different BROVA_AM2_KOVU_REPLY_REG)",
                             blog::text("cmd", hex2(opcode)), blog::field("n_read", n),
                             blog::text("reply_hex", text::debug_hex_bytes(reply)));
                return std::unexpected(protocol("invalid preamble"));
            };
            if (n == 0) return no_frame();
            if (reply[0] == 0xF5) {
                BROVAND_DEBUG(TARGET, "APW12 txrx (kovu loop-accumulate): NAK (0xF5) \u2014 caller may retry",
                              blog::text("cmd", hex2(opcode)), blog::field("n_read", n),
                              blog::text("reply_hex", text::debug_hex_bytes(reply)));
                return std::unexpected(protocol("PSU NAK (0xF5)"));
            }
            if (n < 5) return no_frame();
            if (reply[0] == 0x55 && reply[1] == 0xAA) return parse_apw_reply(opcode, reply);
            return no_frame();
        }

        auto written = master->write(m_addr, frame);
        if (!written) return std::unexpected(transport_error("txrx write(bitbang): ", written.error()));
        sleep_ms(REPLY_WAIT_MS);
        std::uint8_t header[3] = {};
        auto got = master->read(m_addr, header);
        if (!got) return std::unexpected(transport_error("txrx read header(bitbang): ", got.error()));
        const std::size_t n = std::min<std::size_t>(*got, 3);
        const std::span<const std::uint8_t> head(header, n);
        if (n >= 1 && header[0] == 0xF5) {
            BROVAND_DEBUG(TARGET, "APW12 txrx: NAK (0xF5) \u2014 caller may retry per bosminer-tolerance pattern",
                          blog::text("cmd", hex2(opcode)), blog::field("n_read", n),
                          blog::text("header_hex", text::debug_hex_bytes(head)));
            return std::unexpected(protocol("PSU NAK (0xF5)"));
        }
        if (n < 3) {
            BROVAND_WARN(TARGET, "APW12 txrx (gpio_bitbang/kernel): header short read (Wave-33 raw-byte forensics)",
                         blog::text("cmd", hex2(opcode)), blog::field("n_read", n),
                         blog::text("header_hex", text::debug_hex_bytes(head)));
            return std::unexpected(protocol("header short read"));
        }
        if (header[0] != 0x55 || header[1] != 0xAA) {
            BROVAND_WARN(TARGET,
                         "APW12 txrx (gpio_bitbang/kernel): invalid preamble (Wave-33 raw-byte forensics \u2014 "
                         "search header_hex for 0x55 0xAA to identify offset shifts)",
                         blog::text("cmd", hex2(opcode)), blog::field("n_read", n),
                         blog::text("header_hex", text::debug_hex_bytes(head)),
                         blog::text("first_byte", hex2(header[0])), blog::text("second_byte", hex2(header[1])),
                         blog::text("third_byte", hex2(header[2])));
            return std::unexpected(protocol("invalid preamble"));
        }
        const std::size_t len = header[2];
        if (len < 3) return std::unexpected(protocol("invalid advertised frame length"));
        std::vector<std::uint8_t> whole(header, header + 3);
        whole.resize(len + 2, 0);
        auto tail = master->read(m_addr, std::span<std::uint8_t>(whole).subspan(3, len - 1));
        if (!tail) return std::unexpected(transport_error("txrx read tail(bitbang): ", tail.error()));
        if (*tail != len - 1) return std::unexpected(protocol("tail short read"));
        return parse_apw_reply(opcode, whole);
    }

    std::vector<i2c::I2cStep> steps;
    steps.emplace_back(i2c::I2cStep::Write{std::vector<std::uint8_t>(frame.begin(), frame.end())});
    steps.emplace_back(i2c::I2cStep::DelayMs{REPLY_WAIT_MS});
    steps.emplace_back(i2c::I2cStep::ReadFrame{3, 2, -1, static_cast<std::uint32_t>(MAX_REPLY)});
    auto frames = m_io.service()->transaction(m_addr, std::move(steps));
    if (!frames) return std::unexpected(transport_error("txrx transaction(service): ", frames.error()));
    const std::vector<std::uint8_t> reply = frames->empty() ? std::vector<std::uint8_t>{} : std::move(frames->front());
    const std::size_t m = reply.size();
    if (m == 1 && reply[0] == 0xF5) return std::unexpected(protocol("PSU NAK (0xF5)"));
    if (m < 3) return std::unexpected(protocol("header short read"));
    if (reply[0] != 0x55 || reply[1] != 0xAA) return std::unexpected(protocol("invalid preamble"));
    if (reply[2] < 3) return std::unexpected(protocol("invalid advertised frame length"));
    return parse_apw_reply(opcode, reply);
}

HalResult<std::vector<std::uint8_t>> Apw121215a::txrx_once(std::uint8_t opcode,
                                                           std::span<const std::uint8_t> payload) {
    for (int attempt = 1;; ++attempt) {
        const auto frame = build_apw12_frame(opcode, payload);
        log_write(true, payload, opcode, frame);
        auto result = txrx_attempt(opcode, frame);
        if (result || result.error().kind() != HalError::Kind::I2c || attempt >= ATTEMPTS) return result;
        BROVAND_WARN(TARGET, "APW121215a txrx I\u00b2C error \u2014 retrying in 100 ms", blog::field("attempt", attempt),
                     blog::text("error", result.error().to_string()));
        sleep_ms(RETRY_WAIT_MS);
        (void)flush_buffer();
    }
}

HalResult<void> Apw121215a::tx_attempt(std::span<const std::uint8_t> frame) {
    if (GpioBitBangI2c* master = m_io.gpio()) {
        if (m_kovu_per_byte_mode) {
            auto written = psu_gpio_i2c::write_apw12_kovu_frame(*master, m_addr, frame);
            if (!written) return std::unexpected(transport_error("tx kovu-per-byte(bitbang): ", written.error()));
        } else {
            auto written = master->write(m_addr, frame);
            if (!written) return std::unexpected(transport_error("tx write(bitbang): ", written.error()));
        }
        sleep_ms(TX_SETTLE_MS);
        return {};
    }
    std::vector<i2c::I2cStep> steps;
    steps.emplace_back(i2c::I2cStep::Write{std::vector<std::uint8_t>(frame.begin(), frame.end())});
    steps.emplace_back(i2c::I2cStep::DelayMs{TX_SETTLE_MS});
    auto done = m_io.service()->transaction(m_addr, std::move(steps));
    if (!done) return std::unexpected(transport_error("tx transaction(service): ", done.error()));
    return {};
}

HalResult<void> Apw121215a::tx_once(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    for (int attempt = 1;; ++attempt) {
        const auto frame = build_apw12_frame(opcode, payload);
        log_write(false, payload, opcode, frame);
        auto result = tx_attempt(frame);
        if (result || result.error().kind() != HalError::Kind::I2c || attempt >= ATTEMPTS) return result;
        BROVAND_WARN(TARGET, "APW121215a tx I\u00b2C error \u2014 retrying in 100 ms", blog::field("attempt", attempt),
                     blog::text("error", result.error().to_string()));
        sleep_ms(RETRY_WAIT_MS);
        (void)flush_buffer();
    }
}

}  // namespace brovand_hal::psu

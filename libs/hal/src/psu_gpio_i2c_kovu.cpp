// APW12 frames to and from a Kovu interface device on the bit-banged bus.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/psu_gpio_i2c.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace brovand_hal::psu_gpio_i2c {

using brovand_common::hex2;
namespace {

constexpr std::string_view TARGET_BULK = "wave57_kovu_bulk";
constexpr std::string_view TARGET_CRC = "wave55c_crc_diagnostic";
constexpr std::string_view TARGET_REPLY_REG = "wave56b_kovu_reply_reg_select";
constexpr std::string_view TARGET_REPLY_READ = "wave56b_kovu_reply_read";

constexpr std::uint64_t DEFAULT_SETTLE_MS = 350;
constexpr std::uint64_t DEFAULT_GAP_MS = 8;
constexpr std::size_t BULK_READ_MIN = 48;
constexpr std::size_t BULK_READ_MAX = 80;
constexpr std::size_t ACCUMULATE_CHUNK = 16;
constexpr int ACCUMULATE_ATTEMPTS = 10;
constexpr auto ACCUMULATE_DEADLINE = std::chrono::milliseconds(50);

HalError kovu_error(std::uint8_t addr, std::string detail) {
    return HalError::i2c(BITBANG_BUS, addr, std::move(detail));
}

std::uint8_t write_address(std::uint8_t addr) { return static_cast<std::uint8_t>(addr << 1); }
std::uint8_t read_address(std::uint8_t addr) { return static_cast<std::uint8_t>((addr << 1) | 1); }

// Hexadecimal u8 as the knob takes it: an optional "+", then hex digits.
std::optional<std::uint8_t> parse_hex_u8(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    const auto value = brovand_common::parse_hex_digits(s, 0xFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

// First position of the preamble 55 AA.
std::optional<std::size_t> find_preamble(std::span<const std::uint8_t> bytes) {
    for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
        if (bytes[j] == 0x55 && bytes[j + 1] == 0xAA) return j;
    }
    return std::nullopt;
}

// Reads `count` bytes in the current transaction, ACK after all but the last.
void read_bytes(GpioBitBangI2c& master, std::size_t count, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(master.read_byte(i + 1 < count));
}

HalResult<void> write_bulk(GpioBitBangI2c& master, std::uint8_t addr, std::span<const std::uint8_t> frame) {
    master.start();
    if (!master.write_byte(write_address(addr))) {
        master.stop();
        BROVAND_INFO(TARGET_BULK, "Wave-57: bosminer-faithful BULK write — NAK on address",
                     blog::display("addr", hex2(addr)),
                     blog::display("frame_hex", text::debug_hex_bytes(frame)));
        return std::unexpected(kovu_error(addr, "Wave-57 Kovu BULK write: NAK on address"));
    }
    // A data NAK does not end the transfer: the device may still take the
    // whole frame; only the first such byte is reported.
    std::optional<std::size_t> nak_at;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (!master.write_byte(frame[i]) && !nak_at) nak_at = i;
    }
    master.stop();
    BROVAND_INFO(TARGET_BULK, "Wave-57: bosminer-faithful BULK write (single txn, no 0x11 prefix, no reply-reg select)",
                 blog::display("addr", hex2(addr)), blog::display("frame_hex", text::debug_hex_bytes(frame)),
                 blog::debug("nak_at", nak_at));
    return {};
}

// The sum of LEN, CMD and payload against the frame's last byte; a mismatch
// is only reported.
void log_checksum(std::uint8_t addr, std::span<const std::uint8_t> frame, bool bare) {
    if (frame.size() < 5) return;
    unsigned sum = 0;
    for (std::size_t i = 2; i + 1 < frame.size(); ++i) sum += frame[i];
    const auto computed = static_cast<std::uint8_t>(sum & 0xFF);
    const std::uint8_t provided = frame.back();
    if (bare) {
        BROVAND_INFO(TARGET_CRC, "Wave-55c: APW12 frame CRC sum-mod-256 check (bare transport)",
                     blog::text("transport", "bare_per_byte"), blog::display("addr", hex2(addr)),
                     blog::display("frame_bytes", text::debug_hex_bytes(frame)),
                     blog::display("computed_crc", hex2(computed)),
                     blog::display("provided_crc", hex2(provided)),
                     blog::field("match_", computed == provided));
        return;
    }
    BROVAND_INFO(TARGET_CRC, "Wave-55c: APW12 frame CRC sum-mod-256 check (prefixed transport)",
                 blog::text("transport", "prefixed_per_byte"), blog::display("addr", hex2(addr)),
                 blog::display("frame_bytes", text::debug_hex_bytes(frame)),
                 blog::display("computed_crc", hex2(computed)),
                 blog::display("provided_crc", hex2(provided)), blog::field("match_", computed == provided));
}

HalResult<void> write_per_byte(GpioBitBangI2c& master, std::uint8_t addr, std::span<const std::uint8_t> frame) {
    log_checksum(addr, frame, false);
    const std::size_t n = frame.size();
    const auto gap = std::chrono::milliseconds(kovu_inter_txn_gap_ms());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string prefix = fmt::format("Wave-39 Kovu frame byte {}/{}", i + 1, n);
        master.start();
        if (!master.write_byte(write_address(addr))) {
            master.stop();
            return std::unexpected(kovu_error(addr, prefix + ": NAK on address"));
        }
        if (!master.write_byte(KOVU_BYTE_REG)) {
            master.stop();
            return std::unexpected(kovu_error(addr, prefix + ": NAK on register pointer 0x11"));
        }
        const bool data_ack = master.write_byte(frame[i]);
        master.stop();
        if (!data_ack) {
            return std::unexpected(kovu_error(addr, fmt::format("{}: NAK on data byte 0x{:02X}", prefix, frame[i])));
        }
        if (i + 1 < n) master.clock().sleep(gap);
    }
    // Point the device at its reply register for the read that follows;
    // the acknowledges are only reported.
    const std::uint8_t reg = kovu_reply_reg();
    master.start();
    const bool addr_ack = master.write_byte(write_address(addr));
    const bool reg_ack = master.write_byte(reg);
    master.stop();
    BROVAND_DEBUG(TARGET_REPLY_REG, "Wave-56b: selected Kovu reply register 0x{:02X} before read", reg,
                  blog::display("addr", hex2(addr)), blog::display("reply_reg", hex2(reg)),
                  blog::field("addr_ack", addr_ack), blog::field("reg_ack", reg_ack));
    return {};
}

HalResult<std::size_t> read_one_byte(GpioBitBangI2c& master, std::uint8_t addr, std::span<std::uint8_t> buffer) {
    master.start();
    if (!master.write_byte(read_address(addr))) {
        master.stop();
        return std::unexpected(kovu_error(addr, "Wave-56 Kovu reply read: NAK on read address (1-byte fast path)"));
    }
    std::uint8_t value = 0;
    for (int i = 0; i < 8; ++i) value = static_cast<std::uint8_t>((value << 1) | (master.read_bit() ? 1 : 0));
    master.write_bit(true);
    buffer[0] = value;
    master.stop();
    return std::size_t{1};
}

HalResult<std::size_t> read_bulk(GpioBitBangI2c& master, std::uint8_t addr, std::span<std::uint8_t> buffer) {
    const std::size_t want = buffer.size();
    const std::uint64_t settle_ms = kovu_post_write_settle_ms();
    master.clock().sleep(std::chrono::milliseconds(settle_ms));
    const std::size_t count = std::clamp(want, BULK_READ_MIN, BULK_READ_MAX);
    master.start();
    if (!master.write_byte(read_address(addr))) {
        master.stop();
        BROVAND_INFO(TARGET_BULK, "Wave-57: bulk read — NAK on read address (non-fatal, returning 0)",
                     blog::display("addr", hex2(addr)), blog::field("want", want),
                     blog::field("settle_ms", settle_ms), blog::field("n", count));
        return std::size_t{0};
    }
    std::vector<std::uint8_t> acc;
    acc.reserve(count);
    read_bytes(master, count, acc);
    master.stop();

    const auto at = find_preamble(acc);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    std::size_t result = want;
    if (at) {
        const std::size_t copied = std::min(want, count - *at);
        std::copy_n(acc.begin() + static_cast<std::ptrdiff_t>(*at), copied, buffer.begin());
        result = copied;
    } else {
        std::copy_n(acc.begin(), std::min(want, count), buffer.begin());
    }
    BROVAND_INFO(TARGET_BULK, "Wave-57: bulk read (settle + generous read + 0x55AA preamble scan)",
                 blog::display("addr", hex2(addr)), blog::field("want", want),
                 blog::field("settle_ms", settle_ms), blog::field("n", count),
                 blog::display("acc_hex", text::debug_hex_bytes(acc)), blog::field("preamble_found", at.has_value()),
                 blog::field("preamble_at", at ? static_cast<std::int64_t>(*at) : std::int64_t{-1}),
                 blog::display("buf_hex", text::debug_hex_bytes(buffer)));
    return result;
}

HalResult<std::size_t> read_accumulating(GpioBitBangI2c& master, std::uint8_t addr, std::span<std::uint8_t> buffer) {
    const std::size_t want = buffer.size();
    const auto deadline = master.clock().now() + ACCUMULATE_DEADLINE;
    const std::size_t chunk = std::min(want, ACCUMULATE_CHUNK);
    const auto gap = std::chrono::milliseconds(kovu_inter_txn_gap_ms());
    std::vector<std::uint8_t> acc;
    for (int k = 1; k <= ACCUMULATE_ATTEMPTS; ++k) {
        master.start();
        if (!master.write_byte(read_address(addr))) {
            master.stop();
            return std::unexpected(kovu_error(
                addr, fmt::format("Wave-56b Kovu reply read: NAK on read address (loop-accumulate iter {})", k)));
        }
        read_bytes(master, chunk, acc);
        master.stop();
        // Only the first preamble counts: a complete frame behind an
        // incomplete one is not looked for.
        if (const auto at = find_preamble(acc); at && acc.size() - *at >= want) {
            std::copy_n(acc.begin() + static_cast<std::ptrdiff_t>(*at), want, buffer.begin());
            BROVAND_DEBUG(TARGET_REPLY_READ, "Wave-56b: Kovu reply frame aligned to 0x55AA preamble",
                          blog::display("addr", hex2(addr)), blog::field("want", want),
                          blog::field("preamble_at", *at), blog::field("iters", k),
                          blog::display("acc_hex", text::debug_hex_bytes(acc)));
            return want;
        }
        if (master.clock().now() >= deadline) break;
        master.clock().sleep(gap);
    }
    // No complete frame: hand back what was seen, aligned, and let the
    // frame parser judge it.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    const auto at = find_preamble(acc);
    std::size_t copied = 0;
    if (at) {
        copied = std::min(want, acc.size() - *at);
        std::copy_n(acc.begin() + static_cast<std::ptrdiff_t>(*at), copied, buffer.begin());
    }
    BROVAND_WARN(TARGET_REPLY_READ,
                 "Wave-56b: Kovu reply read deadline exhausted without a full frame (non-fatal — parser handles "
                 "short/bad reply). Check acc_hex for 0x55AA preamble.",
                 blog::display("addr", hex2(addr)), blog::field("want", want), blog::field("copied", copied),
                 blog::field("preamble_found", at.has_value()), blog::display("acc_hex", text::debug_hex_bytes(acc)));
    return want;
}

}  // namespace

bool kovu_bulk_enabled() {
    const auto raw = brovand_common::env::var("BROVA_AM2_KOVU_BOSMINER_BULK");
    if (!raw) return false;
    if (*raw == "1") return true;
    return brovand_common::ascii_case::equals_ignoring_case(*raw, "true");
}

std::uint64_t kovu_inter_txn_gap_ms() {
    const auto raw = brovand_common::env::var("BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS");
    if (!raw) return DEFAULT_GAP_MS;
    const auto parsed = text::parse_int<std::uint64_t>(*raw);
    if (!parsed) return DEFAULT_GAP_MS;
    return std::clamp<std::uint64_t>(*parsed, 1, 500);
}

std::uint64_t kovu_post_write_settle_ms() {
    const auto raw = brovand_common::env::var("BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS");
    if (!raw) return DEFAULT_SETTLE_MS;
    const auto parsed = text::parse_int<std::uint64_t>(text::trim(*raw));
    return parsed ? *parsed : DEFAULT_SETTLE_MS;
}

std::uint8_t kovu_reply_reg() {
    const auto raw = brovand_common::env::var("BROVA_AM2_KOVU_REPLY_REG");
    if (!raw) return 0x00;
    std::string_view s = text::trim(*raw);
    while (s.starts_with("0x")) s.remove_prefix(2);
    while (s.starts_with("0X")) s.remove_prefix(2);
    return parse_hex_u8(s).value_or(0x00);
}

HalResult<void> write_apw12_kovu_frame(GpioBitBangI2c& master, std::uint8_t addr, std::span<const std::uint8_t> frame) {
    if (kovu_bulk_enabled()) return write_bulk(master, addr, frame);
    return write_per_byte(master, addr, frame);
}

HalResult<void> write_apw12_kovu_frame_bare(GpioBitBangI2c& master, std::uint8_t addr,
                                            std::span<const std::uint8_t> frame) {
    log_checksum(addr, frame, true);
    const std::size_t n = frame.size();
    const auto gap = std::chrono::milliseconds(kovu_inter_txn_gap_ms());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string prefix = fmt::format("Wave-55b Kovu bare-frame byte {}/{}", i + 1, n);
        master.start();
        if (!master.write_byte(write_address(addr))) {
            master.stop();
            return std::unexpected(kovu_error(addr, prefix + ": NAK on address"));
        }
        const bool data_ack = master.write_byte(frame[i]);
        master.stop();
        if (!data_ack) {
            return std::unexpected(kovu_error(addr, fmt::format("{}: NAK on data byte 0x{:02X}", prefix, frame[i])));
        }
        if (i + 1 < n) master.clock().sleep(gap);
    }
    return {};
}

HalResult<std::size_t> read_kovu_reply(GpioBitBangI2c& master, std::uint8_t addr, std::span<std::uint8_t> buffer) {
    if (buffer.size() == 1) return read_one_byte(master, addr, buffer);
    if (kovu_bulk_enabled()) return read_bulk(master, addr, buffer);
    return read_accumulating(master, addr, buffer);
}

}  // namespace brovand_hal::psu_gpio_i2c

#pragma once
// Reply reader for BM1362 chains on plain UARTs: drains each chain's bytes,
// cuts them into the chips' 11-byte reply frames (AA 55 ...), tells nonce
// replies from register replies and keeps per-chain counters. It never
// writes to the chains and checks no CRC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brovand_asic::bm1362 {

// One chain's byte source: up to buffer.size() bytes within `timeout_ms`,
// the count stored; 0 when nothing arrived in time. It never fails (a
// transport's read error counts as nothing arrived).
class ByteTransport {
public:
    virtual ~ByteTransport() = default;
    [[nodiscard]] virtual std::size_t read_timeout(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) = 0;
};

inline constexpr std::size_t REPLY_FRAME_LEN = 11;
// Bytes a chain may leave behind after a pass; past it only the last 10 stay.
inline constexpr std::size_t MAX_CARRY_BYTES = 88;
inline constexpr std::size_t CARRY_KEEP_BYTES = 10;
inline constexpr std::size_t READ_CHUNK = 256;
inline constexpr std::uint64_t READ_TIMEOUT_MS = 5;
// Reads per chain and pass: far above a chain's reply traffic, so a stuck
// data-ready line or a babbling chain cannot hold the pass (the rest is read
// on the next one).
inline constexpr std::size_t MAX_READS_PER_PASS = 64;

struct UartResponse {
    std::uint32_t chain = 0;
    std::uint32_t nonce = 0;  // bytes 2..5, little-endian
    std::uint16_t vbits = 0;  // bytes 8..9, byte 8 most significant
    std::array<std::uint8_t, REPLY_FRAME_LEN> raw{};
    std::uint8_t job_id = 0;  // (byte 7 >> 1) & 0x78
    std::uint8_t job_byte = 0;
    std::uint8_t small_core = 0;  // byte 7 & 0x0F
    std::uint8_t reply_byte6 = 0;
    std::uint8_t flags = 0;  // byte 10; bit 7 set: nonce reply

    [[nodiscard]] bool is_nonce() const { return (flags & 0x80) != 0; }
    friend bool operator==(const UartResponse&, const UartResponse&) = default;
};

// Decodes one 11-byte frame (preamble not checked).
[[nodiscard]] UartResponse decode_response(std::uint32_t chain, std::span<const std::uint8_t, REPLY_FRAME_LEN> frame);

class Bm1362UartTransport {
public:
    explicit Bm1362UartTransport(std::vector<std::unique_ptr<ByteTransport>> transports);

    // One pass over every chain in order: drain, cut frames, update counters.
    // Returns the frames found, in order.
    [[nodiscard]] std::vector<UartResponse> poll_responses();

    [[nodiscard]] std::size_t chain_count() const { return m_transports.size(); }
    [[nodiscard]] std::span<const std::uint64_t> bytes_read() const { return m_bytes_read; }
    [[nodiscard]] std::span<const std::uint64_t> frames() const { return m_frames; }
    [[nodiscard]] std::span<const std::uint64_t> nonce_frames() const { return m_nonce_frames; }
    [[nodiscard]] std::span<const std::uint64_t> register_frames() const { return m_register_frames; }
    [[nodiscard]] std::span<const std::uint64_t> skipped_bytes() const { return m_skipped_bytes; }
    [[nodiscard]] std::span<const std::uint64_t> dropped_bytes() const { return m_dropped_bytes; }
    // Bytes carried to the next pass for `chain`.
    [[nodiscard]] std::span<const std::uint8_t> pending(std::size_t chain) const { return m_pending[chain]; }
    [[nodiscard]] std::size_t pending_capacity(std::size_t chain) const { return m_pending[chain].capacity(); }

private:
    void parse_chain(std::uint32_t chain, std::vector<UartResponse>& out);

    std::vector<std::unique_ptr<ByteTransport>> m_transports;
    std::array<std::uint8_t, READ_CHUNK> m_rx{};
    std::vector<std::vector<std::uint8_t>> m_pending;
    std::vector<std::uint64_t> m_bytes_read;
    std::vector<std::uint64_t> m_frames;
    std::vector<std::uint64_t> m_nonce_frames;
    std::vector<std::uint64_t> m_register_frames;
    std::vector<std::uint64_t> m_skipped_bytes;
    std::vector<std::uint64_t> m_dropped_bytes;
};

}  // namespace brovand_asic::bm1362

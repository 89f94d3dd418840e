#pragma once
// Stratum V2 frames and the primitive field encodings their payloads are
// built from.
//
// A frame is a 6-byte header (extension_type u16, msg_type u8, msg_length
// u24, all little-endian) and the payload. Encryption is the Noise layer's
// business; this file only deals in plaintext bytes.
//
// Encoders append to a growing buffer. The refusing ones return an error text
// and write nothing when a value is too long; the cutting ones (operator text
// and the share extranonce) truncate and never fail. The Reader checks every
// read against the payload's bounds and reports a short buffer with the
// counts involved.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::v2::framing {

using Bytes = std::vector<std::uint8_t>;
using U256 = std::array<std::uint8_t, 32>;

// The largest value of the 3-byte length field (2^24 - 1).
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = 16'777'215;
inline constexpr std::size_t HEADER_SIZE = 6;

struct Sv2FrameError {
    enum class Kind : std::uint8_t { BufferTooSmall, PayloadTooLarge, Incomplete, InvalidMessageType };
    Kind kind = Kind::BufferTooSmall;
    // PayloadTooLarge: the offending length. Incomplete: `have` and `need`.
    std::uint32_t length = 0;
    std::size_t have = 0;
    std::size_t need = 0;
    // InvalidMessageType: the offending code.
    std::uint8_t msg_type = 0;

    [[nodiscard]] static Sv2FrameError buffer_too_small() { return {}; }
    [[nodiscard]] static Sv2FrameError payload_too_large(std::uint32_t len) {
        return {Kind::PayloadTooLarge, len, 0, 0, 0};
    }
    [[nodiscard]] static Sv2FrameError incomplete(std::size_t have, std::size_t need) {
        return {Kind::Incomplete, 0, have, need, 0};
    }
    [[nodiscard]] static Sv2FrameError invalid_message_type(std::uint8_t t) {
        return {Kind::InvalidMessageType, 0, 0, 0, t};
    }

    // "BufferTooSmall", "PayloadTooLarge(70000)", "Incomplete { have: 3, need: 6 }",
    // "InvalidMessageType(255)".
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const Sv2FrameError&, const Sv2FrameError&) = default;
};

struct Sv2FrameHeader {
    std::uint32_t payload_len = 0;  // a u24 value
    std::uint16_t extension_type = 0;
    std::uint8_t msg_type = 0;
    friend bool operator==(const Sv2FrameHeader&, const Sv2FrameHeader&) = default;
};

// Reads the 6 header bytes at the start of `bytes`; BufferTooSmall when fewer
// than 6 are there.
[[nodiscard]] std::expected<Sv2FrameHeader, Sv2FrameError> parse_header(std::span<const std::uint8_t> bytes);

class Sv2Frame {
public:
    // A frame of type `msg_type` owning `payload`, extension_type 0;
    // PayloadTooLarge above MAX_PAYLOAD_SIZE.
    [[nodiscard]] static std::expected<Sv2Frame, Sv2FrameError> create(std::uint8_t msg_type, Bytes payload);

    // A whole frame (header and exactly the announced payload) from `bytes`:
    // BufferTooSmall below 6 bytes, Incomplete while the payload is short.
    // Bytes past the announced payload are not part of the frame.
    [[nodiscard]] static std::expected<Sv2Frame, Sv2FrameError> from_bytes(std::span<const std::uint8_t> bytes);

    // Header then payload: 6 + payload length bytes. PayloadTooLarge when the
    // header's length exceeds MAX_PAYLOAD_SIZE.
    [[nodiscard]] std::expected<Bytes, Sv2FrameError> to_bytes() const;

    [[nodiscard]] const Sv2FrameHeader& header() const { return m_header; }
    [[nodiscard]] const Bytes& payload() const { return m_payload; }
    [[nodiscard]] Bytes take_payload() && { return std::move(m_payload); }

private:
    Sv2Frame(Sv2FrameHeader header, Bytes payload) : m_header(header), m_payload(std::move(payload)) {}
    Sv2FrameHeader m_header;
    Bytes m_payload;
};

// create + to_bytes for our own message builders, whose payloads stay far
// below the limit: a refusal is a fault of ours and panics.
[[nodiscard]] Bytes frame_bytes(std::uint8_t msg_type, Bytes payload);

// ---- encoders -------------------------------------------------------------

void write_u8(Bytes& out, std::uint8_t v);
void write_u16(Bytes& out, std::uint16_t v);
// The low 24 bits of `v`.
void write_u24(Bytes& out, std::uint32_t v);
void write_u32(Bytes& out, std::uint32_t v);
void write_u64(Bytes& out, std::uint64_t v);
void write_f32(Bytes& out, float v);
void write_bool(Bytes& out, bool v);
// 32 raw bytes, no reordering.
void write_u256(Bytes& out, const U256& v);

// Refusing writers: "B0_255 value too long", "STR0_255 value too long",
// "B0_64K value too long", "SEQ0_255[U256] too long".
[[nodiscard]] std::expected<void, std::string> write_b0_255(Bytes& out, std::span<const std::uint8_t> v);
[[nodiscard]] std::expected<void, std::string> write_str0_255(Bytes& out, std::string_view v);
[[nodiscard]] std::expected<void, std::string> write_b0_64k(Bytes& out, std::span<const std::uint8_t> v);
[[nodiscard]] std::expected<void, std::string> write_seq0_255_u256(Bytes& out, std::span<const U256> v);

// Cutting writers: STR0_255 keeps its first 255 bytes, B0_32 its first 32.
void write_str0_255_cut(Bytes& out, std::string_view v);
void write_b0_32_cut(Bytes& out, std::span<const std::uint8_t> v);

// ---- reader ---------------------------------------------------------------

// A cursor over a received payload. A failed fixed-width read leaves the
// offset where it was; a variable-length read whose body does not fit has
// already consumed its prefix. Callers abandon the payload after a failure.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : m_data(data) {}

    template <class T>
    using Result = std::expected<T, std::string>;

    [[nodiscard]] Result<std::uint8_t> read_u8();
    [[nodiscard]] Result<std::uint16_t> read_u16();
    [[nodiscard]] Result<std::uint32_t> read_u32();
    [[nodiscard]] Result<std::uint64_t> read_u64();
    [[nodiscard]] Result<U256> read_u256();
    // Only 0 and 1: "invalid SV2 bool value {}".
    [[nodiscard]] Result<bool> read_bool();
    [[nodiscard]] Result<Bytes> read_b0_255();
    [[nodiscard]] Result<Bytes> read_b0_64k();
    [[nodiscard]] Result<std::vector<U256>> read_seq0_255_u256();
    // Bitcoin's variable-length integer.
    [[nodiscard]] Result<std::uint64_t> read_compact_size();

    [[nodiscard]] std::size_t offset() const { return m_offset; }
    [[nodiscard]] std::size_t remaining() const { return m_offset >= m_data.size() ? 0 : m_data.size() - m_offset; }

private:
    // Checks that `n` bytes can be read at the offset; the bytes when they can.
    [[nodiscard]] Result<std::span<const std::uint8_t>> take(std::size_t n);

    std::span<const std::uint8_t> m_data;
    std::size_t m_offset = 0;
};

}  // namespace brovand_stratum::v2::framing

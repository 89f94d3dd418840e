/*
 * Turns Stratum V2 frames and their field values into bytes and back, with integers in
 * little-endian order. A frame is a header of extension type (2 bytes), message type (1 byte) and
 * payload length (3 bytes), followed by the payload. The write functions append to a buffer the
 * caller owns, while Reader walks a borrowed span with a single offset that moves forward as
 * fields are read. Fields carry no tags, so both sides must handle them in the same order.
 */
#include <brovand_stratum/v2/framing.hpp>

#include <brovand_common/panic.hpp>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

namespace brovand_stratum::v2::framing {

std::string Sv2FrameError::debug() const {
    switch (kind) {
        case Kind::BufferTooSmall:
            return "BufferTooSmall";
        case Kind::PayloadTooLarge:
            return fmt::format("PayloadTooLarge({})", length);
        case Kind::Incomplete:
            return fmt::format("Incomplete {{ have: {}, need: {} }}", have, need);
        case Kind::InvalidMessageType:
            return fmt::format("InvalidMessageType({})", msg_type);
    }
    // Reached only when kind holds a value outside the enumerators, so that each path returns a
    // string.
    return "BufferTooSmall";
}

namespace {

// Builds the value byte by byte, so neither host byte order nor alignment of p matters. With n
// below sizeof(T) the upper bits stay zero: bytes 01 02 00 with n = 3 give 0x201, or 513. The
// caller must guarantee n readable bytes and n no larger than sizeof(T).
template <class T>
T load_le(const std::uint8_t* p, std::size_t n = sizeof(T)) {
    T v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

// Appends the low n bytes of v and drops the rest without an error: 0x01020304 with n = 3 appends
// 04 03 02.
template <class T>
void store_le(Bytes& out, T v, std::size_t n = sizeof(T)) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Looks only at the header bytes and ignores what follows them. Whether the payload has arrived is
// checked by from_bytes.
std::expected<Sv2FrameHeader, Sv2FrameError> parse_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < HEADER_SIZE) return std::unexpected(Sv2FrameError::buffer_too_small());
    Sv2FrameHeader h;
    h.extension_type = load_le<std::uint16_t>(bytes.data());
    h.msg_type = bytes[2];
    // Three bytes at offset 3, so the length is at most 16,777,215.
    h.payload_len = load_le<std::uint32_t>(bytes.data() + 3, 3);
    return h;
}

// Derives the header from the payload itself, so length field and payload agree from the start.
std::expected<Sv2Frame, Sv2FrameError> Sv2Frame::create(std::uint8_t msg_type, Bytes payload) {
    if (payload.size() > MAX_PAYLOAD_SIZE) {
        // The error carries a 32-bit length, so a larger size is clamped. A plain cast would
        // report a payload of 2^32 + 5 bytes as 5.
        const auto len = payload.size() > std::numeric_limits<std::uint32_t>::max()
                             ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(payload.size());
        return std::unexpected(Sv2FrameError::payload_too_large(len));
    }
    // The size must be read before the payload is moved on the next line.
    Sv2FrameHeader h{static_cast<std::uint32_t>(payload.size()), 0, msg_type};
    return Sv2Frame(h, std::move(payload));
}

// The input may run past the frame: bytes after `need` are ignored, and the caller has to step
// over the frame itself. When too few bytes are present, the error gives both the size held and
// the total size needed.
std::expected<Sv2Frame, Sv2FrameError> Sv2Frame::from_bytes(std::span<const std::uint8_t> bytes) {
    auto header = parse_header(bytes);
    if (!header) return std::unexpected(header.error());
    const std::size_t need = HEADER_SIZE + header->payload_len;
    if (bytes.size() < need) return std::unexpected(Sv2FrameError::incomplete(bytes.size(), need));
    return Sv2Frame(*header, Bytes(bytes.begin() + HEADER_SIZE, bytes.begin() + static_cast<std::ptrdiff_t>(need)));
}

// Writes the length stored in the header, not the size of m_payload, so a header from elsewhere
// must match its payload. The limit is checked first because write_u24 would drop any higher bits.
std::expected<Bytes, Sv2FrameError> Sv2Frame::to_bytes() const {
    if (m_header.payload_len > MAX_PAYLOAD_SIZE) {
        return std::unexpected(Sv2FrameError::payload_too_large(m_header.payload_len));
    }
    Bytes out;
    out.reserve(HEADER_SIZE + m_payload.size());
    write_u16(out, m_header.extension_type);
    write_u8(out, m_header.msg_type);
    write_u24(out, m_header.payload_len);
    out.insert(out.end(), m_payload.begin(), m_payload.end());
    return out;
}

// For payloads known to fit: an oversized one trips an assertion here instead of coming back as an
// error.
Bytes frame_bytes(std::uint8_t msg_type, Bytes payload) {
    auto frame = Sv2Frame::create(msg_type, std::move(payload));
    BROVAND_ASSERT(frame.has_value() && "Sv2Frame::new called with payload > MAX_PAYLOAD_SIZE");
    auto bytes = frame->to_bytes();
    BROVAND_ASSERT(bytes.has_value() && "Sv2Frame::to_bytes called with header.payload_len > MAX_PAYLOAD_SIZE");
    return std::move(*bytes);
}

// ---- encoders -------------------------------------------------------------

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void write_u16(Bytes& out, std::uint16_t v) { store_le(out, v); }
void write_u24(Bytes& out, std::uint32_t v) { store_le(out, v, 3); }
void write_u32(Bytes& out, std::uint32_t v) { store_le(out, v); }
void write_u64(Bytes& out, std::uint64_t v) { store_le(out, v); }
// Sends the bit pattern of the float as a u32: 1.0 becomes 00 00 80 3F.
void write_f32(Bytes& out, float v) { store_le(out, std::bit_cast<std::uint32_t>(v)); }
void write_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
// Bytes go out in array order with no reversal, and read_u256 takes them back the same way.
void write_u256(Bytes& out, const U256& v) { out.insert(out.end(), v.begin(), v.end()); }

// The size is checked before anything is appended, so a failed call leaves `out` unchanged.
std::expected<void, std::string> write_b0_255(Bytes& out, std::span<const std::uint8_t> v) {
    if (v.size() > 255) return std::unexpected(std::string("B0_255 value too long"));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return {};
}

// The limit counts bytes, not characters.
std::expected<void, std::string> write_str0_255(Bytes& out, std::string_view v) {
    if (v.size() > 255) return std::unexpected(std::string("STR0_255 value too long"));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return {};
}

// The prefix is two bytes, low byte first: 300 bytes of data are preceded by 2C 01.
std::expected<void, std::string> write_b0_64k(Bytes& out, std::span<const std::uint8_t> v) {
    if (v.size() > 65'535) return std::unexpected(std::string("B0_64K value too long"));
    write_u16(out, static_cast<std::uint16_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return {};
}

// The prefix counts items, not bytes: two hashes give 02 and then 64 bytes.
std::expected<void, std::string> write_seq0_255_u256(Bytes& out, std::span<const U256> v) {
    if (v.size() > 255) return std::unexpected(std::string("SEQ0_255[U256] too long"));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    for (const auto& item : v) write_u256(out, item);
    return {};
}

// Cannot fail: a longer value loses its tail, and the prefix holds the length after the cut.
void write_str0_255_cut(Bytes& out, std::string_view v) {
    const auto n = v.size() > 255 ? std::size_t{255} : v.size();
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Same cut at 32 bytes: 40 bytes in gives prefix 32 and the first 32 bytes.
void write_b0_32_cut(Bytes& out, std::span<const std::uint8_t> v) {
    const auto n = v.size() > 32 ? std::size_t{32} : v.size();
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- reader ---------------------------------------------------------------

Reader::Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
    // Offsets are capped at the u32 maximum. Testing n first keeps max_offset - n from wrapping
    // below zero.
    constexpr std::size_t max_offset = std::numeric_limits<std::uint32_t>::max();
    if (n > max_offset || m_offset > max_offset - n) {
        return std::unexpected(std::string("SV2 buffer offset overflow"));
    }
    if (remaining() < n) {
        return std::unexpected(fmt::format("SV2 buffer too short: need {} bytes at {}, have {}", n, m_offset, remaining()));
    }
    // The result is a view into the reader's data, not a copy. The offset moves only on success,
    // so a failed take leaves it in place.
    auto out = m_data.subspan(m_offset, n);
    m_offset += n;
    return out;
}

Reader::Result<std::uint8_t> Reader::read_u8() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}

Reader::Result<std::uint16_t> Reader::read_u16() {
    auto b = take(2);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint16_t>(b->data());
}

Reader::Result<std::uint32_t> Reader::read_u32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint32_t>(b->data());
}

Reader::Result<std::uint64_t> Reader::read_u64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return load_le<std::uint64_t>(b->data());
}

Reader::Result<U256> Reader::read_u256() {
    auto b = take(32);
    if (!b) return std::unexpected(b.error());
    U256 out{};
    std::memcpy(out.data(), b->data(), 32);
    return out;
}

// Peeks at the byte and steps past it only if it is 0 or 1, so a bad value leaves the offset on
// that byte.
Reader::Result<bool> Reader::read_bool() {
    if (remaining() < 1) {
        // Called only for its failure, which gives the same error text as other short reads.
        auto b = take(1);
        return std::unexpected(b.error());
    }
    const std::uint8_t v = m_data[m_offset];
    if (v > 1) return std::unexpected(fmt::format("invalid SV2 bool value {}", v));
    ++m_offset;
    return v == 1;
}

// If the data is cut short, the length byte has already been consumed and the offset is not put
// back.
Reader::Result<Bytes> Reader::read_b0_255() {
    auto n = read_u8();
    if (!n) return std::unexpected(n.error());
    auto b = take(*n);
    if (!b) return std::unexpected(b.error());
    return Bytes(b->begin(), b->end());
}

Reader::Result<Bytes> Reader::read_b0_64k() {
    auto n = read_u16();
    if (!n) return std::unexpected(n.error());
    auto b = take(*n);
    if (!b) return std::unexpected(b.error());
    return Bytes(b->begin(), b->end());
}

Reader::Result<std::vector<U256>> Reader::read_seq0_255_u256() {
    auto n = read_u8();
    if (!n) return std::unexpected(n.error());
    // Takes all items at once, so a count of 3 needs 96 bytes up front and a short sequence fails
    // before the vector is allocated.
    auto b = take(std::size_t{32} * *n);
    if (!b) return std::unexpected(b.error());
    std::vector<U256> out(*n);
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), b->data() + 32 * i, 32);
    return out;
}

// Values up to 252 are the first byte itself; 253, 254 and 255 announce 2, 4 or 8 bytes. FD 2C 01
// reads as 300 and moves the offset by 3. A truncated number leaves the offset unchanged.
Reader::Result<std::uint64_t> Reader::read_compact_size() {
    if (remaining() < 1) {
        auto b = take(1);
        return std::unexpected(b.error());
    }
    const std::uint8_t first = m_data[m_offset];
    if (first <= 252) {
        ++m_offset;
        return first;
    }
    const std::size_t width = first == 253 ? 2 : first == 254 ? 4 : 8;
    if (remaining() < 1 + width) {
        return std::unexpected(std::string(first == 253   ? "truncated CompactSize u16"
                                           : first == 254 ? "truncated CompactSize u32"
                                                          : "truncated CompactSize u64"));
    }
    // Computed from the old offset, so it must stay ahead of the step below.
    const std::uint8_t* p = m_data.data() + m_offset + 1;
    m_offset += 1 + width;
    return load_le<std::uint64_t>(p, width);
}

}  // namespace brovand_stratum::v2::framing

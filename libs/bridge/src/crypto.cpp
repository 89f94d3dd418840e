#include <brovand_bridge/crypto.hpp>

#include <brovand_common/sha256.hpp>

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <optional>
#include <vector>

namespace brovand_bridge::crypto {

namespace {

// The next code point of UTF-8 text and its length; a byte that starts no
// valid sequence reads as U+FFFD.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {U'\uFFFD', 1};
    }
    if (i + len > s.size()) return {U'\uFFFD', 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF) {
        return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The character between single quotes, escaped as a character literal.
std::string quoted_char(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        default:
            if (is_printable(c)) {
                append_utf8(out, c);
            } else {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            }
    }
    out += '\'';
    return out;
}

std::optional<std::uint8_t> base32_value(char32_t c) {
    if (c >= U'A' && c <= U'Z') return static_cast<std::uint8_t>(c - U'A');
    if (c >= U'a' && c <= U'z') return static_cast<std::uint8_t>(c - U'a');
    if (c >= U'2' && c <= U'7') return static_cast<std::uint8_t>(26 + (c - U'2'));
    return std::nullopt;
}

}  // namespace

UnitSecret::~UnitSecret() {
    volatile std::uint8_t* p = m_bytes.data();
    for (std::size_t i = 0; i < m_bytes.size(); ++i) p[i] = 0;
}

std::string DecodeError::message() const {
    switch (kind) {
        case Kind::InvalidCharacter:
            return "invalid base32 character: " + quoted_char(character);
        case Kind::TrailingBits:
            return fmt::format("non-canonical base32: {} trailing bit(s) were non-zero", count);
        case Kind::WrongLength:
            break;
    }
    return fmt::format("decoded secret is {} bytes, expected {}", count, UNIT_SECRET_LEN);
}

std::expected<UnitSecret, DecodeError> decode_unit_secret(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    std::size_t pending = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, len] = next_code_point(text, i);
        i += len;
        if (c == U'=') continue;
        const auto value = base32_value(c);
        if (!value) {
            return std::unexpected(DecodeError{DecodeError::Kind::InvalidCharacter, c, 0});
        }
        // Twelve bits hold every pending group (at most 7 + 5).
        acc = ((acc << 5) | *value) & 0xFFFU;
        if (pending < 3) {
            pending += 5;
        } else {
            out.push_back(static_cast<std::uint8_t>((acc >> (pending - 3)) & 0xFFU));
            pending -= 3;
        }
    }
    if (pending > 0 && (acc & ((1U << pending) - 1U)) != 0) {
        return std::unexpected(DecodeError{DecodeError::Kind::TrailingBits, 0, pending});
    }
    if (out.size() != UNIT_SECRET_LEN) {
        return std::unexpected(DecodeError{DecodeError::Kind::WrongLength, 0, out.size()});
    }
    std::array<std::uint8_t, UNIT_SECRET_LEN> bytes{};
    for (std::size_t k = 0; k < UNIT_SECRET_LEN; ++k) bytes[k] = out[k];
    volatile std::uint8_t* p = out.data();
    for (std::size_t k = 0; k < out.size(); ++k) p[k] = 0;
    return UnitSecret(bytes);
}

std::string hex_lower(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // Cannot fail with SHA-256 and in-memory buffers.
    (void)HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

std::string pair_signature(const UnitSecret& key, std::string_view device_id, std::string_view miner_mac,
                           std::uint64_t ts) {
    const std::string text = fmt::format("{}:{}:{}", device_id, miner_mac, ts);
    return hex_lower(hmac_sha256(key.expose(), text));
}

std::string heartbeat_signature(const UnitSecret& key, std::string_view ts, std::string_view body) {
    std::string text(HEARTBEAT_LABEL);
    text += ts;
    text += ':';
    text += hex_lower(brovand_common::sha256(body));
    return hex_lower(hmac_sha256(key.expose(), text));
}

}  // namespace brovand_bridge::crypto

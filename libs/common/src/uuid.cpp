#include <brovand_common/hex.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/uuid.hpp>

#include <openssl/rand.h>

namespace brovand_common {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";


// Reads 32 hex digits, skipping hyphens only at the canonical positions when
// `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) noexcept {
    Uuid::Bytes out{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (s[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_digit_value(s[pos]);
        const int lo = hex_digit_value(s[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
        pos += 2;
    }
    return Uuid(out);
}

}  // namespace

Uuid Uuid::new_v4() noexcept {
    Bytes b{};
    // Failure means the process has no usable entropy source; handing out a
    // predictable id would be worse than stopping.
    BROVAND_ASSERT(RAND_bytes(b.data(), static_cast<int>(b.size())) == 1);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0FU) | 0x40U);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3FU) | 0x80U);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    constexpr std::string_view URN = "urn:uuid:";
    if (text.size() == HYPHENATED_LEN + URN.size() && text.substr(0, URN.size()) == URN) {
        return parse_digits(text.substr(URN.size()), true);
    }
    if (text.size() == HYPHENATED_LEN + 2 && text.front() == '{' && text.back() == '}') {
        return parse_digits(text.substr(1, HYPHENATED_LEN), true);
    }
    if (text.size() == HYPHENATED_LEN) return parse_digits(text, true);
    if (text.size() == 32) return parse_digits(text, false);
    return std::nullopt;
}

void Uuid::write_hyphenated(char* out) const noexcept {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
        out[pos++] = HEX_DIGITS[m_bytes[i] >> 4U];
        out[pos++] = HEX_DIGITS[m_bytes[i] & 0x0FU];
    }
}

std::string Uuid::hyphenated() const {
    std::string s(HYPHENATED_LEN, '\0');
    write_hyphenated(s.data());
    return s;
}

std::string Uuid::simple() const {
    std::string s(32, '\0');
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        s[2 * i] = HEX_DIGITS[m_bytes[i] >> 4U];
        s[2 * i + 1] = HEX_DIGITS[m_bytes[i] & 0x0FU];
    }
    return s;
}

}  // namespace brovand_common

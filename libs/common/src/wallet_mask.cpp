#include <brovand_common/wallet_mask.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace brovand_common::wallet_mask {

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026
constexpr std::size_t KEEP_HEAD = 6;
constexpr std::size_t KEEP_TAIL = 4;
constexpr std::size_t MAX_UNMASKED = 11;

constexpr std::string_view BECH32_HRPS[] = {"bc", "tb", "bcrt", "bsv", "ltc", "tltc"};
constexpr std::string_view BECH32_ALPHABET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::size_t BECH32_MIN_LEN = 14;
constexpr std::size_t BECH32_MAX_LEN = 90;
constexpr std::size_t BECH32_MIN_DATA = 6;
constexpr std::size_t BASE58_MIN_LEN = 25;
constexpr std::size_t BASE58_MAX_LEN = 35;

// Character classes, one bit each, looked up once per byte.
enum : std::uint8_t {
    ALNUM = 1U << 0U,
    HEX = 1U << 1U,
    BASE58 = 1U << 2U,
    BECH32 = 1U << 3U,
    BASE58_FIRST = 1U << 4U,
    // Could begin or take part in a token; a text with none of these is
    // returned before any scanning.
    TOKEN_HINT = 1U << 5U,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] |= ALNUM | HEX | TOKEN_HINT;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] |= ALNUM;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] |= ALNUM;
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] |= HEX | TOKEN_HINT;
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] |= HEX | TOKEN_HINT;
    for (char c : std::string_view("LTlmnt")) t[static_cast<unsigned char>(c)] |= TOKEN_HINT;
    for (char c : BASE58_ALPHABET) t[static_cast<unsigned char>(c)] |= BASE58;
    for (char c : BECH32_ALPHABET) t[static_cast<unsigned char>(c)] |= BECH32;
    for (char c : std::string_view("123mn")) t[static_cast<unsigned char>(c)] |= BASE58_FIRST;
    return t;
}

constexpr std::array<std::uint8_t, 256> CLASSES = make_classes();

inline std::uint8_t cls(char c) noexcept { return CLASSES[static_cast<unsigned char>(c)]; }

bool all_of_class(std::string_view s, std::uint8_t bit) noexcept {
    for (char c : s) {
        if ((cls(c) & bit) == 0) return false;
    }
    return true;
}

// Every token ends where its characters leave its alphabet, and that end must
// not be alphanumeric; since each alphabet is alphanumeric, a token is always
// one whole alphanumeric word. So each word is tested whole.
bool is_bech32(std::string_view word) noexcept {
    std::size_t hrp_len = 0;
    for (auto hrp : BECH32_HRPS) {
        if (hrp.size() > hrp_len && word.size() > hrp.size() && word.substr(0, hrp.size()) == hrp &&
            word[hrp.size()] == '1') {
            hrp_len = hrp.size();
        }
    }
    if (hrp_len == 0) return false;
    const std::string_view data = word.substr(hrp_len + 1);
    return word.size() >= BECH32_MIN_LEN && word.size() <= BECH32_MAX_LEN && data.size() >= BECH32_MIN_DATA &&
           all_of_class(data, BECH32);
}

bool is_base58(std::string_view word) noexcept {
    return (cls(word.front()) & BASE58_FIRST) != 0 && word.size() >= BASE58_MIN_LEN &&
           word.size() <= BASE58_MAX_LEN && all_of_class(word, BASE58);
}

bool is_hex(std::string_view word) noexcept {
    return (word.size() == 32 || word.size() == 40 || word.size() == 64) && all_of_class(word, HEX);
}

bool is_token(std::string_view word) noexcept {
    // No token is shorter or longer than these bounds.
    if (word.size() < BECH32_MIN_LEN || word.size() > BECH32_MAX_LEN) return false;
    return is_bech32(word) || is_base58(word) || is_hex(word);
}

// Tokens are ASCII and longer than MAX_UNMASKED, so they are cut by bytes.
void append_masked_ascii(std::string& out, std::string_view token) {
    out.append(token.substr(0, KEEP_HEAD));
    out.append(ELLIPSIS);
    out.append(token.substr(token.size() - KEEP_TAIL));
}

bool is_utf8_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string mask_middle(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0x80U) != 0) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        if (text.size() <= MAX_UNMASKED) return std::string(text);
        std::string out;
        out.reserve(KEEP_HEAD + ELLIPSIS.size() + KEEP_TAIL);
        append_masked_ascii(out, text);
        return out;
    }

    // Character boundaries: the byte offset where each character starts.
    std::size_t chars = 0;
    for (char c : text) {
        if (!is_utf8_continuation(c)) ++chars;
    }
    if (chars <= MAX_UNMASKED) return std::string(text);

    std::size_t head_end = 0;  // byte offset after the 6th character
    std::size_t tail_start = 0;  // byte offset of the 4th character from the end
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(text[i])) continue;
        if (seen == KEEP_HEAD) head_end = i;
        if (seen == chars - KEEP_TAIL) tail_start = i;
        ++seen;
    }
    std::string out;
    out.reserve(head_end + ELLIPSIS.size() + (text.size() - tail_start));
    out.append(text.substr(0, head_end));
    out.append(ELLIPSIS);
    out.append(text.substr(tail_start));
    return out;
}

MaskedText mask_pool_username(std::string_view text) {
    bool hint = false;
    for (char c : text) {
        if ((cls(c) & TOKEN_HINT) != 0) {
            hint = true;
            break;
        }
    }
    if (!hint) return MaskedText::borrowed(text);

    std::string out;
    bool found = false;
    std::size_t copy_mark = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Skip separators, then take one whole alphanumeric word.
        while (i < n && (cls(text[i]) & ALNUM) == 0) ++i;
        const std::size_t start = i;
        while (i < n && (cls(text[i]) & ALNUM) != 0) ++i;
        if (i == start) break;
        const std::string_view word = text.substr(start, i - start);
        if (!is_token(word)) continue;
        if (!found) {
            out.reserve(n);
            found = true;
        }
        out.append(text.substr(copy_mark, start - copy_mark));
        append_masked_ascii(out, word);
        copy_mark = i;
    }
    if (!found) return MaskedText::borrowed(text);
    out.append(text.substr(copy_mark));
    return MaskedText::owned(std::move(out));
}

}  // namespace brovand_common::wallet_mask

#include <brovand_common/lossy_utf8.hpp>

namespace brovand_common::text {

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence b starts and the allowed range of its second
        // byte (which rules out overlong forms, surrogates and > U+10FFFF).
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        std::size_t j = 1;
        if (len != 0) {
            while (j < len && i + j < n) {
                const std::uint8_t c = bytes[i + j];
                const std::uint8_t min = j == 1 ? lo : std::uint8_t{0x80};
                const std::uint8_t max = j == 1 ? hi : std::uint8_t{0xBF};
                if (c < min || c > max) break;
                ++j;
            }
        }
        if (len != 0 && j == len) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += j;
    }
    return out;
}

}  // namespace brovand_common::text

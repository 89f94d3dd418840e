#include <brovand_stratum/v1/difficulty.hpp>

#include <cmath>
#include <limits>

namespace brovand_stratum::v1::difficulty {

namespace {

constexpr double TWO_POW_224 = 0x1p224;
constexpr double TWO_POW_64 = 0x1p64;
constexpr double TWO_POW_45 = 0x1p45;

Target filled(std::uint8_t byte) {
    Target t;
    t.fill(byte);
    return t;
}

Target difficulty_one() {
    Target t = filled(0xff);
    for (std::size_t i = 0; i < 4; ++i) t[i] = 0;
    return t;
}

// floor(t) for 2^45 <= t < 2^256 as a big-endian number.
Target floor_to_target(double t) {
    int exponent = 0;
    const double fraction = std::frexp(t, &exponent);  // t = fraction * 2^exponent, fraction in [0.5, 1)
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int shift = exponent - 53;  // t = mantissa * 2^shift
    if (shift < 0) {
        mantissa >>= -shift;
        shift = 0;
    }
    Target out{};
    // Place the (up to 53-bit) mantissa at bit position `shift`.
    for (int bit = 0; bit < 64; ++bit) {
        if (((mantissa >> bit) & 1U) == 0) continue;
        const int position = bit + shift;
        if (position >= 256) continue;
        out[31 - static_cast<std::size_t>(position / 8)] |= static_cast<std::uint8_t>(1U << (position % 8));
    }
    return out;
}

}  // namespace

Target all_ones_divided(unsigned bits, std::uint64_t divisor) {
    // Long division one bit at a time from the most significant: the
    // remainder stays below the divisor, so 64 bits and a carry hold it.
    bits = bits > 256 ? 256 : bits;
    Target quotient{};
    std::uint64_t remainder = 0;
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint64_t bit = 256 - i <= bits ? 1 : 0;
        const bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | bit;
        if (carry || remainder >= divisor) {
            remainder -= divisor;
            quotient[i / 8] = static_cast<std::uint8_t>(quotient[i / 8] | (1U << (7 - i % 8)));
        }
    }
    return quotient;
}

double target_to_difficulty(const Target& value) {
    std::size_t a = 0;
    while (a < 32 && value[a] == 0) ++a;
    if (a == 32) return std::numeric_limits<double>::infinity();
    std::uint64_t mantissa = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        mantissa <<= 8;
        if (a + i < 32) mantissa |= value[a + i];
    }
    const double x = std::ldexp(static_cast<double>(mantissa), 192 - 8 * static_cast<int>(a));
    if (x == 0.0) return std::numeric_limits<double>::infinity();
    return TWO_POW_224 / x;
}

Target difficulty_to_target(double d) {
    if (std::isnan(d) || std::isinf(d)) return Target{};
    if (d <= 0.0) return filled(0xff);
    if (d <= 1.0) return difficulty_one();
    if (d == std::floor(d) && d <= TWO_POW_64) {
        const std::uint64_t c = d >= TWO_POW_64 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(d);
        return all_ones_divided(224, c);
    }
    const double t = TWO_POW_224 / d;
    if (t == 0.0 || std::isinf(t) || t < TWO_POW_45) return Target{};
    return floor_to_target(t);
}

}  // namespace brovand_stratum::v1::difficulty

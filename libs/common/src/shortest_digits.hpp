#pragma once
// The shortest round-trip digits of a finite float, read out of to_chars'
// scientific text. Both the display and the JSON forms lay these digits out
// in their own way.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace brovand_common::float_text {

// value = d1.d2...dn x 10^exp10.
struct Digits {
    char buf[32];
    int count = 0;
    int exp10 = 0;
    bool negative = false;
};

// Reads to_chars' scientific text ("-d.ddde-07").
inline Digits parse_scientific(const char* p, const char* end) {
    Digits d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    while (p != end && *p != 'e') {
        if (*p != '.') d.buf[d.count++] = *p;
        ++p;
    }
    // p at 'e', then sign, then at least two exponent digits.
    ++p;
    const bool neg_exp = *p == '-';
    ++p;
    int e = 0;
    for (; p != end; ++p) e = e * 10 + (*p - '0');
    d.exp10 = neg_exp ? -e : e;
    return d;
}

template <class F>
Digits shortest_digits(F v) {
    char sci[48];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    return parse_scientific(sci, res.ptr);
}

// Below this magnitude every integer is exact, so a positional text of the
// shortest digits and the exact integer part are the same text.
template <class F>
constexpr F EXACT_INTEGERS = F(std::uint64_t{1} << std::numeric_limits<F>::digits);

// to_chars' plain shortest text of a value, when it is positional.
struct Positional {
    std::size_t size = 0;  // 0: not positional; the digits were read instead
    bool has_point = false;
};

// to_chars' plain shortest text of v into buf when it is positional and v is
// below EXACT_INTEGERS; otherwise the digits go to `digits`. Most telemetry
// values come out positional already, which spares them the scientific
// round trip. The text is short, so one scan finds both the exponent and
// the point.
template <class F>
Positional positional_or_digits(F v, char (&buf)[48], Digits& digits) {
    if (std::fabs(v) < EXACT_INTEGERS<F>) {
        auto res = std::to_chars(buf, buf + sizeof buf - 2, v);
        bool point = false;
        for (const char* p = buf; p != res.ptr; ++p) {
            if (*p == 'e') {
                digits = parse_scientific(buf, res.ptr);
                return {};
            }
            point = point || *p == '.';
        }
        return {static_cast<std::size_t>(res.ptr - buf), point};
    }
    digits = shortest_digits(v);
    return {};
}

}  // namespace brovand_common::float_text

#pragma once
// The PLL0 divider search of the BM1366, BM1368 and BM1370 families, shared
// by the chip drivers and the serial mode. Every caller visits refdiv 1 then
// 2, post1 1..7, post2 1..post1 and fbdiv ascending, and takes the candidate
// whose output (25 MHz x fbdiv / (refdiv x post1 x post2)) is nearest the
// target. What differs between callers is the fbdiv range, the tie-break
// and the VCO clamp, so those are the parameters.

#include <cstdint>

namespace brovand_asic::drivers {

enum class PllTie : std::uint8_t {
    // An equally near later candidate never replaces an earlier one.
    FirstFound,
    // An equally near candidate with a strictly lower VCO replaces the best;
    // with an equal VCO too the earlier one stays.
    LowerVco,
};

struct PllSearchSpace {
    unsigned fbdiv_min = 144;
    unsigned fbdiv_max = 235;
    PllTie tie = PllTie::LowerVco;
    // Only VCOs of 2000..3200 MHz count (over these fbdiv ranges: refdiv 2
    // alone).
    bool vco_clamp = false;
};

struct PllDividers {
    unsigned fbdiv = 0;
    unsigned refdiv = 0;
    unsigned post1 = 0;
    unsigned post2 = 0;
    double vco = 0.0;
    double output = 0.0;
    friend bool operator==(const PllDividers&, const PllDividers&) = default;
};

// The nearest divider set of `space` to `target_mhz`. Some candidate always
// counts over the ranges the families use; should none count, fbdiv_min at
// refdiv 1 and post dividers 1 is returned.
[[nodiscard]] PllDividers pll_divider_search(double target_mhz, const PllSearchSpace& space);

// The PLL0 word: 0x5 in bits 31..28 when the VCO is 2400 MHz or more (else
// 0x4), fbdiv in 23..16, refdiv in 15..8, post1 - 1 in 7..4, post2 - 1 in 3..0.
[[nodiscard]] std::uint32_t pll0_word(const PllDividers& d);

}  // namespace brovand_asic::drivers

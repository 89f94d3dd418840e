#include <brovand_asic/drivers/pll_search.hpp>

#include <cmath>
#include <limits>

namespace brovand_asic::drivers {

PllDividers pll_divider_search(double target_mhz, const PllSearchSpace& space) {
    const unsigned fb0 = space.fbdiv_min;
    PllDividers best{fb0, 1, 1, 1, 25.0 * fb0, 25.0 * fb0};
    double best_error = std::numeric_limits<double>::max();
    double best_vco = std::numeric_limits<double>::max();
    for (unsigned refdiv = 1; refdiv <= 2; ++refdiv) {
        for (unsigned post1 = 1; post1 <= 7; ++post1) {
            for (unsigned post2 = 1; post2 <= post1; ++post2) {
                for (unsigned fbdiv = space.fbdiv_min; fbdiv <= space.fbdiv_max; ++fbdiv) {
                    // refdiv is 1 or 2, so the VCO is exact and the output
                    // is the one rounding of 25 x fbdiv / (refdiv x p1 x p2).
                    const double vco = 25.0 * fbdiv / refdiv;
                    if (space.vco_clamp && (vco < 2000.0 || vco > 3200.0)) continue;
                    const double output = vco / static_cast<double>(post1 * post2);
                    const double error = std::abs(output - target_mhz);
                    const bool take = error < best_error ||
                                      (space.tie == PllTie::LowerVco && error == best_error && vco < best_vco);
                    if (!take) continue;
                    best_error = error;
                    best_vco = vco;
                    best = PllDividers{fbdiv, refdiv, post1, post2, vco, output};
                }
            }
        }
    }
    return best;
}

std::uint32_t pll0_word(const PllDividers& d) {
    const std::uint32_t range = d.vco >= 2400.0 ? 0x50000000u : 0x40000000u;
    const std::uint32_t p1 = d.post1 == 0 ? 0 : d.post1 - 1u;
    const std::uint32_t p2 = d.post2 == 0 ? 0 : d.post2 - 1u;
    return range | (d.fbdiv & 0xFF) << 16 | (d.refdiv & 0xFF) << 8 | (p1 & 0xF) << 4 | (p2 & 0xF);
}

}  // namespace brovand_asic::drivers

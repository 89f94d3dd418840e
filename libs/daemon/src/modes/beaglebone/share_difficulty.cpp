/*
 * Converts a share's hash into its difficulty, or gives no value when the result is not a finite
 * positive number.
 */
#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/s19j_hybrid/run.hpp>

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <algorithm>
#include <cmath>

namespace brovand::am3_bb_mining {

std::optional<double> share_difficulty_from_hash(const std::array<std::uint8_t, 32>& hash_be) {
    const double d = brovand_stratum::v1::difficulty::target_to_difficulty(hash_be);
    // Both tests are needed: NaN compares false with d <= 0.0 and is caught only by isfinite.
    if (!std::isfinite(d) || d <= 0.0) return std::nullopt;
    return d;
}

// One implementation for every mode: the hybrid mode's.
std::optional<double> share_difficulty_from_header(const std::array<std::uint8_t, 80>& header) {
    return brovand::s19j_hybrid_mining::share_difficulty_from_header(header);
}

}  // namespace brovand::am3_bb_mining

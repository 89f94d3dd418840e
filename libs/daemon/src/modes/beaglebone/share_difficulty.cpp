#include <brovand/modes/beaglebone/share_difficulty.hpp>

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <algorithm>
#include <cmath>

namespace brovand::am3_bb_mining {

std::optional<double> share_difficulty_from_hash(const std::array<std::uint8_t, 32>& hash_be) {
    const double d = brovand_stratum::v1::difficulty::target_to_difficulty(hash_be);
    if (!std::isfinite(d) || d <= 0.0) return std::nullopt;
    return d;
}

std::optional<double> share_difficulty_from_header(const std::array<std::uint8_t, 80>& header) {
    auto hash = brovand_stratum::work::double_sha256(header);
    std::reverse(hash.begin(), hash.end());
    return share_difficulty_from_hash(hash);
}

}  // namespace brovand::am3_bb_mining

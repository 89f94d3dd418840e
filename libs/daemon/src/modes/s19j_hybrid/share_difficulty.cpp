// The difficulty a share really achieved, from its header alone.
#include <brovand/modes/s19j_hybrid/run.hpp>

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <algorithm>
#include <cmath>

namespace brovand::s19j_hybrid_mining {

std::optional<double> share_difficulty_from_header(const std::array<std::uint8_t, 80>& header) {
    // Digest order first; targets compare big-endian, so every byte flips.
    brovand_stratum::work::Bytes32 hash = brovand_stratum::work::double_sha256(header);
    std::reverse(hash.begin(), hash.end());
    const double d = brovand_stratum::v1::difficulty::target_to_difficulty(hash);
    if (!std::isfinite(d) || !(d > 0.0)) return std::nullopt;
    return d;
}

}  // namespace brovand::s19j_hybrid_mining

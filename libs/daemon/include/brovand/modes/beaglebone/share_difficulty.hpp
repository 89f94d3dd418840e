#pragma once
// The share difficulty a block header achieves.

#include <array>
#include <cstdint>
#include <optional>

namespace brovand::am3_bb_mining {

// Double SHA-256 of the header, read as a big-endian number, converted with
// the pool client's target-to-difficulty rule; none unless finite and
// positive.
[[nodiscard]] std::optional<double> share_difficulty_from_header(const std::array<std::uint8_t, 80>& header);
// The same from a hash already computed (big-endian).
[[nodiscard]] std::optional<double> share_difficulty_from_hash(const std::array<std::uint8_t, 32>& hash_be);

}  // namespace brovand::am3_bb_mining

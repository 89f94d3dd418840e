#pragma once
// Pool difficulty and 256-bit big-endian targets. Difficulty 1 is the target
// 2^224 - 1; whole difficulties up to 2^64 divide it exactly, every other
// difficulty above 1 divides 2^224 in double precision.

#include <array>
#include <cstdint>

namespace brovand_stratum::v1::difficulty {

using Target = std::array<std::uint8_t, 32>;

// The difficulty of a target, or the difficulty a hash achieves given its
// hash_be. Only the first eight significant bytes count. All zero: +infinity.
[[nodiscard]] double target_to_difficulty(const Target& value);

// NaN or infinite: all zero; <= 0: all 0xff; <= 1: the difficulty-1 target.
[[nodiscard]] Target difficulty_to_target(double difficulty);

}  // namespace brovand_stratum::v1::difficulty

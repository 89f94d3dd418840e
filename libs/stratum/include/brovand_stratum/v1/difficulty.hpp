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

// floor((2^bits - 1) / divisor) as a big-endian number, exactly, for bits up
// to 256 and a divisor other than 0: the targets of whole difficulties (bits
// 224) and of the chips' ticket masks. Needs no 128-bit type, which the
// 32-bit boards' compilers lack.
[[nodiscard]] Target all_ones_divided(unsigned bits, std::uint64_t divisor);

}  // namespace brovand_stratum::v1::difficulty

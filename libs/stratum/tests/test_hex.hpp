/*
 * Converts hex literals to byte vectors or fixed arrays and back; a bad literal is recorded as a
 * test failure and yields an empty or zero-filled value.
 */
#pragma once
// Hex helpers for the stratum tests' fixed vectors.

#include <brovand_stratum/hex.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace stratum_test {

inline std::vector<std::uint8_t> bytes(std::string_view hex_text) {
    auto decoded = brovand_stratum::hex::decode(hex_text);
    EXPECT_TRUE(decoded.has_value()) << hex_text;
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

template <std::size_t N>
std::array<std::uint8_t, N> array(std::string_view hex_text) {
    std::array<std::uint8_t, N> out{};
    const auto v = bytes(hex_text);
    EXPECT_EQ(v.size(), N) << hex_text;
    // Bounded by both sizes: two decoded bytes for N = 4 leave the last two zero.
    for (std::size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
    return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return brovand_stratum::hex::encode(a);
}

}  // namespace stratum_test

// The simulated chips' batch nonce search against the scalar reference.

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/nonce_search.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using brovand_asic::sim::header_meets;
using brovand_asic::sim::nonce_meets;
using brovand_asic::sim::nonce_meets_batch;
using brovand_asic::sim::NonceSearch;

// Bitcoin's genesis block header; its hash has 43 leading zero bits.
constexpr std::array<std::uint8_t, 80> GENESIS = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x3b, 0xa3, 0xed, 0xfd, 0x7a, 0x7b, 0x12, 0xb2, 0x7a, 0xc7, 0x2c, 0x3e,
    0x67, 0x76, 0x8f, 0x61, 0x7f, 0xc8, 0x1b, 0xc3, 0x88, 0x8a, 0x51, 0x32, 0x3a, 0x9f, 0xb8, 0xaa,
    0x4b, 0x1e, 0x5e, 0x4a, 0x29, 0xab, 0x5f, 0x49, 0xff, 0xff, 0x00, 0x1d, 0x1d, 0xac, 0x2b, 0x7c,
};
constexpr std::uint32_t GENESIS_NONCE = 0x7c2bac1d;

// Random items, each with a batch of random nonces whose length is rarely a
// multiple of the lane count; every batch is checked at every zero-bit
// count, so the hash's leading zeros must agree exactly.
TEST(SimNonceSearch, BatchAgreesWithScalarReference) {
    std::mt19937 rng(29);
    std::uniform_int_distribution<std::uint32_t> word;
    std::uniform_int_distribution<std::size_t> length(1, 37);
    std::size_t cases = 0;
    std::size_t hits = 0;
    for (int item = 0; item < 120; ++item) {
        std::array<std::uint32_t, 8> state{};
        for (auto& w : state) w = word(rng);
        const std::array<std::uint32_t, 3> tail = {word(rng), word(rng), word(rng)};
        const NonceSearch search(state, tail);
        std::vector<std::uint32_t> nonces(length(rng));
        for (auto& n : nonces) n = word(rng);
        // Neighbours and the extremes as well.
        if (item % 3 == 0) nonces.insert(nonces.end(), {0u, 0xFFFFFFFFu, nonces.front() + 1});
        for (unsigned zero_bits = 0; zero_bits <= 33; ++zero_bits) {
            std::vector<std::uint8_t> out(nonces.size() + 2, 7);
            search.meets(nonces, zero_bits, out);
            std::vector<std::uint8_t> once(nonces.size(), 7);
            nonce_meets_batch(state, tail, nonces, zero_bits, once);
            for (std::size_t i = 0; i < nonces.size(); ++i) {
                const bool want = nonce_meets(state, tail, nonces[i], zero_bits);
                ASSERT_EQ(out[i], want ? 1 : 0) << "item " << item << " nonce " << i << " zero_bits " << zero_bits;
                ASSERT_EQ(once[i], out[i]);
                ASSERT_EQ(search.meets(nonces[i], zero_bits), want);
                ++cases;
                hits += want && zero_bits > 0 ? 1 : 0;
            }
            // Entries past the batch are left alone.
            EXPECT_EQ(out[nonces.size()], 7);
        }
    }
    EXPECT_GT(cases, 3000u);
    EXPECT_GT(hits, 1000u);  // the comparison saw both answers
}

// A hash that meets 32 bits, at every lane of batches of several lengths.
TEST(SimNonceSearch, FindsARealBlockAtEveryLane) {
    const NonceSearch search = NonceSearch::of_header(GENESIS);
    ASSERT_TRUE(header_meets(GENESIS, GENESIS_NONCE, 32));
    for (std::size_t before = 0; before < 9; ++before) {
        for (const std::size_t after : {0u, 1u, 6u, 15u}) {
            std::vector<std::uint32_t> nonces;
            for (std::size_t k = before; k > 0; --k) nonces.push_back(GENESIS_NONCE - static_cast<std::uint32_t>(k));
            nonces.push_back(GENESIS_NONCE);
            for (std::size_t k = 1; k <= after; ++k) nonces.push_back(GENESIS_NONCE + static_cast<std::uint32_t>(k));
            for (const unsigned zero_bits : {31u, 32u}) {
                std::vector<std::uint8_t> out(nonces.size());
                search.meets(nonces, zero_bits, out);
                for (std::size_t i = 0; i < nonces.size(); ++i) {
                    EXPECT_EQ(out[i] != 0, header_meets(GENESIS, nonces[i], zero_bits)) << before << "/" << after;
                    EXPECT_EQ(out[i] != 0, i == before) << before << "/" << after;
                }
            }
        }
    }
}

TEST(SimNonceSearch, RejectsAShortOutput) {
    const NonceSearch search = NonceSearch::of_header(GENESIS);
    const std::vector<std::uint32_t> nonces = {1, 2, 3};
    std::vector<std::uint8_t> out(2);
    EXPECT_THROW(search.meets(nonces, 8, out), std::length_error);
}

}  // namespace

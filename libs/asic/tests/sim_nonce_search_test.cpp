// The simulated chips' batch nonce search against the scalar reference.

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/nonce_search.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

namespace fc = brovand_hal::fpga_chain;
using brovand_asic::sim::ChainModel;
using brovand_asic::sim::ChainModelConfig;
using brovand_asic::sim::FoundNonce;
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
// The header's last four bytes, 1d ac 2b 7c, read as a little-endian word. Change one and the
// other must follow, because the tests below search around this value and expect the header to
// meet 32 bits with it.
constexpr std::uint32_t GENESIS_NONCE = 0x7c2bac1d;

// Random items, each with a batch of random nonces whose length is rarely a
// multiple of the lane count; every batch is checked at every zero-bit
// count, so the hash's leading zeros must agree exactly.
TEST(SimNonceSearch, BatchAgreesWithScalarReference) {
    // The fixed seed brings the same items back on the next run, so the indices in a failure
    // message can be followed up.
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
        // The last pass asks for 33 bits, one more than a 32-bit word holds, so a hash whose first
        // word is all zero would still have to be judged by the next one.
        for (unsigned zero_bits = 0; zero_bits <= 33; ++zero_bits) {
            // 7 is neither answer, so an entry the search skips fails the comparison instead of
            // passing as a miss.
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
                // With zero_bits 0 every hash passes, so that round is not counted. Over the
                // others a random nonce scores about 1/2 + 1/4 + ... = 1 hit, and some 2,400
                // nonces clear the 1,000 asked for below.
                hits += want && zero_bits > 0 ? 1 : 0;
            }
            // Entries past the batch are left alone.
            EXPECT_EQ(out[nonces.size()], 7);
        }
        // The build a CPU without AVX2 runs gives the same words.
        std::vector<std::uint32_t> best(nonces.size()), baseline(nonces.size());
        brovand_asic::sim::detail::top_words(search.prepared(), nonces.data(), nonces.size(), best.data());
        brovand_asic::sim::detail::top_words_baseline(search.prepared(), nonces.data(), nonces.size(),
                                                      baseline.data());
        // Whole words are compared, so a difference too small to move any threshold still fails.
        ASSERT_EQ(best, baseline) << "item " << item;
    }
    // Even if every batch held one nonce, 120 items at 34 thresholds would give 4,080 cases.
    EXPECT_GT(cases, 3000u);
    EXPECT_GT(hits, 1000u);  // the comparison saw both answers
}

// A hash that meets 32 bits, at every lane of batches of several lengths.
TEST(SimNonceSearch, FindsARealBlockAtEveryLane) {
    const NonceSearch search = NonceSearch::of_header(GENESIS);
    ASSERT_TRUE(header_meets(GENESIS, GENESIS_NONCE, 32));
    // `before` sets the block's index and `after` the length of the rest. With 2 and 1 the batch
    // is N-2, N-1, N, N+1 and only index 2 may hit; the lengths run from 1 to 24.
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
    // One entry short for three nonces. A longer output is accepted, as the first test's two spare
    // entries show.
    std::vector<std::uint8_t> out(2);
    EXPECT_THROW(search.meets(nonces, 8, out), std::length_error);
}

// The chain model's search against the nonce-at-a-time search it replaced:
// the same nonces, in the same order, with the same records.
struct SearchRow {
    std::uint16_t id;
    unsigned chip_shift;
    std::uint32_t chip_mask;  // before the shift
    std::uint32_t nonce_start;
    std::uint32_t nonce_range;
    unsigned zero_bits;
};

// Overwrites the chip field of a nonce with the chip's index and keeps the other bits. With shift
// 17 and mask 0xFF the field is 0x01FE0000: 0x7c2bac1d becomes 0x7c01ac1d for chip 0 and stays as
// it is for chip 21, whose index it already carries.
std::uint32_t with_chip_bits(const SearchRow& row, std::uint32_t nonce, std::size_t index) {
    const std::uint32_t mask = row.chip_mask << row.chip_shift;
    return (nonce & ~mask) | ((static_cast<std::uint32_t>(index) << row.chip_shift) & mask);
}

// The reference search. Its record order is part of what is compared: midstate slot first, then
// chip in the order of `chips`, then rising k.
std::vector<FoundNonce> one_at_a_time(const SearchRow& row, const std::vector<std::size_t>& chips,
                                      std::span<const std::uint32_t> item) {
    std::vector<FoundNonce> out;
    const auto search = [&](const auto& meets, std::uint32_t info) {
        for (const std::size_t index : chips) {
            // Forcing the chip bits can map many k to one nonce, and a nonce counts once per chip.
            // In the 0x1387 row the field is 0xFC, so 4,096 steps leave only 68 different nonces.
            std::set<std::uint32_t> tried;
            for (std::uint32_t k = 0; k < row.nonce_range; ++k) {
                const std::uint32_t nonce = with_chip_bits(row, row.nonce_start + k, index);
                if (!tried.insert(nonce).second || !meets(nonce, row.zero_bits)) continue;
                out.push_back({nonce, info, meets(nonce, 32u)});
            }
        }
    };
    // A 21-word item carries the header itself, last word first, in item[1] to item[19]. That
    // fills 76 bytes; the nonce field stays zero because the nonce is passed separately.
    if (item.size() == 21) {
        std::array<std::uint8_t, 80> header{};
        for (std::size_t k = 0; k < 19; ++k) {
            for (std::size_t b = 0; b < 4; ++b) header[4 * k + b] = static_cast<std::uint8_t>(item[19 - k] >> (8 * b));
        }
        search([&](std::uint32_t nonce, unsigned bits) { return header_meets(header, nonce, bits); },
               (item[0] & 0xFFFF) << 8);
        return out;
    }
    const std::array<std::uint32_t, 3> tail = {item[3], item[2], item[1]};
    std::vector<std::array<std::uint32_t, 8>> seen;
    // Other items hold four leading words and then midstates of eight words, stored in reverse: 36
    // words make (36 - 4) / 8 = 4 slots.
    for (std::size_t slot = 0; slot < (item.size() - 4) / 8; ++slot) {
        std::array<std::uint32_t, 8> state{};
        for (std::size_t j = 0; j < 8; ++j) state[7 - j] = item[4 + 8 * slot + j];
        if (std::find(seen.begin(), seen.end(), state) != seen.end()) continue;
        seen.push_back(state);
        // The slot number goes into the low bits of the job word, so slot 2 of job 0x28 is
        // recorded as 0x2A00. The test clears those two bits in its items to leave room for slots
        // 0 to 3.
        search([&](std::uint32_t nonce, unsigned bits) { return nonce_meets(state, tail, nonce, bits); },
               ((item[0] | static_cast<std::uint32_t>(slot)) & 0xFFFF) << 8);
    }
    return out;
}

class SimNonceSearchChain : public ::testing::TestWithParam<SearchRow> {};

// The model keeps its records across items, so the expected ones are gathered in feeding order and
// compared once at the end.
TEST_P(SimNonceSearchChain, FindsWhatTheOneAtATimeSearchFound) {
    const SearchRow& row = GetParam();
    const std::vector<std::size_t> chips = {0, 3, 21};
    const auto engine = brovand_hal::sim::FpgaChainEngine::create();
    engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
    ChainModelConfig config = ChainModelConfig::family(row.id, 24);
    config.hashing_chips = chips;
    config.nonce_start = row.nonce_start;
    config.nonce_range = row.nonce_range;
    config.zero_bits = row.zero_bits;
    const auto model = ChainModel::attach(engine, config);

    std::mt19937 rng(row.id);
    std::uniform_int_distribution<std::uint32_t> word;
    std::vector<FoundNonce> want;
    for (int n = 0; n < 3; ++n) {
        std::vector<std::uint32_t> item(config.work_item_words);
        for (auto& w : item) w = word(rng);
        item[0] &= 0xFC;
        if (item.size() == 21 && n == 0) {
            // Genesis, whose nonce chip 21 reaches: a difficulty-1 record.
            for (std::size_t k = 0; k < 19; ++k) {
                // The inverse of the unpacking in one_at_a_time: for k = 18 the bytes ff ff 00 1d
                // become item[1] = 0x1D00FFFF.
                item[19 - k] = static_cast<std::uint32_t>(GENESIS[4 * k]) | GENESIS[4 * k + 1] << 8 |
                               GENESIS[4 * k + 2] << 16 | static_cast<std::uint32_t>(GENESIS[4 * k + 3]) << 24;
            }
        }
        // A slot repeating an earlier midstate finds nothing new.
        if (item.size() == 36) std::copy_n(item.begin() + 4, 8, item.begin() + 20);
        const std::vector<FoundNonce> expected = one_at_a_time(row, chips, item);
        want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(model->process_item(item), expected.size());
    }
    const std::vector<FoundNonce> got = model->found_nonces();
    ASSERT_EQ(got.size(), want.size());
    // Two empty lists would agree without testing anything, so a row must be wide enough for its
    // zero_bits to find something.
    ASSERT_FALSE(want.empty());
    if (row.nonce_start == GENESIS_NONCE - 100) {
        EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const FoundNonce& f) { return f.difficulty_one; }));
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].w0, want[i].w0) << i;
        EXPECT_EQ(got[i].w1, want[i].w1) << i;
        EXPECT_EQ(got[i].difficulty_one, want[i].difficulty_one) << i;
    }
}

// The 0x1397 row wraps: 256 steps reach 0xFFFFFFFF and the other 744 go on from 0. The 0x1366 row
// asks for no zero bits, so each of its 100 nonces is a result on every chip.
INSTANTIATE_TEST_SUITE_P(
    SimFamilies, SimNonceSearchChain,
    ::testing::Values(
        // BM1387's chip bits sit inside the range: most values repeat a nonce.
        SearchRow{0x1387, 2, 0x3F, 0x12345678, 4096, 3}, SearchRow{0x1397, 17, 0xFF, 0xFFFFFF00, 1000, 5},
        SearchRow{0x1368, 17, 0xFF, 0, 777, 4}, SearchRow{0x1370, 17, 0xFF, GENESIS_NONCE - 100, 300, 4},
        SearchRow{0x1370, 17, 0xFF, 0, 20000, 8}, SearchRow{0x1366, 17, 0xFF, 0x00FF0000, 100, 0}));

}  // namespace

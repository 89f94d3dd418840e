#include <brovand_common/wallet_mask.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using brovand_common::wallet_mask::mask_middle;
using brovand_common::wallet_mask::mask_pool_username;

// Token-shaped runs of a given length in each alphabet.
std::string hex_run(std::size_t n) { return std::string(n, 'a').replace(0, 1, "d"); }
std::string bech32_run(std::size_t total) { return "bc1" + std::string(total - 3, 'q'); }
std::string base58_run(std::size_t n) { return "1" + std::string(n - 1, 'Z'); }

TEST(WalletMask, WorkedExamples) {
    struct Case {
        std::string input;
        std::string middle;  // empty: not checked
        std::string pool;
    };
    const Case cases[] = {
        {"abcdefghijk", "abcdefghijk", "abcdefghijk"},
        {"abcdefghijkl", "abcdef…ijkl", "abcdefghijkl"},
        {"rig-basement-07", "rig-ba…t-07", "rig-basement-07"},
        {"çàéèùïôüâêîöäë", "çàéèùï…îöäë", "çàéèùïôüâêîöäë"},
        {"bc1qm4k7d9x2v0w8r5t3z6y0c8e2u4a7s9f0g2h6j8.rig7", "bc1qm4…rig7", "bc1qm4…h6j8.rig7"},
        {"tltc1qm4k7d9x2v0w8r5t3z6y0c8e2u4a7s9f0g2h6j8_w3", "tltc1q…8_w3", "tltc1q…h6j8_w3"},
        {"1Q2w3E4r5T6y7U8i9PaSdFgHjKkZxCvBnM.rig2", "1Q2w3E…rig2", "1Q2w3E…vBnM.rig2"},
        {"payout bc1qm4k7d9x2v0w8r5t3z6y0c8e2u4a7s9f0g2h6j8 and 3J7kQ2mNp4rS6tU8vW9xY1zA2bC3dE4fG", "",
         "payout bc1qm4…h6j8 and 3J7kQ2…E4fG"},
        {"deadbeefcafebabe00112233445566778899aabbccddeeff0011223344556677", "deadbe…6677", "deadbe…6677"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        if (!c.middle.empty() || c.input.empty()) {
            EXPECT_EQ(mask_middle(c.input), c.middle) << c.input;
        }
        EXPECT_EQ(mask_pool_username(c.input).view(), c.pool) << c.input;
    }
}

TEST(WalletMask, MaskMiddleCountsCharactersNotBytes) {
    // Twelve 2-byte characters: cut by characters, ellipsis seventh.
    EXPECT_EQ(mask_middle("ééééééêêêêêê"), "éééééé…êêêê");
    // Eleven 3-byte characters: over 11 bytes but returned whole.
    EXPECT_EQ(mask_middle("€€€€€€€€€€€"), "€€€€€€€€€€€");
    // Mixed: ASCII head, multi-byte tail.
    EXPECT_EQ(mask_middle("worker-ünïcödé"), "worker…cödé");
}

TEST(WalletMask, TokenBoundaries) {
    struct Case {
        std::string input;
        bool masked;
    };
    const Case cases[] = {
        // Bech32 length bounds (hrp, "1" and data part together).
        {bech32_run(13), false},
        {bech32_run(14), true},
        {bech32_run(90), true},
        {bech32_run(91), false},
        {"bc1qqqqq" + std::string(6, 'A'), false},  // data ends in a letter outside the alphabet
        {"BC1QM4K7D9X2V0W8R5T3Z6Y0C8E2U4A7S9F0G2H6J8", false},
        {"ab1qm4k7d9x2v0w8r5t3z6y0c8e2u4a7s9f0g2h6j8", false},
        {"bcrt1qm4k7d9x2v0w8r5t3z6", true},
        {"ltc1qqqqqq", false},  // 10 characters
        // Hex lengths.
        {hex_run(31), false},
        {hex_run(32), true},
        {hex_run(33), false},
        {hex_run(40), true},
        {hex_run(64), true},
        {hex_run(65), false},
        {"0x" + hex_run(40), false},
        {hex_run(64) + "x", false},
        {hex_run(64) + ".", true},
        {hex_run(64) + "_", true},
        {hex_run(64) + "/", true},
        {hex_run(64) + " ", true},
        {"é" + hex_run(32), true},  // a non-ASCII character is a separator
        // Base58 lengths and endings.
        {base58_run(24), false},
        {base58_run(25), true},
        {base58_run(35), true},
        {base58_run(36), false},
        {base58_run(30) + "0", false},
        {base58_run(30) + "l", false},
        {"4" + std::string(29, 'Z'), false},  // not a base58 first character
        {"x" + base58_run(30), false},        // not at a word start
        // Too long for base58, but a 40-digit hex run.
        {"1" + std::string(39, 'a'), true},
    };
    for (const auto& c : cases) {
        const auto out = mask_pool_username(c.input);
        EXPECT_EQ(!out.is_borrowed(), c.masked) << c.input;
        if (c.masked) {
            EXPECT_NE(out.view(), c.input) << c.input;
            EXPECT_NE(out.view().find("…"), std::string_view::npos) << c.input;
        } else {
            EXPECT_EQ(out.view(), c.input) << c.input;
        }
    }
}

TEST(WalletMask, KeepsTextBetweenTokensAndMasksEach) {
    const std::string a = hex_run(32);
    const std::string b = bech32_run(20);
    const std::string in = "[x] " + a + " -> \t" + b + "/" + a + " ü end";
    const std::string want =
        "[x] " + a.substr(0, 6) + "…" + a.substr(28) + " -> \t" + b.substr(0, 6) + "…" + b.substr(16) + "/" +
        a.substr(0, 6) + "…" + a.substr(28) + " ü end";
    EXPECT_EQ(mask_pool_username(in).view(), want);
}

TEST(WalletMask, NoTokenReturnsTheInputItselfUncopied) {
    for (std::string_view in : {std::string_view("alice.rig1"), std::string_view("plain words only"),
                                std::string_view("rig 2024-06-01 temp 71.5 chain 3 ok"), std::string_view("")}) {
        const auto out = mask_pool_username(in);
        EXPECT_TRUE(out.is_borrowed()) << in;
        EXPECT_EQ(out.view().data(), in.data()) << in;
        EXPECT_EQ(out.view().size(), in.size()) << in;
    }
    auto owned = mask_pool_username(hex_run(32));
    EXPECT_FALSE(owned.is_borrowed());
    EXPECT_EQ(std::move(owned).into_string(), "daaaaa…aaaa");
}

}  // namespace

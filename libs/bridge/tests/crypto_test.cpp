#include <brovand_bridge/crypto.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using brovand_bridge::crypto::decode_unit_secret;

// The bytes 0..31.
constexpr const char* KEY = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";

std::array<std::uint8_t, 32> counting_bytes() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

TEST(BridgeUnitSecret, AcceptedSpellingsDecodeToTheSameKey) {
    const std::string key = KEY;
    std::string mixed = key;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower(std::string(1, mixed[i]))[0];
    const std::string inner_pad = key.substr(0, 10) + "=" + key.substr(10, 20) + "==" + key.substr(30);
    for (const std::string& text : {key, lower(key), mixed, key + "====", inner_pad}) {
        SCOPED_TRACE(text);
        const auto secret = decode_unit_secret(text);
        ASSERT_TRUE(secret.has_value()) << secret.error().message();
        EXPECT_EQ(secret->expose(), counting_bytes());
    }
}

TEST(BridgeUnitSecret, RefusalsNameTheFault) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string key = KEY;
    const Case cases[] = {
        {key.substr(0, 20) + " " + key.substr(20), "invalid base32 character: ' '"},
        {key.substr(0, 5) + "1" + key.substr(5), "invalid base32 character: '1'"},
        {"0" + key, "invalid base32 character: '0'"},
        {key + "8", "invalid base32 character: '8'"},
        {key + "9", "invalid base32 character: '9'"},
        {key + "'", "invalid base32 character: '\\''"},
        {key + "\\", "invalid base32 character: '\\\\'"},
        {key + "\t", "invalid base32 character: '\\t'"},
        {key + "\n", "invalid base32 character: '\\n'"},
        {key + std::string(1, '\0'), "invalid base32 character: '\\0'"},
        {key + "\x1b", "invalid base32 character: '\\u{1b}'"},
        {key + "\xc3\xa9", "invalid base32 character: '\xc3\xa9'"},
        // An invalid character wins over the length and the leftover bits.
        {"AB1", "invalid base32 character: '1'"},
        // The last character of 52 carries one key bit and four that must be 0.
        {key.substr(0, 51) + "R", "non-canonical base32: 4 trailing bit(s) were non-zero"},
        {std::string(50, 'A') + "B", "non-canonical base32: 7 trailing bit(s) were non-zero"},
        {std::string(51, 'A'), "decoded secret is 31 bytes, expected 32"},
        {std::string(53, 'A'), "decoded secret is 33 bytes, expected 32"},
        {std::string(56, 'A'), "decoded secret is 35 bytes, expected 32"},
        {std::string(48, 'A'), "decoded secret is 30 bytes, expected 32"},
        {"====", "decoded secret is 0 bytes, expected 32"},
        {"", "decoded secret is 0 bytes, expected 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto secret = decode_unit_secret(c.text);
        ASSERT_FALSE(secret.has_value());
        EXPECT_EQ(secret.error().message(), c.message);
    }
}

}  // namespace

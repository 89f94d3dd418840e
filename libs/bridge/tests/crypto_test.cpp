/*
 * Checks the decoding of a base32 unit secret and the signatures made with the resulting key. The
 * decoding tests take several spellings of one known key, then refused texts with the exact
 * message for each. The signing tests build on each other: hmac_sha256 is held to published
 * answers and hex_lower to a hand-set array, and both then compute the expected pair and heartbeat
 * signatures. When several signing tests fail together, look at the HMAC answers first.
 */
#include <brovand_bridge/crypto.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brovand_bridge::crypto::decode_unit_secret;

// The bytes 0..31.
constexpr const char* KEY = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";

// Built by a loop rather than decoded from KEY, so the expected bytes do not depend on the decoder
// under test. The signing tests use the same 32 bytes as their key.
std::array<std::uint8_t, 32> counting_bytes() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

std::string lower(std::string s) {
    for (char& c : s) {
        // Only A to Z change, so the digits of the base32 alphabet and any '=' pass through
        // unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

TEST(BridgeUnitSecret, AcceptedSpellingsDecodeToTheSameKey) {
    const std::string key = KEY;
    std::string mixed = key;
    // Lowers every second character, starting with the first: "AAAQEAYE" becomes "aAaQeAyE".
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower(std::string(1, mixed[i]))[0];
    // Puts '=' after 10 characters and "==" after 30, leaving the 52 key characters in order.
    // Padding is thus skipped wherever it stands, and its amount is not checked.
    const std::string inner_pad = key.substr(0, 10) + "=" + key.substr(10, 20) + "==" + key.substr(30);
    for (const std::string& text : {key, lower(key), mixed, key + "====", inner_pad}) {
        SCOPED_TRACE(text);
        const auto secret = decode_unit_secret(text);
        // Must stop the test on failure, because the next line reads the value, which exists only
        // after a successful decode.
        ASSERT_TRUE(secret.has_value()) << secret.error().message();
        EXPECT_EQ(secret->expose(), counting_bytes());
    }
}

// Messages are compared whole, so the wording, the quoting of the character and the numbers are
// all part of the contract. The order of checks is fixed too: 50 'A' and a 'B' give 255 bits,
// which is 31 bytes and 7 bits over, and the non-zero leftover is reported before the wrong
// length. With 51 'A' the leftover bits are zero, so the length is what gets named.
TEST(BridgeUnitSecret, RefusalsNameTheFault) {
    struct Case {
        // A std::string rather than a C string, because one case holds a zero byte, which would
        // end a C string early.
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

namespace {

using brovand_bridge::crypto::heartbeat_signature;
using brovand_bridge::crypto::hex_lower;
using brovand_bridge::crypto::hmac_sha256;
using brovand_bridge::crypto::pair_signature;
using brovand_bridge::crypto::UnitSecret;

// Parentheses are needed here: with braces, the two arguments would be taken as a list of two
// elements instead of a count and a value.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The keys cover both paths of HMAC: those of 20 and 4 bytes are padded to the 64-byte block of
// SHA-256, while the one of 131 bytes is longer than a block and is hashed first.
TEST(BridgeSigning, HmacSha256KnownAnswers) {
    // RFC 4231, test cases 1, 2, 3 and 6.
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {bytes_of(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes_of("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes_of(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {bytes_of(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
    }
}

TEST(BridgeSigning, HexIsLowerCaseWithLeadingZeros) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 0x0a;
    bytes[1] = 0xff;
    bytes[31] = 0x01;
    const std::string hex = hex_lower(bytes);
    EXPECT_EQ(hex.size(), 64U);
    // Byte 2 was left at zero, so its "00" shows that zero bytes keep both digits, just as 0x0a
    // keeps its leading zero.
    EXPECT_EQ(hex.substr(0, 6), "0aff00");
    EXPECT_EQ(hex.substr(60), "0001");
}

// The signed text is device, mac and decimal timestamp joined by ':'. Nothing is escaped or
// padded: "AA:BB" keeps its own colon and a timestamp of 0 is written as "0".
TEST(BridgeSigning, PairSignatureSignsDeviceMacAndTimestampOnly) {
    const UnitSecret key(counting_bytes());
    struct Case {
        const char* device;
        const char* mac;
        std::uint64_t ts;
        const char* text;
    };
    for (const Case& c : {Case{"a", "b", 42, "a:b:42"}, Case{"a", "b", 0, "a:b:0"},
                          Case{"brovaos-s9-aabb", "AA:BB", 1767225600, "brovaos-s9-aabb:AA:BB:1767225600"}}) {
        SCOPED_TRACE(c.text);
        const std::string sig = pair_signature(key, c.device, c.mac, c.ts);
        EXPECT_EQ(sig, hex_lower(hmac_sha256(key.expose(), c.text)));
        EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(sig.size(), 64U);
    }
    EXPECT_NE(pair_signature(key, "a", "b", 42), pair_signature(key, "a", "b", 43));
}

TEST(BridgeSigning, HeartbeatSignatureCoversLabelTimestampAndBodyDigest) {
    const UnitSecret key(counting_bytes());
    const std::string body = R"({"device_id":"d","uptime_s":1,"mode":"mining"})";
    // SHA-256 of the empty text, a published value.
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(heartbeat_signature(key, "1767225600", ""),
              hex_lower(hmac_sha256(key.expose(), "brova-hb1:1767225600:" + empty_digest)));
    // Ten characters are "brova-hb1:" with its colon, so the label already carries the first
    // separator.
    EXPECT_EQ(brovand_bridge::crypto::HEARTBEAT_LABEL.size(), 10U);
    const std::string sig = heartbeat_signature(key, "1767225600", body);
    EXPECT_NE(sig, heartbeat_signature(key, "1767225601", body));
    // One added space changes the signature, so the body that is signed must be byte for byte the
    // body that is sent.
    EXPECT_NE(sig, heartbeat_signature(key, "1767225600", body + " "));
}

}  // namespace

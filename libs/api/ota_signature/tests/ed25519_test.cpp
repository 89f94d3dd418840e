/*
 * Checks raw Ed25519 verification, the decoding of public keys and the decoding of hex. Known
 * vectors are read from a data file and run through the test signer and the verifiers, then
 * altered to make them fail. Malformed keys and signatures go through both
 * verify_ed25519_signature and verify_detached_manifest, because the two word the same refusal
 * differently.
 */
#include <brovand_api/ota_signature.hpp>
#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brovand_api::ota_signature {
namespace {

// A lone "-" stands for an empty field, which whitespace-separated text could not express
// otherwise. Bad hex records a test failure and yields an empty string, so the caller carries on.
std::string unhex(std::string_view hex) {
    if (hex == "-") return {};
    auto bytes = decode_hex(hex);
    EXPECT_TRUE(bytes) << hex;
    return bytes.value_or("");
}

// Holds decoded bytes, not hex.
struct Vector {
    std::string secret, public_key, message, signature;
};

// Each data line has four fields separated by blanks: secret, public key, message and signature. A
// file that cannot be opened gives an empty list, which the caller's count of three catches.
std::vector<Vector> rfc8032_vectors() {
    std::ifstream in(brovand_common::sim::test_data_path("rfc8032_ed25519.txt"));
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string sk, pk, msg, sig;
        fields >> sk >> pk >> msg >> sig;
        out.push_back({unhex(sk), unhex(pk), unhex(msg), unhex(sig)});
    }
    return out;
}

TEST(OtaEd25519, Rfc8032VectorsVerifyAndAnyChangeFails) {
    const std::vector<Vector> vectors = rfc8032_vectors();
    ASSERT_EQ(vectors.size(), 3U);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(brovand_common::sim::hex_of(v.public_key));
        // The test signer derives the same key and signature from the seed.
        const brovand_common::sim::TestSigningKey key(v.secret);
        EXPECT_EQ(key.public_key(), v.public_key);
        // Signatures can be compared for equality because Ed25519 is deterministic: the same seed
        // and message give the same bytes.
        EXPECT_EQ(key.sign(v.message), v.signature);
        EXPECT_TRUE(verify_ed25519_signature(v.public_key, v.message, v.signature));
        // The key comes last here but first in verify_ed25519_signature. All the arguments are
        // byte strings, so the compiler would not notice a swap.
        EXPECT_TRUE(verify_detached_manifest(v.message, v.signature, v.public_key));
        std::string bad_sig = v.signature;
        // Flipping one bit keeps the length at 64 bytes, so the signature reaches the actual
        // verification instead of being refused for its form.
        bad_sig[10] = static_cast<char>(bad_sig[10] ^ 1);
        auto r = verify_ed25519_signature(v.public_key, v.message, bad_sig);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Ed25519 verification failed: ")) << r.error();
        // Appending a byte changes the message even when the vector's message is empty.
        auto m = verify_manifest_chain(v.message + "x", v.signature, v.public_key);
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().starts_with("Manifest signature verification failed: ")) << m.error();
    }
}

// The checks run in a fixed order, each with its own words in the OTA and
// the manifest forms.
TEST(OtaEd25519, RefusalsComeInOrderWithEachChecksWording) {
    const brovand_common::sim::TestSigningKey key;
    // A valid signature over "m", so in the cases with a bad key the key alone is at fault.
    const std::string sig = key.sign("m");
    // y = 2 has no x on the curve: OpenSSL alone would accept these bytes as
    // a key and only fail the verification.
    std::string not_a_point(32, '\0');
    // The encoding is little-endian, so the first byte is the lowest and this sets y to 2.
    not_a_point[0] = 2;
    // y = p (not reduced).
    std::string unreduced = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        std::string ota_prefix;
        std::string manifest_prefix;
    };
    // Hex text is refused by its length of 64 and is not decoded on the caller's behalf. A
    // trailing newline, as a text file might add, makes the signature 65 bytes and is not trimmed
    // away.
    const std::vector<Case> cases = {
        {"short key", key.public_key().substr(1), sig, "public key must decode to 32 bytes",
         "manifest public key must decode to 32 bytes"},
        {"hex key", brovand_common::sim::hex_of(key.public_key()), sig, "public key must decode to 32 bytes",
         "manifest public key must decode to 32 bytes"},
        {"not a point", not_a_point, sig, "Invalid public key: ", "Invalid manifest public key: "},
        {"y not reduced", unreduced, sig, "Invalid public key: ", "Invalid manifest public key: "},
        {"65-byte signature", key.public_key(), sig + "\n", "Invalid signature: ", "Invalid manifest signature: "},
        {"empty signature", key.public_key(), "", "Invalid signature: ", "Invalid manifest signature: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ota = verify_ed25519_signature(c.key, "m", c.signature);
        ASSERT_FALSE(ota);
        EXPECT_TRUE(ota.error().starts_with(c.ota_prefix)) << ota.error();
        auto manifest = verify_detached_manifest("m", c.signature, c.key);
        ASSERT_FALSE(manifest);
        EXPECT_TRUE(manifest.error().starts_with(c.manifest_prefix)) << manifest.error();
    }
}

TEST(OtaEd25519, PointCheckAcceptsRealKeysAndTheIdentity) {
    // Eight separately made keys, so the acceptance does not hang on one lucky value.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(check_ed25519_point(brovand_common::sim::TestSigningKey().public_key()));
    // y = 1, x = 0: the neutral element (a small-order key is not refused).
    std::string identity(32, '\0');
    identity[0] = 1;
    EXPECT_TRUE(check_ed25519_point(identity));
    // x = 0 with its sign bit set is no valid encoding.
    identity[31] = static_cast<char>(0x80);
    // The top bit of the last byte is the sign of x, and zero has no negative form.
    EXPECT_FALSE(check_ed25519_point(identity));
}

TEST(OtaHex, DecodesPairsInEitherCaseAndRefusesTheRest) {
    EXPECT_EQ(decode_hex("").value(), "");
    // The length is given explicitly because the first byte is NUL and would otherwise end the
    // string.
    EXPECT_EQ(decode_hex("00fFaB").value(), std::string("\x00\xff\xab", 3));
    EXPECT_EQ(decode_hex("abc").error(), "hex input has odd length");
    EXPECT_TRUE(decode_hex("0g").error().starts_with("invalid hex byte: "));
    // Some number parsers accept a leading plus; here both characters of a pair must be hex
    // digits.
    EXPECT_TRUE(decode_hex("+f").error().starts_with("invalid hex byte: "));
    EXPECT_TRUE(decode_hex("\xc3\xa9").error().starts_with("invalid hex byte: "));
    // The four bytes pair up as a + C3 and A9 + z, which cuts the two-byte character in half and
    // gives the utf8 error. In the check before, the same character fills one pair and is reported
    // as a bad hex byte.
    EXPECT_TRUE(decode_hex("a\xc3\xa9z").error().starts_with("invalid utf8 hex: "));
}

}  // namespace
}  // namespace brovand_api::ota_signature

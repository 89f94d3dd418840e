// ElligatorSwift and the handshake's curve operations against BIP-324's and
// BIP-340's published vectors.

#include "../src/v2/ellswift.hpp"

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <brovand_common/sim/test_data.hpp>

namespace {

namespace es = brovand_stratum::v2::ellswift;

std::vector<std::vector<std::string>> read_csv(const std::string& name) {
    std::ifstream in(brovand_common::sim::test_data_path(name));
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, ',')) cols.push_back(col);
        if (!line.empty() && line.back() == ',') cols.emplace_back();
        rows.push_back(cols);
    }
    return rows;
}

TEST(Ellswift, DecodeVectors) {
    const auto rows = read_csv("ellswift_decode_test_vectors.csv");
    ASSERT_EQ(rows.size(), 76U);
    for (const auto& r : rows) {
        SCOPED_TRACE(r[2]);
        EXPECT_EQ(stratum_test::hex(es::decode(stratum_test::array<64>(r[0]))), r[1]);
    }
}

TEST(Ellswift, InverseVectors) {
    const auto rows = read_csv("xswiftec_inv_test_vectors.csv");
    ASSERT_EQ(rows.size(), 32U);
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0] + " " + r[1]);
        const auto u = stratum_test::array<32>(r[0]);
        const auto x = stratum_test::array<32>(r[1]);
        for (unsigned c = 0; c < 8; ++c) {
            SCOPED_TRACE(c);
            const auto t = es::xswiftec_inv(x, u, c);
            const std::string& want = r[2 + c];
            if (want.empty()) {
                EXPECT_FALSE(t.has_value());
            } else {
                ASSERT_TRUE(t.has_value());
                EXPECT_EQ(stratum_test::hex(*t), want);
                EXPECT_EQ(es::xswiftec(u, *t), x);
            }
        }
    }
}

TEST(Ellswift, CreateDecodesToThePublicKey) {
    const auto secret = stratum_test::array<32>("61062ea5071d800bbfd59e2e8b53d47d194b095ae5a4df04936b49772ef0d4d7");
    for (std::uint8_t seed = 0; seed < 8; ++seed) {
        es::Bytes32 aux{};
        aux[0] = seed;
        auto enc = es::create(secret, aux);
        ASSERT_TRUE(enc.has_value()) << enc.error();
        EXPECT_EQ(es::decode(*enc), *es::xonly_public_key(secret));
    }
    EXPECT_EQ(es::create(es::Bytes32{}, es::Bytes32{}).error(), "malformed or out-of-range secret key");
    EXPECT_EQ(es::check_secret_key(stratum_test::array<32>(
                                       "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"))
                  .error(),
              "malformed or out-of-range secret key");
    EXPECT_TRUE(es::check_secret_key(secret).has_value());
}

TEST(Ellswift, XonlyEcdhVectors) {
    const auto rows = read_csv("bip324_xdh_test_vectors.csv");
    ASSERT_EQ(rows.size(), 7U);
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        const auto secret = stratum_test::array<32>(r[0]);
        const auto ours = stratum_test::array<64>(r[1]);
        const auto theirs = stratum_test::array<64>(r[2]);
        const bool initiating = r[3] == "1";
        EXPECT_EQ(stratum_test::hex(es::decode(ours)), r[4]);
        EXPECT_EQ(stratum_test::hex(es::decode(theirs)), r[5]);
        auto x = es::shared_x(theirs, secret);
        ASSERT_TRUE(x.has_value()) << x.error();
        EXPECT_EQ(stratum_test::hex(*x), r[6]);
        auto shared = es::xdh(ours, theirs, secret, initiating);
        ASSERT_TRUE(shared.has_value()) << shared.error();
        EXPECT_EQ(stratum_test::hex(*shared), r[7]);
    }
}

TEST(Ellswift, SchnorrVerifyVectors) {
    const auto rows = read_csv("bip340_test_vectors.csv");
    ASSERT_EQ(rows.size(), 19U);
    for (const auto& r : rows) {
        SCOPED_TRACE("index " + r[0]);
        const auto key = stratum_test::array<32>(r[2]);
        const auto message = stratum_test::bytes(r[4]);
        const auto sig = stratum_test::array<64>(r[5]);
        const bool expect_ok = r[6] == "TRUE";
        auto result = es::schnorr_verify(key, message, sig);
        EXPECT_EQ(result.has_value(), expect_ok);
        if (!result) {
            const bool known = result.error() == "malformed public key" || result.error() == "signature failed verification";
            EXPECT_TRUE(known) << result.error();
        }
        // Signing with the vector's key and aux reproduces its signature.
        if (!r[1].empty() && message.size() == 32) {
            auto signed_ = es::schnorr_sign(stratum_test::array<32>(r[1]), stratum_test::array<32>(r[4]),
                                            stratum_test::array<32>(r[3]));
            ASSERT_TRUE(signed_.has_value());
            EXPECT_EQ(*signed_, sig);
        }
    }
}

}  // namespace

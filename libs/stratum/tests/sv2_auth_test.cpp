/*
 * Pins how the pool's authority key is read from the last segment of an SV2 URL, and how loopback
 * hosts and the switch that turns encryption off are recognised. Good input is compared with a
 * known key, bad input by its whole error text, so rewording a message fails a test. base58check
 * builds payloads whose checksum is right, which lets a test reach the version and length checks
 * behind it. The switch test works through the process environment and sets or unsets the variable
 * itself for each case.
 */
#include <brovand_stratum/v2/auth.hpp>

#include "test_hex.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_stratum/sim/sv2_pool_sim.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::v2::auth;

// Base58check encoding, for building keys with chosen payloads.
std::string base58check(const std::vector<std::uint8_t>& payload) {
    return brovand_stratum::sim::encode_base58check(payload);
}

constexpr std::string_view PUBLISHED_URL =
    "stratum2+tcp://thepool.com:34254/9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh";
// The 32 key bytes as 64 hex digits. The two version bytes and the checksum carried in the URL
// text are not part of the parsed key.
constexpr std::string_view PUBLISHED_KEY = "76637000979c1c11af0c300bcd8c7fe48610fce9b9c11e3daee35ae0b08a7455";

TEST(Sv2Auth, PublishedAuthorityKeyVector) {
    auto key = parse_authority_key(PUBLISHED_URL);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(stratum_test::hex(*key), PUBLISHED_KEY);

    // The segment ends at "?", "#" or a further "/"; white space around it is trimmed.
    for (std::string_view suffix : {"?x=1", "#frag", "/more", "  "}) {
        SCOPED_TRACE(suffix);
        auto k = parse_authority_key(std::string(PUBLISHED_URL) + std::string(suffix));
        ASSERT_TRUE(k.has_value()) << k.error().message();
        EXPECT_EQ(stratum_test::hex(*k), PUBLISHED_KEY);
    }
}

TEST(Sv2Auth, KeyErrors) {
    // The length is right at 34 bytes. The version takes the first two, low byte first, so {2, 0}
    // reads as version 2 and that alone is refused.
    std::vector<std::uint8_t> v2(34, 0x11);
    v2[0] = 2;
    v2[1] = 0;
    // One byte short of 34 with a valid version 1, so the length is what fails.
    std::vector<std::uint8_t> short_payload(33, 0x22);
    short_payload[0] = 1;
    short_payload[1] = 0;
    std::string bad_checksum(PUBLISHED_URL);
    // Both letters belong to the base58 alphabet, so the text still decodes and the change shows
    // up in the checksum, not as an invalid character. Picking between two letters makes sure the
    // last one really changes.
    bad_checksum.back() = bad_checksum.back() == 'h' ? 'j' : 'h';

    struct Case {
        std::string url;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stratum2+tcp://pool:3333", "no authority key in SV2 URL"},
        {"stratum2+tcp://pool:3333/", "no authority key in SV2 URL"},
        {"stratum2+tcp://pool:3333/   ", "no authority key in SV2 URL"},
        {"stratum2+tcp://pool:3333/?k", "no authority key in SV2 URL"},
        {"stratum2+tcp://pool:3333/9bX0E", "invalid base58check authority key: invalid base58 character: 0"},
        {"stratum2+tcp://pool:3333/9bXOE", "invalid base58check authority key: invalid base58 character: O"},
        {"stratum2+tcp://pool:3333/9bXIE", "invalid base58check authority key: invalid base58 character: I"},
        {"stratum2+tcp://pool:3333/9bXlE", "invalid base58check authority key: invalid base58 character: l"},
        {"stratum2+tcp://pool:3333/9bé", "invalid base58check authority key: invalid base58 character: é"},
        {"stratum2+tcp://pool:3333/1z", "invalid base58check authority key: decoded payload shorter than checksum"},
        {bad_checksum, "invalid base58check authority key: base58check checksum mismatch"},
        {"sv2+tcp://pool:3333/" + base58check(v2), "invalid authority key payload: unsupported authority-key version 2 (expected 1)"},
        {"sv2+tcp://pool:3333/" + base58check(short_payload),
         "invalid authority key payload: expected 34 bytes (2 version + 32 key), got 33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto k = parse_authority_key(c.url);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().message(), c.message);
    }

    // Leading "1"s are leading zero bytes: a payload with a zero prefix round-trips.
    std::vector<std::uint8_t> zeros = {0, 0, 5, 6};
    auto d = decode_base58check(base58check(zeros));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, zeros);
}

TEST(Sv2Auth, LoopbackTest) {
    struct Case {
        std::string_view host;
        bool loopback;
    };
    // "localhost" is matched case-sensitively, while other addresses starting with 127 count as
    // well as 127.0.0.1.
    const Case cases[] = {{"localhost", true}, {"LOCALHOST", false}, {"127.0.0.1", true}, {"127.1.2.3", true},
                          {"::1", true},       {"::2", false},       {"128.0.0.1", false}, {"tp.local", false},
                          {"10.0.0.1", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
}

TEST(Sv2Auth, InsecureSwitch) {
    brovand_common::sim::CaptureSubscriber capture;
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Surrounding blanks and letter case are ignored, so " Yes " turns the switch on; an empty
    // text or another number or word leaves it off.
    const Case cases[] = {{std::nullopt, false}, {" Yes ", true}, {"TRUE", true}, {"on", true},
                          {"1", true},           {"2", false},    {"", false},    {"enabled", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // The capture is shared by all cases, so events left from an earlier one would be counted
        // below.
        capture.clear();
        auto env = c.value ? brovand_common::sim::EnvOverride("BROVA_SV2_INSECURE_NO_NOISE", *c.value)
                           : brovand_common::sim::EnvOverride::unset("BROVA_SV2_INSECURE_NO_NOISE");
        EXPECT_EQ(insecure_no_noise(), c.on);
        const auto events = capture.events();
        // Turning the switch on logs exactly one event. ASSERT ends the test on a mismatch, before
        // events[0] could be read from an empty list.
        ASSERT_EQ(events.size(), c.on ? 1U : 0U);
        if (c.on) {
            EXPECT_EQ(events[0].level, brovand_common::log::Level::Error);
            EXPECT_TRUE(events[0].message.starts_with("*** SV2 NOISE DISABLED — CLEARTEXT TRANSPORT ***"));
            EXPECT_EQ(events[0].field("env"), "BROVA_SV2_INSECURE_NO_NOISE");
        }
    }
}

}  // namespace

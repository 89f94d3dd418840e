#include "bridge_fixture.hpp"

#include <brovand_common/select.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_bridge::client::BridgeClient;
using brovand_bridge::client::BridgeClientError;
using brovand_bridge::client::BridgeError;
using brovand_bridge::client::resolve_pair_address;
using brovand_bridge::records::PairResponse;
using brovand_common::runtime::Task;
using brovand_common::sim::LOOPBACK_RESET;
using brovand_common::sim::LoopbackReply;
using bridge_test::Fixture;

using PairResult = std::expected<PairResponse, BridgeError>;

Task<PairResult> pair_once(BridgeClient* client) {
    return client->pair(bridge_test::test_key(), "brovaos-s9-aabbcc001122", "AA:BB:CC:00:11:22", "Antminer S9",
                        "miner-1", 8080);
}

// Pairs under a virtual-time limit; none when the pairing was still retrying.
std::optional<PairResult> pair_within(Fixture& f, BridgeClient& client, std::chrono::seconds limit) {
    auto body = [](BridgeClient* c, brovand_common::clock::Clock* clock,
                   std::chrono::seconds l) -> Task<std::optional<PairResult>> {
        auto pairing = pair_once(c);
        auto sleep = clock->sleep(l);
        auto first = co_await brovand_common::runtime::select(std::move(pairing), std::move(sleep));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    };
    auto r = brovand_common::sim::run_until(f.io, *f.clock, body(&client, f.clock.get(), limit));
    if (!r || !*r) {
        ADD_FAILURE() << "the pairing task did not end";
        return std::nullopt;
    }
    return std::move(**r);
}

std::vector<std::string> backoffs(const Fixture& f, std::string_view message) {
    std::vector<std::string> out;
    for (const auto& e : f.capture.with_message(message)) out.push_back(e.field("backoff").value_or("?"));
    return out;
}

TEST(BridgeAddress, BaseUrlDropsTrailingSlashes) {
    boost::asio::io_context io;
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    for (const char* gateway : {"10.77.0.1", "10.77.0.1/", "10.77.0.1///"}) {
        SCOPED_TRACE(gateway);
        EXPECT_EQ(BridgeClient::create(gateway, clock)->base_url(), "http://10.77.0.1");
    }
}

TEST(BridgeAddress, PairReplyAddressesResolveAgainstTheBase) {
    struct Case {
        const char* value;
        bool telemetry;  // the origin test applies
        std::string expected;  // the address, or the start of the message
        bool ok;
    };
    const std::string base = "http://10.77.0.1";
    const Case cases[] = {
        {"", true, "http://10.77.0.1/api/v1/telemetry", true},
        {"  /custom/telemetry \n", true, "http://10.77.0.1/custom/telemetry", true},
        {"http://10.77.0.1:80/t", true, "http://10.77.0.1/t", true},
        {"HTTP://10.77.0.1/t", true, "http://10.77.0.1/t", true},
        {"relative/t", true, "http://10.77.0.1/relative/t", true},
        {"http://10.77.0.1:8080/t", true, "bridge pair response telemetry_url is outside paired bridge origin", false},
        {"https://10.77.0.1/t", true, "bridge pair response telemetry_url is outside paired bridge origin", false},
        {"http://10.77.0.2/t", true, "bridge pair response telemetry_url is outside paired bridge origin", false},
        {"ftp://10.77.0.1/t", true, "bridge pair response telemetry_url must use http or https", false},
        {"http://user@10.77.0.1/t", true, "bridge pair response telemetry_url must not include credentials", false},
        {"http://:pw@10.77.0.1/t", true, "bridge pair response telemetry_url must not include credentials", false},
        {"http:///t", true, "bridge pair response telemetry_url must include a host", false},
        {"http://[::1", true, "invalid bridge pair response telemetry_url: ", false},
        // Forms only browsers repair are refused with the parser's message.
        {"\\custom\\telemetry", true, "invalid bridge pair response telemetry_url: ", false},
        {"/custom\ttelemetry", true, "invalid bridge pair response telemetry_url: ", false},
        {"/custom\ntelemetry", true, "invalid bridge pair response telemetry_url: ", false},
        {"http://b\xc3\xbc" "cher.example/ui", false, "invalid bridge pair response proxy_url: ", false},
        {"", false, "http://10.77.0.1/", true},
        {"http://192.168.9.9:81/ui", false, "http://192.168.9.9:81/ui", true},
        {"mailto:x@y", false, "bridge pair response proxy_url must use http or https", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto r = c.telemetry ? resolve_pair_address(base, c.value, "telemetry_url", "/api/v1/telemetry", true)
                                   : resolve_pair_address(base, c.value, "proxy_url", "/", false);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
        if (r) {
            EXPECT_EQ(*r, c.expected);
        } else {
            EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected);
        }
    }
    EXPECT_EQ(resolve_pair_address("http://[::1", "", "proxy_url", "/", false).error().substr(0, 24),
              "invalid bridge base URL:");
    EXPECT_EQ(resolve_pair_address("http://", "", "proxy_url", "/", false).error(),
              "bridge pair response base_url must include a host");
}

TEST(BridgeErrors, TextsNameTheRefusal) {
    using K = BridgeError::Kind;
    EXPECT_EQ((BridgeError{K::HmacOrSkew, 0, "skew"}).message(), "HMAC mismatch or skew (HTTP 401): skew");
    EXPECT_EQ((BridgeError{K::MalformedPair, 0, "x"}).message(), "malformed pair request (HTTP 400): x");
    EXPECT_EQ((BridgeError{K::EnrollmentLocked, 0, ""}).message(),
              "enrollment locked (HTTP 403); operator must press setup button");
    EXPECT_EQ((BridgeError{K::Http, 404, "nope"}).message(), "bridge returned HTTP 404: nope");
    using C = BridgeClientError::Kind;
    EXPECT_EQ((BridgeClientError{C::Transport, 0, "refused"}).message(), "bridge transport error: refused");
    EXPECT_EQ((BridgeClientError{C::PairedToOther, 0, ""}).message(), "bridge paired to a different miner (HTTP 403)");
    EXPECT_EQ((BridgeClientError{C::Http, 503, "b"}).message(), "bridge returned HTTP 503: b");
}

TEST(BridgeAddress, PairBodyKeysInOrderAndSigned) {
    const auto key = bridge_test::test_key();
    const std::string body =
        brovand_bridge::client::pair_request_body(key, "dev\"1", "AA:BB", 1767225600, "S9", "host", 8080);
    const std::string sig = brovand_bridge::crypto::pair_signature(key, "dev\"1", "AA:BB", 1767225600);
    EXPECT_EQ(body, R"({"device_id":"dev\"1","miner_mac":"AA:BB","ts":1767225600,"hmac":")" + sig +
                        R"(","model":"S9","hostname":"host","api_port":8080})");
}

TEST(SimBridgePair, EmptyReplyPairsWithDefaultAddresses) {
    Fixture f;
    f.accessory.set_pair_body("{}");
    auto client = f.client();
    const auto r = pair_within(f, client, 10s);
    ASSERT_TRUE(r && *r) << (r ? (*r).error().message() : "");
    EXPECT_FALSE((*r)->ok);
    EXPECT_EQ((*r)->telemetry_url, client.base_url() + "/api/v1/telemetry");
    EXPECT_EQ((*r)->proxy_url, client.base_url() + "/");
    EXPECT_EQ(client.telemetry_url(), client.base_url() + "/api/v1/telemetry");
    EXPECT_EQ(client.bridge_name(), "");
    EXPECT_EQ(f.accessory.verified_pairs(), 1U);
    const auto sent = f.accessory.requests_to("/pair");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const auto json = nlohmann::ordered_json::parse(sent[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "miner_mac", "ts", "hmac", "model", "hostname", "api_port"}));
    EXPECT_EQ(json["ts"].get<std::uint64_t>(), 1767225600U);  // the test clock's wall time
}

TEST(SimBridgePair, RefusalsEndTheCallAndLeaveTheClientUnchanged) {
    struct Case {
        LoopbackReply reply;
        BridgeError::Kind kind;
        std::string message;
        const char* warn;
    };
    const Case cases[] = {
        {{400, "bad json", {}, {}}, BridgeError::Kind::MalformedPair, "malformed pair request (HTTP 400): bad json", ""},
        {{401, "skew 99s", {}, {}}, BridgeError::Kind::HmacOrSkew, "HMAC mismatch or skew (HTTP 401): skew 99s",
         "bridge /pair refused (HMAC/skew)"},
        {{403, "", {}, {}}, BridgeError::Kind::EnrollmentLocked,
         "enrollment locked (HTTP 403); operator must press setup button",
         "bridge enrollment locked; awaiting operator setup-button"},
        {{409, "Replay", {}, {}}, BridgeError::Kind::Http, "bridge returned HTTP 409: Replay", ""},
        {{409, "conflict", {}, {}}, BridgeError::Kind::Http, "bridge returned HTTP 409: conflict", ""},
        {{404, "nope", {}, {}}, BridgeError::Kind::Http, "bridge returned HTTP 404: nope", ""},
        {{201, "{}", {}, {}}, BridgeError::Kind::Http, "bridge returned HTTP 201: {}", ""},
        {{204, "", {}, {}}, BridgeError::Kind::Http, "bridge returned HTTP 204: ", ""},
        {{200, "", {}, {}}, BridgeError::Kind::Other, "decode pair response: ", ""},
        {{200, "not json", {}, {}}, BridgeError::Kind::Other, "decode pair response: ", ""},
        {{200, "null", {}, {}}, BridgeError::Kind::Other, "decode pair response: ", ""},
        {{200, R"({"telemetry_url":"http://10.9.9.9/t"})", {}, {}}, BridgeError::Kind::Other,
         "bridge pair response telemetry_url is outside paired bridge origin", ""},
        {{200, R"({"telemetry_url":"ftp://x/t"})", {}, {}}, BridgeError::Kind::Other,
         "bridge pair response telemetry_url must use http or https", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        f.accessory.push_pair(c.reply);
        auto client = f.client();
        const auto r = pair_within(f, client, 10s);
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind, c.kind);
        EXPECT_EQ(r->error().message().substr(0, c.message.size()), c.message);
        EXPECT_EQ(client.telemetry_url(), std::nullopt);
        EXPECT_EQ(client.proxy_url(), std::nullopt);
        EXPECT_EQ(client.bridge_name(), std::nullopt);
        if (*c.warn) {
            EXPECT_EQ(f.count(c.warn), 1U);
        }
    }
}

TEST(SimBridgePair, ReplayRetriesAfterOneSecondWithANewSignature) {
    Fixture f;
    f.accessory.push_pair({409, "replay detected", {}, {}});
    auto client = f.client();
    const auto start = f.clock->now();
    const auto r = pair_within(f, client, 60s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.clock->now() - start, 1s);
    EXPECT_EQ(f.count("bridge /pair 409-replay; refreshing ts and re-signing"), 1U);
    const auto sent = f.accessory.requests_to("/pair");
    ASSERT_EQ(sent.size(), 2U);
    const auto a = nlohmann::json::parse(sent[0].body);
    const auto b = nlohmann::json::parse(sent[1].body);
    EXPECT_EQ(b["ts"].get<std::uint64_t>(), a["ts"].get<std::uint64_t>() + 1);
    EXPECT_NE(a["hmac"], b["hmac"]);
}

TEST(SimBridgePair, TimestampsRiseEvenWhenTheClockStepsBack) {
    Fixture f;
    f.accessory.push_pair({409, "replay detected", {}, {}});
    f.accessory.push_pair({409, "replay detected", {}, {}});
    // Each retry waits one second; the wall clock is set back between them.
    auto stepper = [](brovand_common::sim::TestClock* clock) -> Task<void> {
        co_await clock->sleep(500ms);
        clock->set_wall(clock->wall_now() - 3600s);
    };
    brovand_common::runtime::TaskScope scope(brovand_common::sim::detail::executor_of(f.io));
    scope.spawn(stepper(f.clock.get()));
    auto client = f.client();
    const auto r = pair_within(f, client, 60s);
    ASSERT_TRUE(r && *r);
    const auto sent = f.accessory.requests_to("/pair");
    ASSERT_EQ(sent.size(), 3U);
    std::vector<std::uint64_t> ts;
    for (const auto& s : sent) ts.push_back(nlohmann::json::parse(s.body)["ts"].get<std::uint64_t>());
    EXPECT_EQ(ts[1], ts[0] + 1);
    EXPECT_EQ(ts[2], ts[1] + 1);
    EXPECT_EQ(f.accessory.replays(), 0U);
}

TEST(SimBridgePair, UnreachableAndFaultyAccessoryBackOffToAMinute) {
    Fixture f;
    // No answer (reset), a 502 between them continues the same sequence.
    for (int i = 0; i < 3; ++i) f.accessory.push_pair({LOOPBACK_RESET, "", {}, {}});
    f.accessory.push_pair({502, "bad gateway", {}, {}});
    for (int i = 0; i < 3; ++i) f.accessory.push_pair({LOOPBACK_RESET, "", {}, {}});
    auto client = f.client();
    const auto start = f.clock->now();
    const auto r = pair_within(f, client, 600s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(backoffs(f, "bridge unreachable; backing off"),
              (std::vector<std::string>{"5s", "10s", "20s", "60s", "60s", "60s"}));
    const auto fives = f.capture.with_message("bridge 5xx; backing off");
    ASSERT_EQ(fives.size(), 1U);
    EXPECT_EQ(fives[0].field("backoff"), "40s");
    EXPECT_EQ(fives[0].field("status"), "502");
    EXPECT_EQ(fives[0].field("body"), "bad gateway");
    EXPECT_EQ(f.clock->now() - start, 5s + 10s + 20s + 40s + 60s + 60s + 60s);
}

TEST(SimBridgePair, NoAccessoryAtAllKeepsRetrying) {
    Fixture f;
    std::string dead;
    {
        brovand_common::sim::LoopbackHttpServer gone;
        dead = "127.0.0.1:" + std::to_string(gone.port());
    }
    auto client = f.client(dead);
    const auto r = pair_within(f, client, 200s);
    EXPECT_FALSE(r.has_value()) << "still retrying, never failed";
    EXPECT_EQ(backoffs(f, "bridge unreachable; backing off"),
              (std::vector<std::string>{"5s", "10s", "20s", "40s", "60s", "60s", "60s"}));
}

TEST(SimBridgePair, UnsyncedClockWaitsFifteenSecondsTwentyTimesThenAMinute) {
    Fixture f;
    for (int i = 0; i < 22; ++i) f.accessory.push_pair({503, "clock not synced", {}, {}});
    auto client = f.client();
    const auto start = f.clock->now();
    const auto r = pair_within(f, client, 3600s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(f.count("bridge clock still not synced after 5 min; slow retry"), 2U);
    EXPECT_EQ(f.clock->now() - start, 20 * 15s + 2 * 60s);
    EXPECT_TRUE(backoffs(f, "bridge 5xx; backing off").empty());
}

TEST(SimBridgePair, RedirectIsNotFollowed) {
    Fixture f;
    brovand_common::sim::LoopbackHttpServer elsewhere;
    elsewhere.route("/pair", {200, "{}", {}, {}});
    f.accessory.push_pair({302, "", {{"Location", elsewhere.base_url() + "/pair"}}, {}});
    auto client = f.client();
    const auto r = pair_within(f, client, 10s);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ((*r).error().kind, BridgeError::Kind::Http);
    EXPECT_EQ((*r).error().status, 302);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the signed body reached another host";
}

TEST(SimBridgePair, SuccessKeepsTheResolvedAddresses) {
    Fixture f;
    f.accessory.set_pair_body(R"({"ok":true,"bridge_name":"den","proxy_url":"http://192.168.9.9/ui",)"
                              R"("telemetry_url":" /custom/telemetry "})");
    auto client = f.client();
    const auto r = pair_within(f, client, 10s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(client.telemetry_url(), client.base_url() + "/custom/telemetry");
    EXPECT_EQ(client.proxy_url(), "http://192.168.9.9/ui");
    EXPECT_EQ(client.bridge_name(), "den");
    EXPECT_EQ((*r)->proxy_url, "http://192.168.9.9/ui");
}

}  // namespace

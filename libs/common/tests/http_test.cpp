#include <brovand_common/http.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace http = brovand_common::http;
using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;

TEST(HttpStatusText, CanonicalPhrasesAndUnknown) {
    struct Case {
        std::uint16_t code;
        const char* text;
    };
    for (const Case& c : {Case{200, "200 OK"}, Case{401, "401 Unauthorized"}, Case{403, "403 Forbidden"},
                          Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
                          Case{299, "299 <unknown status code>"}, Case{599, "599 <unknown status code>"}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(http::status_text(c.code), c.text);
    }
}

TEST(HttpHeaderValue, OnlyTabAmongControlCharacters) {
    EXPECT_TRUE(http::header_value_ok("Bearer abc\tdef"));
    EXPECT_FALSE(http::header_value_ok("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(http::header_value_ok(std::string("a\0b", 3)));
    EXPECT_FALSE(http::header_value_ok("a\x7f"));
}

TEST(SimHttpClient, GetRecordsHeadersAndReturnsAnyStatus) {
    LoopbackHttpServer server;
    server.route("/ok", LoopbackReply{200, R"({"a":1})", {}, {}});
    server.route("/denied", LoopbackReply{401, "no", {}, {}});
    http::Client client(http::ClientOptions{500ms, false, std::nullopt});

    auto ok = client.get(server.base_url() + "/ok?x=1", {{"Authorization", "Bearer k"}, {"X-Api-Key", "k"}});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"a":1})");
    auto denied = client.get(server.base_url() + "/denied", {});
    ASSERT_TRUE(denied.has_value()) << denied.error();
    EXPECT_EQ(denied->status, 401);
    auto missing = client.get(server.base_url() + "/nothing", {});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/ok?x=1");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
    EXPECT_EQ(reqs[0].header("X-API-KEY"), "k");
    EXPECT_FALSE(reqs[1].header("Authorization").has_value());
}

TEST(SimHttpClient, RedirectIsNotFollowed) {
    LoopbackHttpServer server;
    server.route("/a", LoopbackReply{302, "", {{"Location", server.base_url() + "/b"}}, {}});
    server.route("/b", LoopbackReply{200, "{}", {}, {}});
    http::Client client(http::ClientOptions{500ms, false, std::nullopt});
    auto r = client.get(server.base_url() + "/a", {{"Authorization", "Bearer secret"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 302);
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(SimHttpClient, WholeRequestTimeout) {
    LoopbackHttpServer server;
    server.route("/slow", LoopbackReply{200, "{}", {}, 300ms});
    http::Client client(http::ClientOptions{80ms, false, std::nullopt});
    auto r = client.get(server.base_url() + "/slow", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
}

TEST(SimHttpClient, HeaderWithControlCharacterIsNotSent) {
    LoopbackHttpServer server;
    http::Client client(http::ClientOptions{500ms, false, std::nullopt});
    auto r = client.get(server.base_url() + "/x", {{"Cookie", "a=b\r\nX-Injected: 1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(server.requests().empty());
}

TEST(SimHttpClient, TlsVerificationOnByDefaultOffWhenAsked) {
    LoopbackHttpServer server(true);
    server.route("/t", LoopbackReply{200, "{}", {}, {}});
    const std::string url = server.base_url() + "/t";

    http::Client verifying(http::ClientOptions{2000ms, false, std::nullopt});
    auto refused = verifying.get(url, {});
    EXPECT_FALSE(refused.has_value());

    http::Client trusting(http::ClientOptions{2000ms, false, server.certificate_pem()});
    auto trusted = trusting.get(url, {});
    ASSERT_TRUE(trusted.has_value()) << trusted.error();
    EXPECT_EQ(trusted->status, 200);

    http::Client lax(http::ClientOptions{2000ms, true, std::nullopt});
    auto accepted = lax.get(url, {});
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->status, 200);
}

TEST(SimHttpClient, PostSendsTheBodyAndFollowsNoRedirect) {
    LoopbackHttpServer server;
    server.route("/hook", LoopbackReply{204, "", {}, {}});
    server.route("/moved", LoopbackReply{307, "", {{"Location", server.base_url() + "/hook"}}, {}});
    server.route("/reset", LoopbackReply{brovand_common::sim::LOOPBACK_RESET, "", {}, {}});
    http::Client client(http::ClientOptions{2000ms, false, std::nullopt});
    const std::string body(3000, 'x');  // past curl's threshold for "Expect: 100-continue"

    auto sent = client.post(server.base_url() + "/hook", {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->status, 204);
    auto moved = client.post(server.base_url() + "/moved", {}, "{}");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->status, 307);
    EXPECT_FALSE(client.post(server.base_url() + "/reset", {}, "{}").has_value());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].header("Expect"));
    EXPECT_EQ(reqs[1].target, "/moved");
}

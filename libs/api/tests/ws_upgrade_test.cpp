// The "/ws" handshake: the checks in their order with their texts, the
// accept key, and the 101 answer.

#include <brovand_api/http/upgrade.hpp>
#include <brovand_api/websocket/upgrade.hpp>

#include "app_state_fixture.hpp"

#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = brovand_api::http;
namespace websocket = brovand_api::websocket;

constexpr std::string_view SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

http::Request handshake(http::Method method, std::vector<std::pair<std::string, std::string>> fields,
                        int version = 11) {
    http::Request r;
    r.method = method;
    r.method_text = std::string(http::method_name(method));
    r.path = "/ws";
    r.version = version;
    for (auto& [name, value] : fields) r.headers.add(std::move(name), std::move(value));
    return r;
}

std::vector<std::pair<std::string, std::string>> valid_fields() {
    return {{"Host", "unit"},
            {"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", std::string(SAMPLE_KEY)}};
}

std::vector<std::pair<std::string, std::string>> without(std::string_view name) {
    auto fields = valid_fields();
    std::erase_if(fields, [name](const auto& f) { return f.first == name; });
    return fields;
}

std::vector<std::pair<std::string, std::string>> with(std::string_view name, std::string value) {
    auto fields = without(name);
    fields.emplace_back(std::string(name), std::move(value));
    return fields;
}

TEST(ApiWsUpgrade, ChecksRunInOrderAndTheFirstFailureAnswers) {
    const std::string CONNECTION = "Connection header did not include 'upgrade'";
    const std::string UPGRADE = "`Upgrade` header did not include 'websocket'";
    const std::string VERSION = "`Sec-WebSocket-Version` header did not include '13'";
    const std::string KEY = "`Sec-WebSocket-Key` header missing";
    struct Case {
        const char* name;
        http::Request request;
        std::uint16_t status;  // 0: accepted
        std::string body;
    };
    auto no_upgrade_old_version = without("Upgrade");
    std::erase_if(no_upgrade_old_version, [](const auto& f) { return f.first == "Sec-WebSocket-Version"; });
    no_upgrade_old_version.emplace_back("Sec-WebSocket-Version", "8");
    auto first_connection_counts = without("Connection");
    first_connection_counts.emplace_back("Connection", "close");
    first_connection_counts.emplace_back("Connection", "upgrade");
    auto chat = valid_fields();
    chat.emplace_back("Sec-WebSocket-Protocol", "chat");

    const std::vector<Case> cases = {
        {"valid", handshake(http::Method::Get, valid_fields()), 0, ""},
        {"HEAD with every header", handshake(http::Method::Head, valid_fields()), 405, "Request method must be `GET`"},
        {"POST", handshake(http::Method::Post, valid_fields()), 405, "Request method must be `GET`"},
        {"keep-alive, Upgrade and WebSocket",
         handshake(http::Method::Get, with("Upgrade", "WebSocket")), 0, ""},
        {"connection listing", handshake(http::Method::Get, with("Connection", "keep-alive, Upgrade")), 0, ""},
        {"upgrade as a plain substring", handshake(http::Method::Get, with("Connection", "xUPGRADEx")), 0, ""},
        {"no connection", handshake(http::Method::Get, without("Connection")), 400, CONNECTION},
        {"connection close", handshake(http::Method::Get, with("Connection", "close")), 400, CONNECTION},
        {"only the first connection field", handshake(http::Method::Get, first_connection_counts), 400, CONNECTION},
        {"connection not UTF-8", handshake(http::Method::Get, with("Connection", "upgrade \xff")), 400, CONNECTION},
        {"no upgrade, version 8 too", handshake(http::Method::Get, no_upgrade_old_version), 400, UPGRADE},
        {"upgrade with a list", handshake(http::Method::Get, with("Upgrade", "websocket, h2c")), 400, UPGRADE},
        {"version 8", handshake(http::Method::Get, with("Sec-WebSocket-Version", "8")), 400, VERSION},
        {"version 13 twice in one field", handshake(http::Method::Get, with("Sec-WebSocket-Version", "13, 13")), 400,
         VERSION},
        {"no key", handshake(http::Method::Get, without("Sec-WebSocket-Key")), 400, KEY},
        {"key not Base64", handshake(http::Method::Get, with("Sec-WebSocket-Key", "abc")), 0, ""},
        {"subprotocol offered", handshake(http::Method::Get, chat), 0, ""},
        {"HTTP/1.0", handshake(http::Method::Get, valid_fields(), 10), 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"HTTP/1.0 with the version check failing first",
         handshake(http::Method::Get, with("Sec-WebSocket-Version", "8"), 10), 400, VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<http::Response> refusal = websocket::check_handshake(c.request);
        if (c.status == 0) {
            EXPECT_FALSE(refusal.has_value());
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->body, c.body);
        EXPECT_EQ(refusal->content_type(), "text/plain; charset=utf-8");
        EXPECT_EQ(refusal->upgrade, nullptr);
        // RFC 6455 4.4: a refused version is answered with the version served.
        EXPECT_EQ(refusal->headers.get("sec-websocket-version"),
                  c.body == VERSION ? std::optional<std::string_view>("13") : std::nullopt);
    }
}

TEST(ApiWsUpgrade, AcceptKeyIsComputedFromTheKeyAsReceived) {
    struct Case {
        std::string key;
        std::string accept;
    };
    const std::vector<Case> cases = {
        // RFC 6455, section 1.3.
        {std::string(SAMPLE_KEY), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        // Neither decoded nor checked for length.
        {"abc", "zwKd5BnoWxQ6GxTxxSmBSHGHX9M="},
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
        {std::string(200, 'k'), "HXr7Nbki1tHdEVpq+a7G7IV4VJU="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(websocket::accept_key(c.key), c.accept);
    }
}

TEST(ApiWsUpgrade, AcceptedRequestGetsOurOwn101) {
    brovand_common::sim::TempRoot root;
    auto state = brovand_api::test::app_state(root.root());
    boost::asio::io_context io;
    auto fields = valid_fields();
    fields.emplace_back("Sec-WebSocket-Protocol", "chat");
    auto done = brovand_common::sim::run_until(io, websocket::ws_upgrade(handshake(http::Method::Get, fields), state));
    ASSERT_TRUE(done.has_value() && done->has_value());
    const http::Response& r = **done;
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.body.empty());
    ASSERT_NE(r.upgrade, nullptr);
    // The server adds "connection: upgrade"; nothing else is sent, no
    // subprotocol whatever the client offered.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"upgrade", "websocket"}, {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
    EXPECT_EQ(r.headers.fields(), expected);
    // Nothing is counted before a session runs.
    EXPECT_EQ(state->active_ws_sessions->load(), 0u);
}

}  // namespace

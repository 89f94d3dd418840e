#include <brovand_common/http.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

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
    const std::string body(3000, 'x');  // a body larger than some clients send without "Expect: 100-continue"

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

TEST(SimHttpClient, TlsChecksTheNameItConnectedToAndSendsItAsSni) {
    struct Case {
        const char* name;
        const char* cert_names;
        const char* host;
        bool ok;
    };
    for (const Case& c : {Case{"name matches", "DNS:localhost", "localhost", true},
                          Case{"address matches", "IP:127.0.0.1", "127.0.0.1", true},
                          Case{"name not on the certificate", "DNS:other.example,IP:127.0.0.1", "localhost", false},
                          Case{"address not on the certificate", "DNS:localhost", "127.0.0.1", false},
                          Case{"no partial wildcard", "DNS:*.localhost", "localhost", false}}) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(true, c.cert_names);
        server.route("/t", LoopbackReply{200, "ok", {}, {}});
        // The certificate itself is trusted: only the name can fail.
        http::Client client(http::ClientOptions{2000ms, false, server.certificate_pem()});
        auto r = client.post_classified(fmt::format("https://{}:{}/t", c.host, server.port()), {}, "{}");
        if (!c.ok) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, http::ErrorKind::Connect);
            EXPECT_EQ(r.error().text, fmt::format("error sending request: SSL: no alternative certificate subject name "
                                                  "matches target host name '{}'",
                                                  c.host));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->body, "ok");
        ASSERT_EQ(server.requests().size(), 1u);
        // An address is never sent as a name.
        EXPECT_EQ(server.requests()[0].server_name, std::string_view(c.host) == "localhost" ? "localhost" : "");
    }
}

TEST(SimHttpClient, TrustAnchorsReplaceTheSystemStore) {
    LoopbackHttpServer server(true);
    LoopbackHttpServer other(true);
    server.route("/t", LoopbackReply{200, "{}", {}, {}});
    // Another self-signed certificate as the only anchor: the chain fails.
    http::Client client(http::ClientOptions{2000ms, false, other.certificate_pem()});
    auto r = client.post_classified(server.base_url() + "/t", {}, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, http::ErrorKind::Connect);
    EXPECT_TRUE(r.error().text.starts_with("error sending request: SSL certificate problem: ")) << r.error().text;
    // A text without a certificate trusts nothing.
    http::Client empty(http::ClientOptions{2000ms, false, std::string("not a certificate")});
    auto none = empty.post_classified(server.base_url() + "/t", {}, "{}");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, http::ErrorKind::Connect);
    EXPECT_TRUE(server.requests().empty());
}

namespace {

// One connection per reply: reads a request head (and its Content-Length
// body), records it, writes the canned bytes as they are and closes. For
// framings the loopback server never sends.
class RawServer {
public:
    explicit RawServer(std::vector<std::string> replies) : m_replies(std::move(replies)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "raw server socket";
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::jthread([this] {
            for (const std::string& reply : m_replies) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                while (true) {
                    const std::size_t end = got.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        const std::size_t cl = got.find("Content-Length: ");
                        const std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                        if (got.size() >= end + 4 + want) break;
                    }
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_seen.push_back(got);
                }
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread = {};
        ::close(m_fd);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::vector<std::string> m_replies;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
    std::jthread m_thread;
};

}  // namespace

TEST(SimHttpClient, ResponseFramingsAndWhatACutOrOversizedOneFailsAs) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::size_t> cap;
        std::uint16_t status;  // 0: fails
        std::string body;      // the body, or the error text
        http::ErrorKind kind;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const std::vector<Case> cases{
        {"chunked", chunked, std::nullopt, 200, "hello world", {}},
        {"chunked at the cap", chunked, 11, 200, "hello world", {}},
        {"chunked past the cap", chunked, 10, 0, "response exceeds 10 bytes", http::ErrorKind::TooLarge},
        {"length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4, 0, "response exceeds 4 bytes",
         http::ErrorKind::TooLarge},
        {"body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nuntil close", std::nullopt, 200, "until close", {}},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         std::nullopt, 201, "ok", {}},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt, 0,
         "error sending request: transfer closed with outstanding read data remaining", http::ErrorKind::Body},
        {"no reply", "", std::nullopt, 0, "error sending request: Empty reply from server", http::ErrorKind::Request},
    };
    std::vector<std::string> replies;
    for (const Case& c : cases) replies.push_back(c.reply);
    RawServer server(replies);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Client client(http::ClientOptions{2000ms, false, std::nullopt, c.cap});
        auto r = client.post_classified(fmt::format("http://127.0.0.1:{}/x", server.port()), {}, "{}");
        if (c.status == 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().text, c.body);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST(SimHttpClient, RequestHeadCarriesHostPortAndUrlCredentials) {
    RawServer server({"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"});
    http::Client client(http::ClientOptions{2000ms, false, std::nullopt});
    const std::string base = fmt::format("http://rpc%3Auser:p%40ss@127.0.0.1:{}", server.port());
    ASSERT_TRUE(client.get(base + "/a?b=1#frag", {}).has_value());
    // A credential the caller names wins over the URL's.
    ASSERT_TRUE(client.post(base, {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}}, "").has_value());
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("GET /a?b=1 HTTP/1.1\r\n")) << seen[0];
    EXPECT_NE(seen[0].find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << seen[0];
    // base64("rpc:user:p@ss")
    EXPECT_NE(seen[0].find("\r\nAuthorization: Basic cnBjOnVzZXI6cEBzcw==\r\n"), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[1].starts_with("POST / HTTP/1.1\r\n")) << seen[1];
    EXPECT_NE(seen[1].find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << seen[1];
    EXPECT_EQ(seen[1].find("Basic"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find("\r\nContent-Length: 0\r\n"), std::string::npos) << seen[1];
}

TEST(SimHttpClient, TransportFailuresCarryTheirKind) {
    LoopbackHttpServer slow;
    slow.route("/slow", LoopbackReply{200, "{}", {}, 300ms});
    struct Case {
        const char* name;
        std::string url;
        http::ErrorKind kind;
        const char* text_start;
    };
    for (const Case& c : {Case{"refused", "http://127.0.0.1:1/x", http::ErrorKind::Connect,
                               "error sending request: Failed to connect to 127.0.0.1 port 1 after "},
                          Case{"slow", slow.base_url() + "/slow", http::ErrorKind::Timeout,
                               "error sending request: Operation timed out after "},
                          Case{"other scheme", "ftp://127.0.0.1/x", http::ErrorKind::Request,
                               "error sending request: Protocol \"ftp\" not supported"},
                          Case{"bad port", "http://127.0.0.1:99999/x", http::ErrorKind::Request,
                               "error sending request: URL rejected: Port number"}}) {
        SCOPED_TRACE(c.name);
        http::Client client(http::ClientOptions{80ms, false, std::nullopt});
        auto r = client.post_classified(c.url, {}, "{}");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_TRUE(r.error().text.starts_with(c.text_start)) << r.error().text;
    }
}

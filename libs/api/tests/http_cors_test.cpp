#include <brovand_api/http/cors.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http = brovand_api::http;

http::Request with_host(const char* host) {
    http::Request r;
    if (host != nullptr) r.headers.add("Host", host);
    return r;
}

TEST(ApiCors, OriginRuleTable) {
    struct Case {
        std::string origin;
        const char* host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"http://localhost:5173", nullptr, true},
        {"https://localhost", nullptr, true},
        {"http://127.0.0.1:8080", nullptr, true},
        // Only the exact loopback names, and only with a scheme.
        {"http://localhost.evil.com", nullptr, false},
        {"http://localhostx:80", nullptr, false},
        {"http://127.0.0.10", nullptr, false},
        {"http://127.0.0.1.nip.io", nullptr, false},
        {"localhost:3000", nullptr, false},
        {"ftp://localhost", nullptr, false},
        {"HTTP://localhost", nullptr, false},
        // Names under "local", with or without a scheme or port.
        {"http://miner.local", nullptr, true},
        {"http://antminer-3.local:8080", nullptr, true},
        {"http://a.local:1", nullptr, true},
        {"http://a.localhost:1", nullptr, false},
        {"https://local", nullptr, true},
        {"miner.local", nullptr, true},
        {"http://miner.local.", nullptr, false},
        {"http://miner.locals", nullptr, false},
        {"http://miner.LOCAL", nullptr, false},
        // The port colon in the last, partly overlapping word of the authority.
        {"http://abcdefghi.local:1", nullptr, true},
        {"http://abcdefgh.local", nullptr, true},
        {"http://abcdefghij.loca:l", nullptr, false},
        {"http://miner.local:80:90", nullptr, true},
        // A scheme cut short is no scheme.
        {"http:/localhost", nullptr, false},
        {"https:/localhost", nullptr, false},
        {"http:", nullptr, false},
        // The page the server was reached as: authority equal to Host.
        {"http://192.168.1.50:8080", "192.168.1.50:8080", true},
        {"http://192.168.1.50:8080", "192.168.1.50", false},
        // Same length, one byte apart: in a whole word, then in the tail.
        {"http://192.168.1.50:8080", "192.168.1.51:8080", false},
        {"http://192.168.1.50:8080", "192.168.1.50:8081", false},
        {"http://192.168.1.50:8080", "292.168.1.50:8080", false},
        {"http://192.168.1.50", "192.168.1.50", true},
        {"http://192.168.1.50", nullptr, false},
        {"http://[::1]:8080", "[::1]:8080", true},
        // Bytes outside tab and printable ASCII refuse the whole value.
        {"http://localhost\x7f", nullptr, false},
        {"http://miner\xc3\xa9.local", nullptr, false},
        {"http://10.0.0.2\t", "10.0.0.2\t", true},
        {"http://10.0.0.2", "10.0.0.2\x01", false},
        {"", nullptr, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.origin);
        EXPECT_EQ(brovand_api::cors_origin_allowed(tc.origin, with_host(tc.host)), tc.allowed);
    }
}

// The Host field is found whatever the case of its name, and only under
// that name: every byte value at every place of it.
TEST(ApiCors, SameHostFindsTheHostFieldByItsNameInAnyCase) {
    const std::string host = "host";
    for (std::size_t at = 0; at < host.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            std::string name = host;
            name[at] = static_cast<char>(b);
            http::Request r;
            r.headers.add("Accept", "*/*");
            r.headers.add(name, "10.0.0.2");
            const bool named_host = b == host[at] || b == host[at] - 0x20;
            ASSERT_EQ(brovand_api::cors_origin_allowed("http://10.0.0.2", r), named_host)
                << "byte " << b << " at " << at;
        }
    }
    // The first Host field counts; a longer or shorter name is another field.
    http::Request r;
    r.headers.add("Hosts", "10.0.0.2");
    r.headers.add("Hos", "10.0.0.2");
    EXPECT_FALSE(brovand_api::cors_origin_allowed("http://10.0.0.2", r));
    r.headers.add("HoSt", "10.0.0.3");
    r.headers.add("host", "10.0.0.2");
    EXPECT_FALSE(brovand_api::cors_origin_allowed("http://10.0.0.2", r));
    EXPECT_TRUE(brovand_api::cors_origin_allowed("http://10.0.0.3", r));
}

TEST(ApiCors, PreflightAndDecoration) {
    http::Request head = with_host("unit");
    head.headers.add("Origin", "http://localhost:3000");
    const http::Response pre = http::cors_preflight(head);
    EXPECT_EQ(pre.status, 200);
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.headers.get("access-control-allow-origin"), "http://localhost:3000");
    EXPECT_EQ(pre.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(pre.headers.get("access-control-allow-headers"), "content-type,accept,authorization");
    EXPECT_FALSE(pre.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(pre.headers.contains("access-control-max-age"));

    http::Request foreign = with_host("unit");
    foreign.headers.add("Origin", "http://evil.example");
    http::Response answer = http::Response::text(403, "no");
    http::cors_decorate(foreign, answer);
    EXPECT_FALSE(answer.headers.contains("access-control-allow-origin"));
    EXPECT_EQ(answer.headers.get("vary"), http::CORS_VARY);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "no");
}

}  // namespace

// The Job Declaration connection test against a loopback node and
// loopback (or absent) Stratum V2 endpoints.

#include <brovand_api/routes/protocol/jd.hpp>

#include <brovand_common/sim/loopback_http.hpp>

#include "route_call_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

namespace jd = brovand_api::routes::jd;
using brovand_common::runtime::Task;
using brovand_common::sim::LoopbackReply;
using brovand_common::sim::LoopbackRequest;
using nlohmann::json;

LoopbackReply reply(std::uint16_t status, std::string body) {
    LoopbackReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A port nothing listens on (bound once, then released).
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class SimApiJdConnection : public brovand_api::test::RouteCallFixture {
protected:
    SimApiJdConnection() {
        node.handle_path("/", [this](const LoopbackRequest& r) { return answer(r); });
        options.rpc_timeout = std::chrono::milliseconds(2000);
    }

    LoopbackReply answer(const LoopbackRequest& r) {
        const json req = json::parse(r.body, nullptr, false);
        const std::string method = req.value("method", "");
        if (method == "getblockchaininfo") return info_reply;
        if (method == "getblocktemplate") return template_reply;
        return reply(404, "");
    }
    static LoopbackReply ok(const std::string& result) {
        return reply(200, R"({"result":)" + result + R"(,"error":null,"id":"brovand-jd-test"})");
    }
    json check(jd::JdConfigRequest r) {
        auto done = brovand_common::sim::run_until(io, *clock, jd::check_bitcoind_rpc(r, tmp.root(), options, clock));
        EXPECT_TRUE(done && *done);
        return **done;
    }
    jd::JdConfigRequest settings() const {
        jd::JdConfigRequest r;
        r.bitcoind_rpc_url = node.base_url();
        return r;
    }

    jd::JdCheckOptions options;
    brovand_common::sim::LoopbackHttpServer node;
    LoopbackReply info_reply = ok(R"({"chain":"main","blocks":5,"headers":5,"initialblockdownload":false,"size_on_disk":9})");
    LoopbackReply template_reply = ok(R"({"height":6,"previousblockhash":"00ab","transactions":[{},{}]})");
};

TEST_F(SimApiJdConnection, NodeOutcomesBecomeCheckObjects) {
    struct Case {
        const char* name;
        LoopbackReply info;
        LoopbackReply tpl;
        std::string status;
        json code;
        std::string message;
    };
    const LoopbackReply good_tpl = template_reply;
    const Case cases[] = {
        {"ready", info_reply, good_tpl, "template_ready", nullptr,
         "Bitcoin Core RPC is reachable and getblocktemplate returned a candidate template."},
        {"syncing", ok(R"({"initialblockdownload":true})"), good_tpl, "initial_sync", nullptr, ""},
        {"no ibd flag", ok(R"({"chain":"main"})"), good_tpl, "initial_sync", nullptr, ""},
        {"warming up", reply(200, R"({"result":null,"error":{"code":-28,"message":"Loading block index..."}})"), good_tpl,
         "rpc_error", -28, "Loading block index..."},
        {"unauthorized", reply(401, "nope"), good_tpl, "rpc_error", nullptr,
         "Bitcoin Core RPC returned HTTP status 401 Unauthorized"},
        {"null result", reply(200, R"({"result":null,"error":null})"), good_tpl, "rpc_error", nullptr,
         "Bitcoin Core RPC response did not include a result"},
        {"not json", reply(200, "<html>"), good_tpl, "rpc_error", nullptr, ""},
        {"template refused", info_reply, reply(200, R"({"result":null,"error":{"code":-10,"message":"no peers"}})"),
         "template_unavailable", -10, "no peers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info_reply = c.info;
        template_reply = c.tpl;
        const json got = check(settings());
        EXPECT_EQ(got["status"], c.status) << got;
        EXPECT_EQ(got["ok"], c.status == "template_ready");
        if (c.status == "rpc_error" || c.status == "template_unavailable") {
            EXPECT_EQ(got["rpc_error_code"], c.code);
        }
        if (!c.message.empty()) {
            EXPECT_EQ(got["message"], c.message);
        }
        if (c.status == "template_ready") {
            EXPECT_EQ(got["template_transaction_count"], 2);
            EXPECT_EQ(got["template_height"], 6);
            EXPECT_EQ(got["pruned"], nullptr);
            EXPECT_EQ(got["blocks"], 5);
        }
        if (c.status == "rpc_error") {
            EXPECT_EQ(got["rpc_reachable"], false);
        }
    }
    info_reply = reply(200, R"({"result":)" + std::string(20 * 1024 * 1024, ' ') + "1}");
    EXPECT_EQ(check(settings())["message"], "Bitcoin Core RPC response read failed: response exceeds 16777216 bytes");
}

TEST_F(SimApiJdConnection, CredentialsComeFromTheCookieOrTheSettings) {
    jd::JdConfigRequest r = settings();
    r.bitcoind_rpc_password = "pw";
    (void)check(r);
    EXPECT_EQ(node.requests().back().header("authorization"), "Basic OnB3");  // ":pw"
    const std::size_t before = node.requests().size();
    r.bitcoind_rpc_password = "";
    (void)check(r);
    EXPECT_EQ(node.requests().back().header("authorization"), std::nullopt);
    EXPECT_GT(node.requests().size(), before);
    const json body = json::parse(node.requests().back().body);
    EXPECT_EQ(body, json::parse(R"({"id":"brovand-jd-test","jsonrpc":"1.0","method":"getblocktemplate",)"
                                R"("params":[{"rules":["segwit"]}]})"));

    tmp.write("/var/lib/bitcoin/.cookie", "__cookie__:a:b\n");
    r.bitcoind_rpc_cookie = " /var/lib/bitcoin/.cookie ";
    r.bitcoind_rpc_user = "ignored";
    (void)check(r);
    EXPECT_EQ(node.requests().back().header("authorization"), "Basic X19jb29raWVfXzphOmI=");  // __cookie__:a:b
}

TEST_F(SimApiJdConnection, OnlyASmallRegularFileNamedCookieIsRead) {
    namespace fs = std::filesystem;
    tmp.write("/data/brovand.toml", "[job_declaration]\nbitcoind_rpc_password = \"x:y\"\n");
    tmp.write("/data/other", "u:p");
    tmp.write("/big/.cookie", std::string(1025, 'a') + ":b");
    tmp.write("/nocolon/.cookie", "justtext");
    fs::create_directories(tmp.root().resolve("/fifo"));
    ASSERT_EQ(::mkfifo(tmp.root().resolve("/fifo/.cookie").c_str(), 0600), 0);
    fs::create_directories(tmp.root().resolve("/dev"));
    fs::create_symlink("/dev/zero", tmp.root().resolve("/dev/zero"));
    fs::create_directories(tmp.root().resolve("/link"));
    fs::create_symlink(tmp.root().resolve("/data/other"), tmp.root().resolve("/link/.cookie"));
    fs::create_symlink("/dev/zero", tmp.root().resolve("/link/zero.cookie"));
    const std::string rule =
        "Failed to read Bitcoin Core RPC cookie: only a regular file named .cookie of at most 1024 bytes is read";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/data/brovand.toml", rule},
        {"/dev/zero", rule},
        {"/fifo/.cookie", rule},
        {"/link/.cookie", rule},
        {"/big/.cookie", rule},
        {"/nocolon/.cookie", "Bitcoin Core RPC cookie did not contain user:password"},
        {"/missing/.cookie", "Failed to read Bitcoin Core RPC cookie: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        jd::JdConfigRequest r = settings();
        r.bitcoind_rpc_cookie = c.path;
        const json got = check(r);
        EXPECT_EQ(got["status"], "auth_unavailable");
        EXPECT_EQ(got["message"], c.message);
        EXPECT_EQ(got.size(), 5U);
    }
    EXPECT_TRUE(node.requests().empty());
}

TEST_F(SimApiJdConnection, EndpointUrlsAreReadWithTheirSchemeDefaults) {
    struct Case {
        std::string url;
        std::string status;  // "reachable" (the fake connector accepts) or "invalid"
        std::string host_or_message;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"tp+tcp://h", "reachable", "h", 8442},
        {"jd+tcp://h", "reachable", "h", 8443},
        {"stratum+tcp://h", "reachable", "h", 3333},
        {"sv2+tcp://h", "reachable", "h", 34255},
        {"stratum2+tcp://h", "reachable", "h", 34255},
        {"sv2://h", "reachable", "h", 34255},
        {"tcp://h", "reachable", "h", 34255},
        {"https://U:P@Pool.Example/x?y", "reachable", "pool.example", 443},
        {"http://[::1]:81/", "reachable", "[::1]", 81},
        {"host:99", "reachable", "host", 99},
        {"host", "reachable", "host", 34255},
        {"tcp://[::1]:8", "reachable", "::1", 8},
        {"tcp://[::1]", "reachable", "::1", 34255},
        {"tcp://h:1/path", "invalid", "endpoint URL 'tcp://h:1/path' has an invalid port", 0},
        {"tcp://::1:8", "invalid", "endpoint URL 'tcp://::1:8' has an IPv6 host without brackets", 0},
        {"tcp://[::1", "invalid", "endpoint URL 'tcp://[::1' has an invalid IPv6 host", 0},
        {"tcp://[::1]x", "invalid", "endpoint URL 'tcp://[::1]x' has an invalid port", 0},
        {"tcp://h:", "invalid", "endpoint URL 'tcp://h:' has an invalid port", 0},
        {"tcp://h:65536", "invalid", "endpoint URL 'tcp://h:65536' has an invalid port", 0},
        {"tcp://", "invalid", "endpoint URL 'tcp://' is missing a host", 0},
        {"tcp://:5", "invalid", "endpoint URL 'tcp://:5' is missing a host", 0},
        {"stratum+tls://h:5", "invalid", "endpoint URL 'stratum+tls://h:5' has an IPv6 host without brackets", 0},
        {"  ", "invalid", "endpoint URL is empty", 0},
    };
    std::vector<std::pair<std::string, std::uint16_t>> dialled;
    options.connector = [&dialled](std::string host, std::uint16_t port) -> Task<std::optional<std::string>> {
        dialled.emplace_back(host, port);
        co_return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto done = brovand_common::sim::run_until(io, *clock, jd::probe_endpoint("template_provider", c.url, options, clock));
        ASSERT_TRUE(done && *done);
        const json got = **done;
        EXPECT_EQ(got["status"], c.status) << got;
        if (c.status == "invalid") {
            EXPECT_EQ(got["message"], c.host_or_message);
        } else {
            EXPECT_EQ(got["host"], c.host_or_message);
            EXPECT_EQ(got["port"], c.port);
            EXPECT_EQ(got["latency_ms"], 0);
        }
    }
    EXPECT_EQ(dialled.at(8), (std::pair<std::string, std::uint16_t>{"::1", 81}));

    options.connector = [this](std::string, std::uint16_t) -> Task<std::optional<std::string>> {
        co_await clock->sleep(std::chrono::seconds(5));
        co_return std::nullopt;
    };
    auto silent = brovand_common::sim::run_until(io, *clock, jd::probe_endpoint("job_declarator", "tcp://h:1", options, clock));
    ASSERT_TRUE(silent && *silent);
    EXPECT_EQ((**silent)["status"], "timeout");
    EXPECT_EQ((**silent)["message"], "TCP connection timed out after 2s");
}

TEST_F(SimApiJdConnection, TheRouteRunsTheChecksInOrderAndJudgesThem) {
    const std::string reachable = "tcp://127.0.0.1:" + std::to_string(node.port());
    const std::string closed = "tcp://127.0.0.1:" + std::to_string(closed_port());
    struct Case {
        json body;
        int status;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {{{"enabled", true}, {"template_provider_url", ""}}, 400, {}},
        {{{"bitcoind_rpc_url", ""}, {"template_provider_url", ""}}, 502, {"invalid", "invalid"}},
        {{{"bitcoind_rpc_url", node.base_url()}, {"template_provider_url", reachable}, {"job_declarator_url", reachable}},
         200, {"template_ready", "reachable", "reachable"}},
        {{{"bitcoind_rpc_url", node.base_url()}, {"template_provider_url", reachable}}, 200, {"template_ready", "reachable"}},
        {{{"bitcoind_rpc_url", node.base_url()}, {"template_provider_url", reachable}, {"job_declarator_url", closed}},
         502, {"template_ready", "reachable", "connection_failed"}},
    };
    // The handler's own bodies; the router turns error answers into the
    // API's error form on the wire.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        brovand_api::http::Request request;
        request.method = brovand_api::http::Method::Post;
        request.path = "/api/jd/test-connection";
        request.headers.add("content-type", "application/json");
        request.body = c.body.dump();
        auto done = brovand_common::sim::run_until(io, *clock, jd::test_connection_with(request, state, options));
        ASSERT_TRUE(done && *done);
        const auto& r = **done;
        ASSERT_EQ(r.status, c.status) << r.body;
        const json got = json::parse(r.body);
        EXPECT_EQ(got["status"], c.status == 200 ? "ok" : "error");
        if (c.status == 400) {
            EXPECT_EQ(got["message"], "template_provider_url is required when Job Declaration is enabled");
        }
        if (c.status == 200) {
            EXPECT_EQ(got["message"], "Bitcoin Core template RPC and configured SV2 endpoints are ready");
        }
        if (c.status == 502) {
            EXPECT_EQ(got["message"], "Bitcoin Core template RPC or one of the configured SV2 endpoints is not ready");
        }
        std::vector<std::string> statuses;
        for (const auto& check : got["checks"]) statuses.push_back(check["status"]);
        EXPECT_EQ(statuses, c.statuses);
    }
}

}  // namespace

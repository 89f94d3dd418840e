#include "relay_fixture.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace relay_test;
namespace proxy = brovand::stratum_proxy;
namespace blog = brovand_common::log;
using brovand_common::Status;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

TEST(RelayUpstream, ParseAcceptsPlainSchemesAndRefusesTheRest) {
    struct Case {
        const char* url;
        const char* authority;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"stratum+tcp://pool.example.net:3333", "pool.example.net:3333"},
        {"stratum2+tcp://10.0.0.2:34254", "10.0.0.2:34254"},
        {"sv2+tcp://[::1]:34254", "::1:34254"},
        {"stratum+tcp://pool.example.net", nullptr},            // no port
        {"stratum+tcp://pool.example.net:0", nullptr},          // port 0
        {"stratum+tcp://user@pool.example.net:3333", nullptr},  // user information
        {"stratum+tcp://pool.example.net:3333/x", nullptr},     // path
        {" stratum+tcp://pool.example.net:3333", nullptr},      // validation sees the untrimmed text
        {"http://pool.example.net:3333", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = proxy::UpstreamEndpoint::parse("primary", c.url);
        if (c.authority == nullptr) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message(),
                      std::string("stratum_proxy upstream URL must be stratum+tcp://host:port or "
                                  "stratum2+tcp://host:port (got ") +
                          c.url + ")");
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(parsed->authority(), c.authority);
            EXPECT_EQ(parsed->kind, "primary");
        }
    }
    for (const char* tls : {"stratum+tls://pool.example.net:3333", "  stratum+ssl://pool.example.net:3333"}) {
        auto parsed = proxy::UpstreamEndpoint::parse("binary", tls);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().message().starts_with("stratum_proxy upstream TLS URLs are unsupported")) << tls;
    }
}

Task<Status> run_relay(std::optional<brovand::config::StratumProxyConfig> settings, CancellationToken token,
                       std::shared_ptr<brovand_common::clock::Clock> clock, std::size_t cap) {
    proxy::RelaySeams seams;
    seams.clock = std::move(clock);
    seams.session_cap = cap;
    co_return co_await proxy::run(std::move(settings), proxy::new_shared_stats(), std::move(token), std::move(seams));
}

TEST(RelayListener, StartUpErrors) {
    asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string taken_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    using Config = brovand::config::StratumProxyConfig;
    struct Case {
        const char* name;
        std::optional<Config> settings;
        std::string error;  // whole chain
    };
    const std::vector<Case> cases = {
        {"no section", std::nullopt, "[stratum_proxy] section required when --stratum-proxy is set"},
        {"host name as listen address", Config{"localhost:3333", "stratum+tcp://127.0.0.1:3333", std::nullopt},
         "invalid stratum_proxy.listen_addr: localhost:3333: invalid socket address syntax"},
        {"TLS primary", Config{"127.0.0.1:0", " stratum+ssl://127.0.0.1:3333", std::nullopt},
         "stratum_proxy upstream TLS URLs are unsupported; use the native Stratum V1 client for stratum+tls:// or "
         "stratum+ssl:// pools"},
        {"bad binary upstream", Config{"127.0.0.1:0", "stratum+tcp://127.0.0.1:3333", std::string("tcp://x:1")},
         "stratum_proxy upstream URL must be stratum+tcp://host:port or stratum2+tcp://host:port (got tcp://x:1)"},
        {"port taken", Config{taken_addr, "stratum+tcp://127.0.0.1:3333", std::nullopt},
         "bind " + taken_addr + ": Address already in use (os error 98)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = brovand_common::sim::run_until(io, *clock, run_relay(c.settings, CancellationToken(), clock, 64));
        ASSERT_TRUE(result.has_value() && result->has_value());
        ASSERT_FALSE(result->value().has_value());
        EXPECT_EQ(result->value().error().display_chain(), c.error);
    }
}

// ---- sessions over loopback ----------------------------------------------------------

struct RelayCase {
    asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    Upstream primary{io};
    Upstream binary{io};
    std::uint16_t port = brovand_common::sim::free_loopback_port();
    CancellationToken token;
    brovand::config::StratumProxyConfig settings = relay_config(port, primary.url());
    std::size_t cap = proxy::MAX_SESSIONS;

    // Runs the relay and the upstreams around `miner`, then shuts the relay.
    template <class F>
    bool run(F miner) {
        auto whole = [this, miner]() -> Task<bool> {
            TaskScope scope(co_await asio::this_coro::executor);
            scope.spawn(serve_upstream(&primary));
            scope.spawn(serve_upstream(&binary));
            auto relay = scope.spawn(run_relay(settings, token, clock, cap));
            co_await miner();
            token.cancel();
            auto ended = co_await relay.join();
            // Sessions wind down through their cancelled tokens.
            co_await clock->sleep(10ms);
            co_return ended.has_value() && ended->has_value();
        };
        auto result = brovand_common::sim::run_until(io, *clock, whole());
        return result.has_value() && result->has_value() && result->value();
    }
};

std::vector<std::string> messages_of(const CaptureSubscriber& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.message);
    return out;
}

TEST(RelaySession, JsonMinerIsRelayedUnchangedAndItsPasswordNeverLogged) {
    CaptureSubscriber capture(blog::Level::Debug);
    RelayCase c;
    const std::string subscribe = "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}\n";
    const std::string authorize = "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"w.1\",\"s3cret-pass\"]}\n";
    const std::string submit = "{\"id\":3,\"method\":\"mining.submit\",\"params\":[]}\n";
    const std::size_t split = authorize.find("s3cret") + 3;
    const std::vector<std::string> writes = {subscribe, authorize.substr(0, split), authorize.substr(split), submit,
                                             submit, submit, submit};
    std::string echoed;
    ASSERT_TRUE(c.run([&]() -> Task<void> {
        tcp::socket miner = co_await connect_miner(c.port, c.clock.get());
        std::string all;
        for (const std::string& w : writes) {
            all += w;
            (void)co_await send(&miner, w);
            // Each write comes back before the next goes, so each is a chunk.
            echoed += co_await receive(&miner, w.size());
        }
        (void)all;
    }));
    std::string sent;
    for (const std::string& w : writes) sent += w;
    EXPECT_EQ(c.primary.received, sent);
    std::string upper = sent;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(echoed, upper);

    const auto route = capture.with_message("proxy route selected");
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route[0].field("route"), "primary-json");
    EXPECT_EQ(route[0].field("upstream_kind"), "primary");
    EXPECT_EQ(route[0].field("has_newline"), "true");
    // Six chunks are shown (event 0 to 5), no more, though more went by.
    const auto chunks = capture.with_message("chunk");
    ASSERT_EQ(chunks.size(), 6u);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].field("event_idx"), std::to_string(i));
    EXPECT_EQ(chunks[0].field("direction"), "bosminer->proxy");
    EXPECT_EQ(chunks[1].field("direction"), "proxy->bosminer");
    EXPECT_EQ(chunks[2].field("ascii"), "<redacted>");
    EXPECT_EQ(chunks[4].field("ascii"), "<redacted>");  // the rest of the authorize line
    EXPECT_EQ(capture.with_message("sniffed mining.submit").size(), 0u);  // submits came after the window
    // Neither the password's text nor its hex appears anywhere (the pool
    // stand-in's upper-cased echo is no real pool's answer).
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.body.find("s3c"), std::string::npos) << e.body;
        EXPECT_EQ(e.body.find("73 33 63"), std::string::npos) << e.body;
    }
    const auto messages = messages_of(capture);
    auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
    EXPECT_LT(at("shutdown requested — stopping accept loop"), at("stratum relay stopped"));
    EXPECT_LT(at("shutdown — dropping bridge; kernel will RST both sockets"), at("session ended cleanly"));
}

TEST(RelaySession, SilentMinerDefaultsToPrimaryThenBridges) {
    CaptureSubscriber capture;
    RelayCase c;
    std::string reply;
    ASSERT_TRUE(c.run([&]() -> Task<void> {
        tcp::socket miner = co_await connect_miner(c.port, c.clock.get());
        co_await c.clock->sleep(8s);
        (void)co_await send(&miner, "late\n");
        reply = co_await receive(&miner, 5);
        miner.close();
        co_await c.clock->sleep(10ms);
    }));
    EXPECT_EQ(reply, "LATE\n");
    const auto no_first = capture.with_message("no first chunk before timeout; defaulting to primary upstream");
    ASSERT_EQ(no_first.size(), 1u);
    EXPECT_EQ(no_first[0].field("timeout_ms"), "2000");
    const auto quiet = capture.with_message("no initial traffic observed before relay handoff");
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].field("timeout_ms"), "5000");
    EXPECT_EQ(capture.with_message("chunk").size(), 0u);  // the late line went by in the bridge
    const auto closed = capture.with_message("bridge closed by peer");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("up_bytes"), "5");
    EXPECT_EQ(closed[0].field("down_bytes"), "5");
    EXPECT_TRUE(capture.contains("session ended cleanly"));
}

TEST(RelaySession, NonJsonFirstChunkTakesTheBinaryRouteWhenThereIsOne) {
    struct Case {
        const char* name;
        bool binary_configured;
        const char* route;
        bool fallback_warning;
    };
    for (const Case& k : {Case{"binary upstream", true, "binary", false}, Case{"fallback", false, "primary-json", true}}) {
        SCOPED_TRACE(k.name);
        CaptureSubscriber capture;
        RelayCase c;
        if (k.binary_configured) c.settings.binary_upstream_url = c.binary.url();
        const std::string hello("\x00\x01{\"method\":\"mining.subscribe\"}", 31);
        ASSERT_TRUE(c.run([&]() -> Task<void> {
            tcp::socket miner = co_await connect_miner(c.port, c.clock.get());
            (void)co_await send(&miner, hello);
            (void)co_await receive(&miner, hello.size());
        }));
        EXPECT_EQ((k.binary_configured ? c.binary : c.primary).received, hello);
        const auto route = capture.with_message("proxy route selected");
        ASSERT_EQ(route.size(), 1u);
        EXPECT_EQ(route[0].field("route"), k.route);
        EXPECT_EQ(route[0].field("has_newline"), "false");
        EXPECT_EQ(capture.contains("binary first chunk detected but no binary_upstream_url configured; falling back "
                                   "to primary upstream"),
                  k.fallback_warning);
        EXPECT_EQ(capture.with_message("chunk").size(), 2u);  // shown on either route
    }
}

TEST(RelaySession, FailuresEndOnlyTheirSession) {
    CaptureSubscriber capture;
    RelayCase c;
    std::uint16_t dead_port = 0;
    {
        tcp::acceptor probe(c.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead_port = probe.local_endpoint().port();
    }
    c.settings.upstream_url = "stratum+tcp://127.0.0.1:" + std::to_string(dead_port);
    bool closed_by_relay = false;
    ASSERT_TRUE(c.run([&]() -> Task<void> {
        {
            tcp::socket quitter = co_await connect_miner(c.port, c.clock.get());
            quitter.close();
        }
        tcp::socket miner = co_await connect_miner(c.port, c.clock.get());
        (void)co_await send(&miner, "{\"id\":1,\"method\":\"mining.subscribe\"}\n");
        closed_by_relay = (co_await receive(&miner, 1)).empty();
    }));
    EXPECT_TRUE(closed_by_relay);
    const auto ended = capture.with_message("session ended with error");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].field("session"), "1");
    EXPECT_EQ(ended[0].field("error"), "inbound closed before first chunk");
    EXPECT_EQ(ended[1].field("session"), "2");
    EXPECT_EQ(ended[1].field("error"), "upstream connect: Connection refused (os error 111)");
    const auto refused = capture.with_message("upstream connect failed — closing inbound so bosminer retries");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("upstream_port"), std::to_string(dead_port));
}

TEST(RelaySession, SessionsBeyondTheCapAreRefusedUntilOneEnds) {
    CaptureSubscriber capture(blog::Level::Warn);
    RelayCase c;
    bool refused_closed = false;
    std::string served;
    ASSERT_TRUE(c.run([&]() -> Task<void> {
        std::vector<tcp::socket> miners;
        for (std::size_t i = 0; i < proxy::MAX_SESSIONS; ++i) miners.push_back(co_await connect_miner(c.port, c.clock.get()));
        co_await c.clock->sleep(1s);
        tcp::socket extra = co_await connect_miner(c.port, c.clock.get());
        refused_closed = (co_await receive(&extra, 1)).empty();
        miners.front().close();  // its session ends once the bridge sees the close
        co_await c.clock->sleep(10s);
        tcp::socket next = co_await connect_miner(c.port, c.clock.get());
        (void)co_await send(&next, "{\"id\":9,\"method\":\"mining.subscribe\"}\n");
        served = co_await receive(&next, 5);
    }));
    EXPECT_TRUE(refused_closed);
    EXPECT_TRUE(served.starts_with("{\"ID\":9")) << served;
    const auto refusals = capture.with_message("relay connection refused: concurrent session cap reached");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].field("limit"), "64");
}

}  // namespace

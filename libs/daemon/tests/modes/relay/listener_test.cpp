#include "../src/modes/relay.hpp"

#include <brovand_common/clock.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace proxy = brovand::stratum_proxy;
using brovand_common::Status;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sync::CancellationToken;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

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
        {"stratum+tcp://user@pool.example.net:3333", nullptr},  // user information
        {"stratum+tcp://pool.example.net:3333/x", nullptr},     // path
        {" stratum+tcp://pool.example.net:3333", nullptr},      // white space around it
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
            EXPECT_EQ(parsed->url, c.url);
            EXPECT_EQ(parsed->kind, "primary");
        }
    }
    for (const char* tls : {"stratum+tls://pool.example.net:3333", "  stratum+ssl://pool.example.net:3333"}) {
        auto parsed = proxy::UpstreamEndpoint::parse("binary", tls);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().message().starts_with("stratum_proxy upstream TLS URLs are unsupported")) << tls;
    }
}

Task<Status> listener_result(std::optional<brovand::config::StratumProxyConfig> settings) {
    auto clock = std::make_shared<brovand_common::clock::RealClock>();
    co_return co_await proxy::run_relay_listener(std::move(settings), proxy::new_shared_stats(), CancellationToken(),
                                                 clock);
}

TEST(RelayListener, StartUpErrors) {
    asio::io_context io;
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
        {"TLS primary", Config{"127.0.0.1:0", "stratum+ssl://127.0.0.1:3333", std::nullopt},
         "stratum_proxy upstream TLS URLs are unsupported; use the native Stratum V1 client for stratum+tls:// or "
         "stratum+ssl:// pools"},
        {"bad binary upstream", Config{"127.0.0.1:0", "stratum+tcp://127.0.0.1:3333", std::string("tcp://x:1")},
         "stratum_proxy upstream URL must be stratum+tcp://host:port or stratum2+tcp://host:port (got tcp://x:1)"},
        {"port taken", Config{taken_addr, "stratum+tcp://127.0.0.1:3333", std::nullopt},
         "bind " + taken_addr + ": Address already in use (os error 98)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = brovand_common::sim::run_until(io, listener_result(c.settings));
        ASSERT_TRUE(result.has_value() && result->has_value());
        ASSERT_FALSE(result->value().has_value());
        EXPECT_EQ(result->value().error().display_chain(), c.error);
    }
}

// An upstream pool stand-in that echoes everything back, upper-cased so the
// test can tell the echo from its own bytes.
Task<void> upper_echo(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    std::array<char, 256> buffer{};
    for (;;) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec) co_return;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
        (void)written;
        if (write_ec) co_return;
    }
}

struct RelayRun {
    std::string reply;
    bool listener_ok = false;
};

Task<RelayRun> relay_round_trip(tcp::acceptor* upstream, std::uint16_t listen_port) {
    const Executor executor = co_await asio::this_coro::executor;
    TaskScope scope(executor);
    scope.spawn(upper_echo(*upstream));
    CancellationToken shutdown;
    brovand::config::StratumProxyConfig settings;
    settings.listen_addr = "127.0.0.1:" + std::to_string(listen_port);
    settings.upstream_url = "stratum+tcp://127.0.0.1:" + std::to_string(upstream->local_endpoint().port());
    auto clock = std::make_shared<brovand_common::clock::RealClock>();
    auto listener = scope.spawn(proxy::run_relay_listener(settings, proxy::new_shared_stats(), shutdown, clock));

    tcp::socket client(executor);
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), listen_port);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto [ec] = co_await client.async_connect(target, use_tuple);
        if (!ec) break;
        client = tcp::socket(executor);
        co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
    }
    RelayRun run;
    const std::string hello = "{\"id\":1,\"method\":\"mining.subscribe\"}\n";
    auto [write_ec, written] = co_await asio::async_write(client, asio::buffer(hello), use_tuple);
    (void)written;
    if (!write_ec) {
        run.reply.resize(hello.size());
        auto [read_ec, n] = co_await asio::async_read(client, asio::buffer(run.reply), use_tuple);
        if (read_ec) run.reply.resize(n);
    }
    shutdown.cancel();
    auto ended = co_await listener.join();
    run.listener_ok = ended.has_value() && ended->has_value();
    co_return run;
}

TEST(RelayListener, RelaysBytesToThePrimaryUpstreamUntilShutdown) {
    asio::io_context io;
    tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = 0;
    {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    CaptureSubscriber capture;
    auto result = brovand_common::sim::run_until(io, relay_round_trip(&upstream, port));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(result->value().reply, "{\"ID\":1,\"METHOD\":\"MINING.SUBSCRIBE\"}\n");
    EXPECT_TRUE(result->value().listener_ok);

    const auto started = capture.with_message("=== BROVA_OS Stratum proxy starting ===");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("binary_upstream"), "disabled");
    const auto connected = capture.with_message("bosminer connected");
    ASSERT_EQ(connected.size(), 1U);
    EXPECT_EQ(connected[0].field("session"), "1");
    EXPECT_TRUE(capture.contains("relay listening — awaiting bosminer connections"));
    EXPECT_TRUE(capture.contains("shutdown requested — stopping accept loop"));
    EXPECT_TRUE(capture.contains("stratum relay stopped"));
}

}  // namespace

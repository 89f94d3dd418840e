#include <brovand/runtime/api.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/logged.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace api = brovand::runtime::api;
using brovand_api::serde_types::RuntimeHealthMode;
using brovand_api::serde_types::RuntimeHealthSnapshot;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using tcp = asio::ip::tcp;

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

brovand::config::BrovandConfig loopback_config(std::uint16_t cgminer_port, std::uint16_t http_port) {
    brovand::config::BrovandConfig config;
    config.api.http_bind = "127.0.0.1";
    config.api.cgminer_port = cgminer_port;
    config.api.http_port = http_port;
    return config;
}

struct Started {
    bool ok = false;
    bool cgminer_spawned = false;
};

// start_api, then waits until `wait_for` is logged (when given) before the
// scope, and with it the servers, goes.
Started start(const TempRoot& tree, const CaptureSubscriber& capture, brovand::config::BrovandConfig config,
              api::ApiMode mode, std::optional<brovand_api::serde_types::RuntimeHealthReceiver> health = std::nullopt,
              std::optional<std::string> wait_for = std::nullopt) {
    asio::io_context io;
    auto test = [](brovand_common::fs::Root root, const CaptureSubscriber* cap, brovand::config::BrovandConfig cfg,
                   api::ApiMode m, std::optional<brovand_api::serde_types::RuntimeHealthReceiver> h,
                   std::optional<std::string> wait) -> Task<Started> {
        TaskScope scope(co_await asio::this_coro::executor);
        brovand_common::sync::CancellationToken shutdown;
        auto starting = api::start_api(scope, root, std::move(cfg), m, std::move(h), std::nullopt, shutdown);
        auto servers = co_await std::move(starting);
        if (wait) co_await brovand_common::sim::logged(cap, *wait);
        co_return Started{servers.has_value(), servers.has_value() && servers->cgminer.valid()};
    };
    auto result = brovand_common::sim::run_until(io, test(tree.root(), &capture, std::move(config), mode,
                                                          std::move(health), std::move(wait_for)));
    if (!result || !result->has_value()) return {};
    return result->value();
}

TEST(ApiStart, PlaceholderStateFromVersionFileAndPoolProtocol) {
    struct Case {
        const char* name;
        std::optional<std::string> version_file;
        std::optional<std::string> protocol;
        std::string version;
        std::string expected_protocol;
    };
    const Case cases[] = {
        {"version with line feed", "2.4.1\n", std::nullopt, "2.4.1", "sv1"},
        {"no version file", std::nullopt, "sv2", "0.9.0", "sv2"},
        {"padded version", "  3.0.0-rc1 \n", "sv1", "3.0.0-rc1", "sv1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tree;
        if (c.version_file) tree.write("/etc/brovaos-version", *c.version_file);
        brovand::config::BrovandConfig config;
        config.pool.protocol = c.protocol;
        const brovand_api::MinerState state = api::placeholder_miner_state(tree.root(), config);
        EXPECT_EQ(state.version, c.version);
        EXPECT_EQ(state.pool.protocol, c.expected_protocol);
        EXPECT_EQ(state.pool.status, "Proxied");
        EXPECT_EQ(state.data_sources, brovand_api::DataSourceTags{});
    }
}

TEST(ApiStart, RelayModeLeavesPort4028ToTheLocalMiner) {
    struct Case {
        api::ApiMode mode;
        std::uint16_t configured;
        std::optional<std::uint16_t> served;
    };
    const Case cases[] = {
        {api::ApiMode::Proxy, 4028, std::nullopt},
        {api::ApiMode::Proxy, 4029, 4029},
        {api::ApiMode::Native, 4028, 4028},
        {api::ApiMode::Hybrid, 4028, 4028},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(api::mode_word(c.mode)) + " " + std::to_string(c.configured));
        EXPECT_EQ(api::cgminer_port_to_serve(c.mode, c.configured), c.served);
    }

    // In the relay mode with the default port no cgminer listener starts at all.
    TempRoot tree;
    CaptureSubscriber capture;
    const Started started = start(tree, capture, loopback_config(4028, free_port()), api::ApiMode::Proxy,
                                  std::nullopt, "HTTP API server listening");
    EXPECT_TRUE(started.ok);
    EXPECT_FALSE(started.cgminer_spawned);
    EXPECT_FALSE(capture.contains("CGMiner API server listening"));
    EXPECT_FALSE(capture.contains("CGMiner API server exited with error"));
    // The relay's start installs its hand-off record for the process.
    const brovand_api::MiningHandoffState handoff = brovand_api::handoff_state();
    EXPECT_TRUE(handoff.relay_active);
    EXPECT_EQ(handoff.scrape_url, std::optional<std::string>("http://127.0.0.1:4028"));
}

TEST(ApiStart, OnlineLineCarriesPortsAndModeWord) {
    TempRoot tree;
    CaptureSubscriber capture;
    const std::uint16_t cgminer = free_port();
    const std::uint16_t http = free_port();
    const Started started = start(tree, capture, loopback_config(cgminer, http), api::ApiMode::Hybrid, std::nullopt,
                                  "CGMiner API server listening");
    EXPECT_TRUE(started.ok);
    EXPECT_TRUE(started.cgminer_spawned);

    const auto online = capture.with_message("API servers online (proxy/hybrid mode) — dashboard on :" +
                                             std::to_string(http) + ", CGMiner API on :" + std::to_string(cgminer));
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].target, "brovand::runtime::api");
    EXPECT_EQ(online[0].field("cgminer_port"), std::to_string(cgminer));
    EXPECT_EQ(online[0].field("http_port"), std::to_string(http));
    EXPECT_EQ(online[0].field("mode"), "hybrid");
}

TEST(ApiStart, TakenPortIsTheListenerTasksErrorAndTheStartSucceeds) {
    TempRoot tree;
    CaptureSubscriber capture;
    asio::io_context holder;
    tcp::acceptor taken(holder, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t cgminer = taken.local_endpoint().port();
    const std::uint16_t http = free_port();
    const Started started = start(tree, capture, loopback_config(cgminer, http), api::ApiMode::Native,
                                  std::nullopt, "CGMiner API server exited with error");
    EXPECT_TRUE(started.ok);
    const auto failed = capture.with_message("CGMiner API server exited with error");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(failed[0].field("error"), "CGMiner API error: Failed to bind 127.0.0.1:" + std::to_string(cgminer) +
                                            ": Address already in use (os error 98)");
    EXPECT_EQ(capture.with_message("API servers online (proxy/hybrid mode) — dashboard on :" +
                                   std::to_string(http) + ", CGMiner API on :" + std::to_string(cgminer))
                  .size(),
              1u);
    EXPECT_FALSE(
        capture.contains("Failed to start API servers in proxy/hybrid mode — dashboard will be unreachable"));
}

TEST(ApiStart, FirstRuntimeHealthReaderStaysInstalled) {
    TempRoot tree;
    CaptureSubscriber capture;
    auto first = brovand_common::sync::watch::channel(RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Proxy));
    auto second = brovand_common::sync::watch::channel(RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Hybrid));

    // Another start in this process may have installed a reader already.
    const bool slot_was_empty = !brovand_api::serde_types::runtime_health_slot().initialized();
    EXPECT_TRUE(start(tree, capture, loopback_config(free_port(), free_port()), api::ApiMode::Proxy,
                      std::move(first.second))
                    .ok);
    EXPECT_EQ(capture.contains("runtime health channel already installed; keeping existing publisher"),
              !slot_was_empty);
    capture.clear();
    EXPECT_TRUE(start(tree, capture, loopback_config(free_port(), free_port()), api::ApiMode::Hybrid,
                      std::move(second.second))
                    .ok);

    const auto warned = capture.with_message("runtime health channel already installed; keeping existing publisher");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(warned[0].field("mode"), "hybrid");
    // The first reader is the process-wide one; the second was dropped, so
    // its publisher has nobody to send to.
    EXPECT_EQ(first.first.send(RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Proxy)).has_value(),
              slot_was_empty);
    EXPECT_FALSE(second.first.send(RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Hybrid)).has_value());
}

}  // namespace

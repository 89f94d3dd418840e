#include <brovand_api/server.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/logged.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using tcp = asio::ip::tcp;

std::shared_ptr<brovand_api::AppState> make_state(brovand_api::ApiSettings settings, const Executor& executor) {
    auto runtime = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    auto progress_tx = brovand_common::sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(32).first;
    auto diagnostics = brovand_diagnostics::DiagnosticsService::create(
        progress_tx, std::make_shared<TaskScope>(executor),
        std::make_shared<brovand_common::clock::RealClock>());
    return std::make_shared<brovand_api::AppState>(brovand_api::AppState{
        .settings = std::move(settings),
        .runtime_rx = std::move(runtime.second),
        .runtime_tx = std::nullopt,
        .operating_mode = std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard),
        .ws_stats_tx = brovand_common::sync::broadcast::channel<std::string>(64).first,
        .mining_sync_tx = brovand_common::sync::broadcast::channel<std::string>(256).first,
        .diagnostic_progress_tx = std::move(progress_tx),
        .ws_secondary_tx = brovand_common::sync::broadcast::channel<std::string>(64).first,
        .autotuner_status = {},
        .autotuner_telemetry = {},
        .diagnostics = std::move(diagnostics),
        .mode_label = "BROVA_OS (native mode)",
    });
}

brovand_api::ApiSettings loopback_settings() {
    brovand_api::ApiSettings settings;
    settings.http_bind = "127.0.0.1";
    return settings;
}

// Yields until `message` has been logged.
// Appends what arrives next on `socket` to `buffer`; false once the socket
// is closed or failed.
Task<bool> read_more(tcp::socket& socket, std::string& buffer) {
    char data[4096];
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    buffer.append(data, n);
    co_return !ec;
}

// Sends one request with "Connection: close" and reads the whole answer;
// empty when the connection failed.
Task<std::string> http_exchange(std::string host, std::uint16_t port, std::string request) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    if (connect_ec) co_return std::string();
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    (void)written;
    if (write_ec) co_return std::string();
    std::string answer;
    while (co_await read_more(socket, answer)) {
    }
    co_return answer;
}

// Starts the servers in `scope` with a default state bound to loopback.
Task<brovand_common::Result<brovand_api::ApiServerHandles>> start_on_loopback(TaskScope& scope,
                                                                             std::optional<std::uint16_t> cgminer,
                                                                             std::uint16_t http) {
    return brovand_api::start_api_servers(scope, make_state(loopback_settings(), scope.executor()), cgminer, http);
}

// Waits for the CGMiner listener on `port`, then asks it for its version.
Task<void> cgminer_answers_version(const CaptureSubscriber* capture, std::uint16_t port) {
    co_await brovand_common::sim::logged(capture, "CGMiner API server listening");
    const std::string version = co_await http_exchange("127.0.0.1", port, "version\n");
    EXPECT_TRUE(version.starts_with("{\"STATUS\":[{\"Code\":22,")) << version;
}

const std::string GET_ROOT = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST(ApiServers, CgminerAndHttpAnswerOnLoopback) {
    CaptureSubscriber capture;
    asio::io_context io;
    const std::uint16_t cgminer = brovand_common::sim::free_loopback_port();
    const std::uint16_t http = brovand_common::sim::free_loopback_port();
    auto test = [](CaptureSubscriber* cap, std::uint16_t cg, std::uint16_t ht) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto starting = start_on_loopback(scope, cg, ht);
        auto started = co_await std::move(starting);
        EXPECT_TRUE(started.has_value());
        co_await cgminer_answers_version(cap, cg);
        co_await brovand_common::sim::logged(cap, "HTTP API server listening");
        // The HTTP listener logs before it binds: wait for a connection to succeed.
        std::string answer = co_await http_exchange("127.0.0.1", ht, GET_ROOT);
        while (answer.empty()) answer = co_await http_exchange("127.0.0.1", ht, GET_ROOT);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
        EXPECT_NE(answer.find("brovand no longer serves the dashboard SPA"), std::string::npos);
    };
    auto result = brovand_common::sim::run_until(io, test(&capture, cgminer, http));
    ASSERT_TRUE(result.has_value());

    auto started = capture.with_message("API servers started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("cgminer_port"), std::to_string(cgminer));
    EXPECT_EQ(started[0].field("http_port"), std::to_string(http));
    auto listening = capture.with_message("CGMiner API server listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].field("bind_addr"), "127.0.0.1");
    EXPECT_FALSE(capture.contains("Failed to bind HTTP server"));
}

TEST(ApiServers, TakenHttpPortEndsOnlyThatTask) {
    CaptureSubscriber capture;
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t http = taken.local_endpoint().port();
    const std::uint16_t cgminer = brovand_common::sim::free_loopback_port();
    auto test = [](CaptureSubscriber* cap, std::uint16_t cg, std::uint16_t ht) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto starting = start_on_loopback(scope, cg, ht);
        auto started = co_await std::move(starting);
        // The start itself succeeds; the bind failure belongs to the task.
        EXPECT_TRUE(started.has_value());
        if (!started) co_return;
        auto joined = co_await started->http.join();
        EXPECT_TRUE(joined.has_value());
        co_await cgminer_answers_version(cap, cg);
    };
    auto result = brovand_common::sim::run_until(io, test(&capture, cgminer, http));
    ASSERT_TRUE(result.has_value());

    const auto events = capture.events();
    std::vector<std::string> http_lines;
    for (const auto& e : events) {
        if (e.target == "brovand_api" && e.message != "API servers started") http_lines.push_back(e.message);
    }
    const std::vector<std::string> expected = {"HTTP API server listening", "Failed to bind HTTP server"};
    EXPECT_EQ(http_lines, expected);
    auto failed = capture.with_message("Failed to bind HTTP server");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, brovand_common::log::Level::Error);
    EXPECT_EQ(failed[0].field("addr"), "127.0.0.1:" + std::to_string(http));
    EXPECT_EQ(failed[0].field("error"), "Address already in use (os error 98)");
}

TEST(ApiServers, WithoutACgminerPortOnlyHttpRuns) {
    CaptureSubscriber capture;
    asio::io_context io;
    auto test = [](std::uint16_t ht) -> Task<bool> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto starting = start_on_loopback(scope, std::nullopt, ht);
        auto started = co_await std::move(starting);
        co_return started.has_value() && !started->cgminer.valid() && started->http.valid();
    };
    auto result = brovand_common::sim::run_until(io, test(brovand_common::sim::free_loopback_port()));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(result->value());
    EXPECT_EQ(capture.with_message("API servers started")[0].field("cgminer_port"), "4028");
    EXPECT_FALSE(capture.contains("CGMiner API server listening"));
}

TEST(ApiServers, HostNameBindIsResolved) {
    CaptureSubscriber capture;
    asio::io_context io;
    brovand_api::ApiSettings settings;
    settings.http_bind = "localhost";
    auto test = [](CaptureSubscriber* cap, brovand_api::ApiSettings s, std::uint16_t ht) -> Task<std::string> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto starting =
            brovand_api::start_api_servers(scope, make_state(std::move(s), scope.executor()), std::nullopt, ht);
        auto started = co_await std::move(starting);
        EXPECT_TRUE(started.has_value());
        co_await brovand_common::sim::logged(cap, "HTTP API server listening");
        std::string answer;
        while (answer.empty() && !cap->contains("Failed to bind HTTP server")) {
            answer = co_await http_exchange("127.0.0.1", ht, GET_ROOT);
        }
        co_return answer;
    };
    auto result = brovand_common::sim::run_until(io, test(&capture, settings, brovand_common::sim::free_loopback_port()));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(result->value().starts_with("HTTP/1.1 404")) << result->value();
    EXPECT_FALSE(capture.contains("Failed to bind HTTP server"));
}

// A keep-alive connection from `source`, or none when it could not connect.
Task<std::optional<tcp::socket>> connect_from(std::string source, std::uint16_t port) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    (void)socket.open(tcp::v4(), ec);
    (void)socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) co_return std::nullopt;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    if (connect_ec) co_return std::nullopt;
    co_return std::move(socket);
}

// Reads until `count` whole answers have arrived or the server closed;
// gives how many arrived whole.
Task<std::size_t> read_answers(tcp::socket& socket, std::size_t count) {
    std::string buffer;
    std::size_t whole = 0;
    while (whole < count) {
        const std::size_t end = buffer.find("\r\n\r\n");
        const std::size_t at = buffer.find("content-length: ");
        if (end != std::string::npos && at != std::string::npos && at < end) {
            const std::size_t length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + length) {
                buffer.erase(0, end + 4 + length);
                ++whole;
                continue;
            }
        }
        if (!co_await read_more(socket, buffer)) break;
    }
    co_return whole;
}

// The threads the lanes run on, by the name they show in /proc. Counting
// only those keeps a blocking-pool worker that starts or ends meanwhile
// (named apart, "api-lane-blk" on a lane) out of the figure.
int lane_threads(const brovand_common::fs::Root& proc) {
    const std::vector<std::string> named = brovand_common::sim::process_threads(proc).named;
    return static_cast<int>(std::count(named.begin(), named.end(), "api-lane"));
}

// Connections are served on lanes of their own threads: pipelined requests
// on many of them are all answered, the per-address limit still counts them
// together, and stopping the server ends every open connection and joins
// the lanes' threads.
TEST(ApiServers, KeepAliveConnectionsOnLanesHoldTheLimitsAndEndWithTheServer) {
    CaptureSubscriber capture;
    asio::io_context io;
    const std::size_t lanes = brovand_common::runtime::available_parallelism() >= 2
                                  ? std::min<std::size_t>(brovand_common::runtime::available_parallelism(), 4)
                                  : 0;
    const brovand_common::fs::Root host;
    int while_open = 0;
    auto test = [](CaptureSubscriber* cap, std::uint16_t ht, const brovand_common::fs::Root* proc,
                   int* threads) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto starting = start_on_loopback(scope, std::nullopt, ht);
        auto started = co_await std::move(starting);
        EXPECT_TRUE(started.has_value());
        if (!started) co_return;
        co_await brovand_common::sim::logged(cap, "HTTP API server listening");
        std::string probe = co_await http_exchange("127.0.0.1", ht, GET_ROOT);
        while (probe.empty()) probe = co_await http_exchange("127.0.0.1", ht, GET_ROOT);

        const std::string twice = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<tcp::socket> open;
        for (std::size_t i = 0; i < 16; ++i) {
            std::optional<tcp::socket> socket = co_await connect_from("127.0.1.9", ht);
            EXPECT_TRUE(socket.has_value());
            if (!socket) co_return;
            open.push_back(std::move(*socket));
        }
        for (tcp::socket& socket : open) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(twice),
                                                      asio::as_tuple(asio::use_awaitable_t<Executor>{}));
            EXPECT_FALSE(ec) << ec.message();
            (void)n;
        }
        for (tcp::socket& socket : open) EXPECT_EQ(co_await read_answers(socket, 2), 2u);

        // A seventeenth from the same address is over its limit.
        std::optional<tcp::socket> over = co_await connect_from("127.0.1.9", ht);
        if (over) {
            (void)co_await asio::async_write(*over, asio::buffer(twice),
                                             asio::as_tuple(asio::use_awaitable_t<Executor>{}));
            EXPECT_EQ(co_await read_answers(*over, 1), 0u);
        }

        *threads = lane_threads(*proc);
        scope.cancel();
        auto joined = co_await started->http.join();
        EXPECT_TRUE(joined.has_value() || joined.error().is_cancelled());
        // Every connection the server held was closed by it.
        for (tcp::socket& socket : open) EXPECT_EQ(co_await read_answers(socket, 1), 0u);
    };
    auto result = brovand_common::sim::run_until(
        io, test(&capture, brovand_common::sim::free_loopback_port(), &host, &while_open));
    ASSERT_TRUE(result.has_value());
    // The lanes' threads ended with the server. A joined thread can still be
    // listed for a moment while the kernel (or an emulator) reaps it: the
    // count is read until it drops, for a few seconds at most.
    EXPECT_EQ(while_open, static_cast<int>(lanes));
    for (int i = 0; i < 100 && lane_threads(host) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lane_threads(host), 0);
    EXPECT_TRUE(capture.contains("HTTP connection refused: per-address connection cap reached"));
}

}  // namespace

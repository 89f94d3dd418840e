#pragma once
// Loopback peers for the relay's tests: an upstream pool stand-in that
// records what it receives and echoes it upper-cased, and miner-side sockets.

#include "../../../src/modes/relay.hpp"

#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace relay_test {

namespace asio = boost::asio;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// Accepts every connection; each one's bytes are recorded in order of
// arrival and, when `echo`, sent back upper-cased. Closes a connection when
// its peer does.
struct Upstream {
    explicit Upstream(asio::io_context& io, bool echo_back = true)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), echo(echo_back) {}

    [[nodiscard]] std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    [[nodiscard]] std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port()); }

    tcp::acceptor acceptor;
    bool echo = true;
    std::string received;
    std::size_t connections = 0;
};

inline Task<void> serve_one(Upstream* up, std::shared_ptr<tcp::socket> socket) {
    std::array<char, 4096> buffer{};
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        up->received.append(buffer.data(), n);
        if (!up->echo) continue;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
        auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(buffer.data(), n), use_tuple);
        (void)written;
        if (write_ec) break;
    }
    boost::system::error_code ignored;
    (void)socket->close(ignored);
}

inline Task<void> serve_upstream(Upstream* up) {
    TaskScope conns(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, socket] = co_await up->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        ++up->connections;
        conns.spawn(serve_one(up, std::make_shared<tcp::socket>(std::move(socket))));
    }
}

// Connects to the relay, retrying while its listener is not up yet.
inline Task<tcp::socket> connect_miner(std::uint16_t port, brovand_common::clock::Clock* clock) {
    const Executor executor = co_await asio::this_coro::executor;
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    for (int attempt = 0;; ++attempt) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(target, use_tuple);
        if (!ec || attempt > 200) co_return socket;
        co_await clock->sleep(std::chrono::milliseconds(1));
    }
}

inline Task<bool> send(tcp::socket* socket, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    (void)n;
    co_return !ec;
}

// Reads until `count` bytes came or the peer closed; gives what came.
inline Task<std::string> receive(tcp::socket* socket, std::size_t count) {
    std::string out;
    std::array<char, 4096> buffer{};
    while (out.size() < count) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        out.append(buffer.data(), n);
    }
    co_return out;
}

inline brovand::config::StratumProxyConfig relay_config(std::uint16_t listen_port, const std::string& upstream_url) {
    brovand::config::StratumProxyConfig settings;
    settings.listen_addr = "127.0.0.1:" + std::to_string(listen_port);
    settings.upstream_url = upstream_url;
    return settings;
}

}  // namespace relay_test

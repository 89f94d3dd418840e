// The connection's byte stream over a real TCP socket: an answer the socket
// takes whole goes out at once, a longer one partly at once and the rest once
// the peer reads, and a peer that went away is an error, not a wait.

#include <brovand_api/http/asio_stream.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using tcp = asio::ip::tcp;

struct LoopbackPair {
    std::unique_ptr<brovand_api::http::AsioByteStream<tcp::socket>> server;
    tcp::socket client;
};

// A connected pair on loopback whose buffers are small, so that a body of a
// few hundred kilobytes cannot be taken whole.
Task<LoopbackPair> loopback_pair(bool small_send_buffer = true) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(executor);
    boost::system::error_code ec;
    (void)client.open(tcp::v4(), ec);
    (void)client.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    // Loopback completes the handshake in the listen queue: no wait.
    (void)client.connect(acceptor.local_endpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
    auto [accept_ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    EXPECT_FALSE(accept_ec);
    if (small_send_buffer) (void)accepted.set_option(asio::socket_base::send_buffer_size(4096), ec);
    co_return LoopbackPair{std::make_unique<brovand_api::http::AsioByteStream<tcp::socket>>(std::move(accepted), std::nullopt, true),
                   std::move(client)};
}

// Reads until `want` bytes came or the connection ended.
Task<std::string> read_upto(tcp::socket* socket, std::size_t want) {
    std::string got;
    char chunk[8192];
    while (got.size() < want) {
        auto [ec, n] =
            co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        got.append(chunk, n);
        if (ec) break;
    }
    co_return got;
}

TEST(AsioByteStream, WritesHeadThenBodyWholeWhateverTheSocketTakesAtOnce) {
    struct Case {
        const char* name;
        std::size_t body_bytes;
    };
    const Case cases[] = {
        {"fits the socket", 600},
        {"many times the socket's buffers", 600 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto test = [](std::size_t body_bytes) -> Task<void> {
            LoopbackPair pair = co_await loopback_pair();
            const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body_bytes) + "\r\n\r\n";
            std::string body(body_bytes, '\0');
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
            TaskScope scope(co_await asio::this_coro::executor);
            auto reading = scope.spawn(read_upto(&pair.client, head.size() + body.size()));
            const boost::system::error_code ec = co_await pair.server->write(head, body);
            EXPECT_FALSE(ec) << ec.message();
            auto read = co_await reading.join();
            EXPECT_TRUE(read.has_value());
            if (read) {
                EXPECT_TRUE(*read == head + body) << "got " << read->size() << " bytes";
            }
        };
        EXPECT_TRUE(brovand_common::sim::run_until(io, test(c.body_bytes)).has_value());
    }
}

TEST(AsioByteStream, WriteToAPeerThatWentAwayIsAnError) {
    asio::io_context io;
    auto test = []() -> Task<void> {
        LoopbackPair pair = co_await loopback_pair();
        pair.client.close();
        // The first write may still be taken by the kernel; the peer's reset
        // then fails the next ones, never leaving one waiting for room.
        boost::system::error_code ec;
        const std::string body(64 * 1024, 'x');
        for (int i = 0; i < 100 && !ec; ++i) ec = co_await pair.server->write("head\r\n", body);
        EXPECT_TRUE(ec);
    };
    EXPECT_TRUE(brovand_common::sim::run_until(io, test()).has_value());
}

// Behind a peer that stopped reading, the kernel lets a socket's send
// buffer grow towards megabytes (2.8 MB here on loopback); limited, the
// stream takes about that much and then has to wait, which is where a
// WebSocket's send limit starts counting.
TEST(AsioByteStream, ALimitedSendBufferStallsSoonBehindAPeerThatStoppedReading) {
    asio::io_context io;
    auto test = []() -> Task<std::size_t> {
        LoopbackPair pair = co_await loopback_pair(false);
        pair.server->limit_send_buffer(32 * 1024);
        tcp::socket& socket = pair.server->next_layer();
        socket.non_blocking(true);
        const std::string chunk(16 * 1024, 'x');
        std::size_t taken = 0;
        for (int i = 0; i < 4096; ++i) {
            boost::system::error_code ec;
            taken += socket.write_some(asio::buffer(chunk), ec);
            if (ec) break;
        }
        co_return taken;
    };
    auto taken = brovand_common::sim::run_until(io, test());
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    EXPECT_LT(**taken, 256U * 1024U);
}

}  // namespace

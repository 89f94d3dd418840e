#include "cgminer_fixture.hpp"

#include <brovand_api/cgminer/server.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/logged.hpp>
#include <brovand_common/sim/loopback_port.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using brovand_api::test::CgminerFixture;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace cgminer = brovand_api::cgminer;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// From `from`, another loopback address standing for another client.
Task<tcp::socket> connect(std::uint16_t port, std::string from = "127.0.0.1") {
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

Task<void> send(tcp::socket* socket, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    (void)n;
    EXPECT_FALSE(ec) << ec.message();
}

// Everything the server writes until it closes.
Task<std::string> read_to_end(tcp::socket* socket) {
    std::string out;
    for (;;) {
        char data[1024];
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(data), use_tuple);
        out.append(data, n);
        if (ec) co_return out;
    }
}

// One exchange: the bytes sent (optionally half-closing after), the reply
// read to end of stream.
Task<std::string> exchange(std::uint16_t port, std::string bytes, bool half_close, std::string from = "127.0.0.1") {
    tcp::socket socket = co_await connect(port, std::move(from));
    co_await send(&socket, std::move(bytes));
    if (half_close) socket.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_to_end(&socket);
}

// A server on a fresh loopback port of the fixture's state, started by
// `body`'s caller and cancelled when the body ends.
struct ServerRun {
    ServerRun() : port(brovand_common::sim::free_loopback_port()) {}

    template <class Body>
    void run(Body body) {
        auto test = [](CgminerFixture* fx, std::uint16_t p, const CaptureSubscriber* cap, Body b) -> Task<void> {
            TaskScope scope(co_await asio::this_coro::executor);
            scope.spawn(cgminer::serve(fx->state, p));
            co_await brovand_common::sim::logged(cap, "CGMiner API server listening");
            co_await b(fx, p);
        };
        auto result = brovand_common::sim::run_until(f.io, f.clock, test(&f, port, &capture, std::move(body)));
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
    }

    CaptureSubscriber capture;
    CgminerFixture f;
    std::uint16_t port;
};

bool is_summary(const std::string& reply) { return reply.starts_with("{\"STATUS\":[{\"Code\":11,"); }

TEST(SimCgminerServer, RequestsEndAtLineFeedHalfCloseOrClosingBrace) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        EXPECT_TRUE(is_summary(co_await exchange(port, "{\"command\":\"summary\"}\n", false)));
        EXPECT_TRUE(is_summary(co_await exchange(port, "{\"command\":\"summary\"}", true)));
        // A JSON object is complete at its closing brace: the fleet tools'
        // form, written without a line feed while the socket stays open.
        const auto start = f->clock.now();
        const std::string reply = co_await exchange(port, "  {\"command\":\"summary\",\"x\":\"}{\\\"\"}", false);
        EXPECT_TRUE(is_summary(reply)) << reply;
        EXPECT_LT(f->clock.now() - start, 1s);
        // Only the first line is read; nothing follows the reply.
        const std::string first = co_await exchange(port, "version\nsummary\n", false);
        EXPECT_TRUE(first.starts_with("{\"STATUS\":[{\"Code\":22,")) << first;
        EXPECT_TRUE(first.ends_with("}],\"id\":1}")) << first;
        // Invalid UTF-8 is replaced, not refused.
        const std::string replaced = co_await exchange(port, "\xffsummary\n", false);
        EXPECT_NE(replaced.find("Invalid command: \xEF\xBF\xBDsummary"), std::string::npos) << replaced;
    });
    EXPECT_FALSE(server.capture.contains("CGMiner API connection timed out waiting for request"));
}

// Bytes already there when the listener takes the connection: a summary
// sent whole is answered on the spot, and anything else goes on from the
// bytes read, whether the request is whole (a command answered elsewhere)
// or still on its way.
TEST(SimCgminerServer, BytesSentBeforeTheAcceptAreKept) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        // Connected and written without yielding: the kernel holds the
        // connection and its bytes until the listener's next accept.
        const auto sent_before_accept = [&](const Executor& executor, std::string bytes) {
            tcp::socket socket(executor);
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            asio::write(socket, asio::buffer(bytes));
            return socket;
        };
        const Executor executor = co_await asio::this_coro::executor;
        tcp::socket whole = sent_before_accept(executor, R"({"command":"summary"})");
        EXPECT_TRUE(is_summary(co_await read_to_end(&whole)));

        tcp::socket other = sent_before_accept(executor, "version\n");
        const std::string version = co_await read_to_end(&other);
        EXPECT_TRUE(version.starts_with("{\"STATUS\":[{\"Code\":22,")) << version;

        tcp::socket partial = sent_before_accept(executor, "sum");
        co_await f->clock.sleep(1s);
        co_await send(&partial, "mary\n");
        const std::string rest = co_await read_to_end(&partial);
        EXPECT_TRUE(is_summary(rest)) << rest;
    });
}

TEST(SimCgminerServer, PlainTextWithoutLineFeedTimesOutAfterFiveSeconds) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        const auto start = f->clock.now();
        EXPECT_EQ(co_await exchange(port, "summary", false), "");
        EXPECT_GE(f->clock.now() - start, 5s);
        // More within the minute are counted, not logged (a scanner that
        // connects and sends nothing must not fill the log).
        for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await exchange(port, "summary", false), "");
    });
    const auto logged = server.capture.with_message("CGMiner API connection timed out waiting for request");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("unlogged"), "0");
}

// Each read waits up to 5 s, the whole request up to 10 s: a client that
// trickles a byte every 3 s is cut off at the deadline.
TEST(SimCgminerServer, ReadsWaitFiveSecondsTheRequestTen) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        tcp::socket socket = co_await connect(port);
        for (const char* piece : {"sum", "mary", "\n"}) {
            co_await send(&socket, piece);
            co_await f->clock.sleep(4s);
        }
        EXPECT_TRUE(is_summary(co_await read_to_end(&socket)));

        tcp::socket slow = co_await connect(port);
        const auto start = f->clock.now();
        // Bytes at 0, 3, 6 and 9 s: every read is answered in time.
        for (char c : std::string("summ")) {
            co_await send(&slow, std::string(1, c));
            co_await f->clock.sleep(3s);
        }
        EXPECT_EQ(co_await read_to_end(&slow), "");
        EXPECT_GE(f->clock.now() - start, 10s);
    });
    EXPECT_EQ(server.capture.with_message("CGMiner API connection timed out waiting for request").size(), 1u);
}

TEST(SimCgminerServer, RequestSizeLimit) {
    ServerRun server;
    server.run([](CgminerFixture*, std::uint16_t port) -> Task<void> {
        const std::string accepted = co_await exchange(port, std::string(4095, 'x') + "\n", false);
        EXPECT_NE(accepted.find("Invalid command: xxxx"), std::string::npos);
        // Past the limit the client is told so before the close.
        const std::string refused = co_await exchange(port, std::string(4096, 'x'), false);
        EXPECT_NE(refused.find("Invalid request: longer than 4096 bytes"), std::string::npos) << refused;
    });
    const auto warned = server.capture.with_message("CGMiner API request exceeded size limit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("max_bytes"), "4096");
}

TEST(SimCgminerServer, ThirtyThirdIdleConnectionIsRefused) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 32; ++i) idle.push_back(co_await connect(port, "127.0.0." + std::to_string(2 + i / 8)));
        const auto start = f->clock.now();
        tcp::socket extra = co_await connect(port, "127.0.0.9");
        EXPECT_EQ(co_await read_to_end(&extra), "");
        EXPECT_LT(f->clock.now() - start, 5s);
    });
    const auto refused = server.capture.with_message("CGMiner API connection refused: concurrent connection cap reached");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("limit"), "32");
}

// One address holds at most eight connections; another is served while it
// does.
TEST(SimCgminerServer, NinthConnectionFromOneAddressIsRefused) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(co_await connect(port, "127.0.0.2"));
        const auto start = f->clock.now();
        tcp::socket ninth = co_await connect(port, "127.0.0.2");
        EXPECT_EQ(co_await read_to_end(&ninth), "");
        EXPECT_LT(f->clock.now() - start, 5s);
        tcp::socket other = co_await connect(port, "127.0.0.3");
        co_await send(&other, "summary\n");
        EXPECT_TRUE(is_summary(co_await read_to_end(&other)));
    });
    const auto refused = server.capture.with_message("CGMiner API connection refused: per-address connection cap reached");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("limit"), "8");
}

// A refused client can come back tens of thousands of times a second: one
// line per cap and minute, carrying the count of the refusals held back, so
// that a flood cannot overwrite the log ring.
TEST(SimCgminerServer, RefusedConnectionsAreLoggedAtMostOncePerMinute) {
    ServerRun server;
    server.run([](CgminerFixture* f, std::uint16_t port) -> Task<void> {
        const auto hold_and_refuse = [port](int refused) -> Task<void> {
            std::vector<tcp::socket> idle;
            for (int i = 0; i < 8; ++i) idle.push_back(co_await connect(port, "127.0.0.2"));
            for (int i = 0; i < refused; ++i) {
                tcp::socket extra = co_await connect(port, "127.0.0.2");
                EXPECT_EQ(co_await read_to_end(&extra), "");
            }
        };
        co_await hold_and_refuse(3);
        co_await f->clock.sleep(61s);
        co_await hold_and_refuse(1);
    });
    const auto refused = server.capture.with_message("CGMiner API connection refused: per-address connection cap reached");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].field("refused_unlogged"), "0");
    EXPECT_EQ(refused[1].field("refused_unlogged"), "2");
}

TEST(SimCgminerServer, ConcurrentLogonsOpenOneSession) {
    ServerRun server;
    server.run([](CgminerFixture*, std::uint16_t port) -> Task<void> {
        const Executor executor = co_await asio::this_coro::executor;
        TaskScope clients(executor);
        std::vector<brovand_common::runtime::JoinHandle<std::string>> handles;
        // From four addresses: one may hold only eight connections.
        for (int i = 0; i < 16; ++i) {
            handles.push_back(clients.spawn(exchange(port, "logon\n", false, "127.0.0." + std::to_string(2 + i % 4))));
        }
        int created = 0;
        int refused = 0;
        for (auto& handle : handles) {
            auto reply = co_await handle.join();
            EXPECT_TRUE(reply.has_value());
            if (!reply) continue;
            const nlohmann::json parsed = nlohmann::json::parse(*reply);
            const int code = parsed.at("STATUS").at(0).at("Code").get<int>();
            created += code == 22 ? 1 : 0;
            refused += code == 45 ? 1 : 0;
        }
        EXPECT_EQ(created, 1);
        EXPECT_EQ(refused, 15);
    });
}

TEST(SimCgminerServer, TakenPortEndsOnlyTheListener) {
    CaptureSubscriber capture;
    CgminerFixture f;
    asio::io_context holder_io;
    tcp::acceptor holder(holder_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    auto result = brovand_common::sim::run_until(f.io, f.clock, cgminer::serve(f.state, port));
    ASSERT_TRUE(result.has_value());
    const auto failed = capture.with_message("CGMiner API server exited with error");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "CGMiner API error: Failed to bind 127.0.0.1:" + std::to_string(port) +
                                            ": Address already in use (os error 98)");
}

// A client on its own thread: connects from `from`, sends `request`, reads
// to the close. Empty when the exchange failed or the answer took longer
// than ten seconds.
std::string blocking_exchange(std::uint16_t port, const std::string& from, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    (void)::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server = local;
    server.sin_port = htons(port);
    (void)::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    std::string reply;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char data[4096];
        for (ssize_t n; (n = ::recv(fd, data, sizeof data, 0)) > 0;) reply.append(data, static_cast<std::size_t>(n));
    }
    (void)::close(fd);
    return reply;
}

// On the real clock and a runtime of two workers, as on a board: every
// client is answered, whether many come at once (answered on the spot or by
// a task) or one after another, each connecting only once the last was
// answered, so that a connection the listener failed to notice would stall
// the rest. Cancelling the server then ends it with every task it started.
// (A request that comes in pieces is the virtual-clock tests' above.)
TEST(CgminerServerOnARealClock, ClientsAtOnceAndInTurnAreAnsweredAndCancellingEndsEveryTask) {
    CaptureSubscriber capture;
    CgminerFixture f;
    f.state->clock = nullptr;
    auto runtime = brovand_common::runtime::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    const std::uint16_t port = brovand_common::sim::free_loopback_port();
    std::optional<TaskScope> scope(std::in_place, (*runtime)->executor());
    auto server = scope->spawn(cgminer::serve(f.state, port));
    ASSERT_TRUE((*runtime)->block_on(brovand_common::sim::logged(&capture, "CGMiner API server listening")).has_value());

    struct Client {
        std::string request;
        bool (*expected)(const std::string&);
    };
    const auto is_version = [](const std::string& reply) { return reply.starts_with("{\"STATUS\":[{\"Code\":22,"); };
    const std::vector<Client> kinds = {
        {"summary\n", is_summary}, {"version\n", is_version}, {"{\"command\":\"summary\"}", is_summary}};
    constexpr std::size_t AT_ONCE = 24;  // from six addresses, under the cap of eight each
    std::vector<std::string> replies(AT_ONCE);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < AT_ONCE; ++i) {
        clients.emplace_back([&, i] {
            const Client& kind = kinds[i % kinds.size()];
            replies[i] = blocking_exchange(port, "127.0.0." + std::to_string(2 + i / 4), kind.request);
        });
    }
    for (std::thread& client : clients) client.join();
    for (std::size_t i = 0; i < AT_ONCE; ++i) {
        EXPECT_TRUE(kinds[i % kinds.size()].expected(replies[i])) << "client " << i << ": " << replies[i];
    }
    for (int i = 0; i < 300; ++i) {
        const std::string reply = blocking_exchange(port, "127.0.0.1", "summary\n");
        ASSERT_TRUE(is_summary(reply)) << "client " << i << " in turn: " << reply;
    }

    scope->cancel();
    const std::vector<std::string> left = brovand_common::runtime::wait_quiescent((*runtime)->context(), 10s);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(server.try_join().has_value());
    EXPECT_FALSE(capture.contains("CGMiner API server exited with error"));
    scope.reset();
}

}  // namespace

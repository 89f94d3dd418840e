/*
 * Sends pool test requests to the handler and lets it probe real loopback sockets, while its
 * timeout runs on the test clock. The outcome shows in the status: 400 for a refused URL, 422 for
 * an incomplete body, 200 for a reached listener, 502 for a refused connection and 504 for a
 * timeout. Most tests go through test_pool(), which runs the handler to its answer; the timeout
 * test spawns the handler itself so that it can move the clock while the probe is pending.
 */
#include <brovand_api/routes/pools/pool_test.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::http::Method;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using namespace std::chrono_literals;

// A loopback TCP socket bound to a free port; listening with `backlog`
// when one is given. Closed on scope exit.
struct LoopbackSocket {
    // Failure does not throw: it leaves fd at -1 and port at 0, so a test must check ok() before
    // it uses the port. Without a backlog the socket is bound but does not listen, and connections
    // to it are refused.
    explicit LoopbackSocket(std::optional<int> backlog, bool v6 = false) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        // Zeroed, so the port passed to bind() is 0 and the kernel picks a free one. The storage
        // type is large enough for both address families.
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            close_now();
            return;
        }
        if (backlog && ::listen(fd, *backlog) != 0) {
            close_now();
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname() has overwritten addr with the bound address, including the port the kernel
        // chose. The port is in network byte order there.
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    ~LoopbackSocket() { close_now(); }
    // A copy would close the same descriptor a second time.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    void close_now() {
        if (fd >= 0) ::close(fd);
        // Resetting fd makes a second call harmless. Otherwise the destructor could close a number
        // that the process had meanwhile given to another descriptor.
        fd = -1;
    }
    [[nodiscard]] bool ok() const { return fd >= 0; }

    int fd = -1;
    std::uint16_t port = 0;
};

// Starts a connection to 127.0.0.1:port without waiting for it.
int connect_nonblocking(std::uint16_t port) {
    // The caller owns the returned descriptor. As the socket is non-blocking, connect() normally
    // reports that it is in progress; that result is ignored, since the attempt is wanted just for
    // the place it takes in the listener's queue.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

std::string pool_body(const std::string& url) {
    // Worker and password are there because the body reader requires them; the answers do not
    // depend on their values.
    return nlohmann::json{{"url", url}, {"worker", "bc1q.rig"}, {"password", "x"}}.dump();
}

nlohmann::json answer(const std::string& message, bool reachable) {
    // Status follows from reachable, so a test states the outcome once and the comparison still
    // covers both members.
    return {{"message", message}, {"reachable", reachable}, {"status", reachable ? "ok" : "error"}};
}

class SimPoolTest : public brovand_api::test::SessionFixture {
protected:
    Response test_pool(const std::string& body, std::string path = "/api/pools/test") {
        // The handler is called directly, not through a route table, so the path changes nothing
        // but the request it sees.
        return call(rest::pool_test, route_request(Method::Post, std::move(path), body));
    }
};

TEST_F(SimPoolTest, RefusedUrlsNeverConnect) {
    // Stratum V2 schemes get the same message as http: this route accepts the three V1 forms named
    // in the text.
    const std::string v1_scheme =
        "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port";
    struct Case {
        std::string url;
        std::string error;
    };
    // The exact message tells which check refused the URL. The credentials case, for example, has
    // a valid scheme and port, so nothing but the user:pw part can be the reason.
    const std::vector<Case> cases{
        {"stratum2+tcp://127.0.0.1:3336", v1_scheme},
        {"sv2+tcp://127.0.0.1:3336", v1_scheme},
        {"http://127.0.0.1:80", v1_scheme},
        {"stratum+tcp://user:pw@127.0.0.1:3333", "URL must not embed credentials"},
        {"stratum+tcp://127.0.0.1:3333/mine", "URL must not contain a path, query string, or fragment"},
        {"stratum+tcp://127.0.0.1", "port is missing"},
        {"", "URL is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Response r = test_pool(pool_body(c.url));
        // A 400 instead of 502 or 504 shows that the URL was turned down before a connection was
        // tried.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r), (nlohmann::json{{"code", "pool_validation"},
                                              {"error", c.error},
                                              {"suggestion", "Check the pool URL format, worker name, and failover "
                                                             "split settings."}}));
    }
    // The body reader wants the password although the test never uses it.
    const Response no_password =
        test_pool(nlohmann::json{{"url", "stratum+tcp://127.0.0.1:3333"}, {"worker", "w"}}.dump());
    EXPECT_EQ(no_password.status, 422);
}

TEST_F(SimPoolTest, ListenerReachedAndClosedPortRefused) {
    // Nobody calls accept() in this test. The kernel completes the handshakes by itself, and a
    // backlog of 16 has room for the three probes below.
    LoopbackSocket listener(16);
    ASSERT_TRUE(listener.ok());
    for (const char* path : {"/api/pools/test", "/api/setup/test-pool"}) {
        SCOPED_TRACE(path);
        const Response r = test_pool(pool_body("stratum+tcp://127.0.0.1:" + std::to_string(listener.port)), path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), answer("Reached 127.0.0.1:" + std::to_string(listener.port), true));
    }
    // A TLS scheme is still probed as plain TCP.
    EXPECT_EQ(test_pool(pool_body("stratum+ssl://127.0.0.1:" + std::to_string(listener.port))).status, 200);

    // The inner scope obtains a free port and closes its socket again, so nothing listens there
    // when the probe runs. The number has to be copied out before the destructor.
    std::uint16_t closed_port = 0;
    {
        LoopbackSocket bound(std::nullopt);
        ASSERT_TRUE(bound.ok());
        closed_port = bound.port;
    }
    const Response refused = test_pool(pool_body("stratum+tcp://127.0.0.1:" + std::to_string(closed_port)));
    EXPECT_EQ(refused.status, 502);
    // 111 is ECONNREFUSED on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(body_of(refused), answer("Connection failed: Connection refused (os error 111)", false));
}

// A bracketed IPv6 literal passes the URL check; the probe connects to the
// address inside the brackets and the answer names the host as written.
TEST_F(SimPoolTest, BracketedIpv6Literal) {
    LoopbackSocket listener(16, true);
    // A machine without IPv6 loopback fails at socket() or bind(); that says nothing about the
    // route, so the test is skipped.
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    const Response r = test_pool(pool_body("stratum+tcp://[::1]:" + std::to_string(listener.port)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), answer("Reached [::1]:" + std::to_string(listener.port), true));
}

// A listener whose backlog is full never completes the handshake: the
// answer comes when the test clock passes 3 s, not before.
TEST_F(SimPoolTest, FullBacklogTimesOutOnTheClock) {
    LoopbackSocket listener(0);
    ASSERT_TRUE(listener.ok());
    std::vector<int> fillers;
    // Linux still queues a connection at backlog 0. Four attempts, more than the queue holds, make
    // sure it is full before the probe starts, so the probe's own handshake gets no reply.
    for (int i = 0; i < 4; ++i) fillers.push_back(connect_nonblocking(listener.port));

    brovand_common::runtime::TaskScope scope(brovand_common::runtime::Executor(io.get_executor()));
    // Spawned instead of going through test_pool(), which returns only with the answer: this test
    // has to stop while the probe is pending and move the clock by hand.
    auto handle = scope.spawn(rest::pool_test(
        route_request(Method::Post, "/api/pools/test", pool_body("stratum+tcp://127.0.0.1:" + std::to_string(listener.port))),
        state));
    // Give the resolver and the connection attempt their (real) moment.
    for (int i = 0; i < 100 && !handle.is_finished(); ++i) {
        io.restart();
        io.run_for(2ms);
    }
    ASSERT_FALSE(handle.is_finished());
    // 2900 ms and then 100 ms add up to exactly 3000 ms, so the timeout must fire on reaching the
    // limit, not after it.
    clock->advance(2900ms);
    EXPECT_FALSE(handle.is_finished());
    clock->advance(100ms);
    // Moving the clock makes the timeout due, but the handler still needs the io_context to run
    // before it can finish.
    for (int i = 0; i < 100 && !handle.is_finished(); ++i) {
        io.restart();
        io.run_for(2ms);
    }
    ASSERT_TRUE(handle.is_finished());
    auto result = handle.try_join();
    // Two layers are checked: that the task could be joined, and that the handler inside it
    // produced a response.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->status, 504);
    EXPECT_EQ(body_of(**result), answer("Timed out reaching 127.0.0.1:" + std::to_string(listener.port), false));
    // Held open until the answer has been checked, since closing them earlier could free places in
    // the queue.
    for (int fd : fillers) ::close(fd);
}

}  // namespace

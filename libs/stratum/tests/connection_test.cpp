/*
 * Checks the V1 pool connection from its plain helpers up to a TLS handshake. The first tests call
 * URL splitting, log redaction, backoff and the trust store directly, mostly with tables of cases.
 * The others open a client and pool pair over a real socket: a coroutine plays both ends, and the
 * fixture runs it to completion while the test clock stands in for real time. Those coroutines
 * return short or empty results when the setup fails, so the tests check sizes before values.
 */
#include <brovand_stratum/v1/connection.hpp>

#include "v1_pair.hpp"

#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/messages.hpp>

#include <brovand_common/select.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::v1::connection;
using brovand_common::runtime::Task;
using brovand_common::sim::TestClock;
using brovand_stratum::sim::TestCa;
using brovand_stratum::sim::V1PoolConn;
using brovand_stratum::sim::V1PoolSim;
using brovand_stratum::test::open_pair;
using brovand_stratum::test::open_tcp_pair;
using brovand_stratum::test::V1Pair;
namespace blog = brovand_common::log;
using namespace std::chrono_literals;

// ---- URL, redaction, backoff ---------------------------------------------------

TEST(SplitPoolUrl, SchemesPortsAndErrors) {
    // A case expects either an address or an error. When `ok` is empty, `error` is the complete
    // message and not a prefix.
    struct Case {
        std::string url;
        std::optional<PoolAddress> ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"stratum+tcp://h:3333", PoolAddress{"h", 3333, false}, ""},
        {"tcp://h:3333", PoolAddress{"h", 3333, false}, ""},
        {"stratum+ssl://h:443", PoolAddress{"h", 443, true}, ""},
        {"stratum+tls://h:443", PoolAddress{"h", 443, true}, ""},
        {"h:3333", PoolAddress{"h", 3333, false}, ""},
        {"stratum+tcp://h:+3333", PoolAddress{"h", 3333, false}, ""},
        {"stratum2+tcp://h:34255", PoolAddress{"stratum2+tcp://h", 34255, false}, ""},
        {"stratum+tcp://h", std::nullopt, "missing port in URL: stratum+tcp://h"},
        {"stratum+tcp://h:", std::nullopt, "invalid port: "},
        {"stratum+tcp://h:70000", std::nullopt, "invalid port: 70000"},
        {"stratum+tcp://h:-1", std::nullopt, "invalid port: -1"},
        {"stratum+tcp://:3333", std::nullopt, "empty hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = split_pool_url(c.url);
        if (c.ok) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.ok);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// Redaction works by method and position, so the table pairs each line sent with the exact text
// the log may show.
TEST(RedactForLog, MasksWorkersAndPasswordsOnly) {
    struct Case {
        std::string line;
        std::string logged;
    };
    // A trailing newline is dropped from the logged form. A name as short as "short.w1" stays
    // whole and null stays null, but a worker that is not a string is replaced entirely. For
    // submit only the worker is masked, since the remaining parameters are needed to follow a
    // share. Text that is not JSON still has its long address-like word shortened.
    const std::vector<Case> cases = {
        // 26-character worker: 6 + "…" + 4; password replaced.
        {R"({"id":3,"method":"mining.authorize","params":["abcdefghijklmnopqrstuvwxyz","hunter2"]})" "\n",
         R"({"id":3,"method":"mining.authorize","params":["abcdef…wxyz","<redacted>"]})"},
        {R"({"id":3,"method":"mining.authorize","params":["short.w1",null]})" "\n",
         R"({"id":3,"method":"mining.authorize","params":["short.w1",null]})"},
        {R"({"id":3,"method":"mining.authorize","params":[7,"x"]})",
         R"({"id":3,"method":"mining.authorize","params":["<redacted>","<redacted>"]})"},
        {R"({"id":11,"method":"mining.submit","params":["abcdefghijklmnopqrstuvwxyz","j","00","5f","0a"]})",
         R"({"id":11,"method":"mining.submit","params":["abcdef…wxyz","j","00","5f","0a"]})"},
        {R"({"id":2,"method":"mining.subscribe","params":["brovand/0.9.0"]})",
         R"({"id":2,"method":"mining.subscribe","params":["brovand/0.9.0"]})"},
        {"not json bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", "not json bc1qar…5mdq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(redact_for_log(c.line), c.logged);
    }
}

// The delay is random, so the test checks bounds for each step and not values.
TEST(ReconnectBackoff, DoublesToTheCapWithQuarterJitter) {
    ReconnectBackoff backoff;
    const std::uint64_t bases[] = {1000, 2000, 4000, 8000, 16000, 32000};
    for (std::uint64_t base : bases) {
        const auto d = static_cast<std::uint64_t>(backoff.next_delay().count());
        // The jitter spans half the base, centred on it: for 1000 the delay lies between 750 and
        // 1249 ms, the upper end being exclusive of 1250.
        EXPECT_GE(d, base - base / 4);
        EXPECT_LE(d, base + base / 4 - 1);
    }
    // The seventh base would be 64000 and is held at 60000. Jitter is applied after the cap, so
    // delays up to 74999 ms are correct although they exceed it.
    for (int i = 6; i < 70; ++i) {
        const auto d = backoff.next_delay().count();
        EXPECT_GE(d, 45000);
        EXPECT_LE(d, 74999);
    }
    // 6 calls in the first loop and 64 in this one; the attempt count keeps growing after the
    // delay has reached its cap.
    EXPECT_EQ(backoff.attempt, 70u);
    // Doubling 200 times does not fit in 64 bits, so the result must settle on the cap and not
    // wrap round to a small delay.
    EXPECT_EQ(backoff_base_delay_ms(1000, 60000, 200), 60000u);
    // With a base of 1 ms jitter alone would give almost no wait; the result of 100 ms shows the
    // lower limit on a delay.
    ReconnectBackoff tiny{1, 60000, 0};
    EXPECT_EQ(tiny.next_delay(), std::chrono::milliseconds(100));
}

TEST(TrustStore, BuiltInRootsAreEmbedded) {
    EXPECT_GT(built_in_root_count(), 100u);
    // Text without a certificate is an error and not an empty store, which would otherwise refuse
    // each pool later with a less clear reason.
    EXPECT_FALSE(TrustStore::from_pem("no certificate").has_value());
    // Every certificate of the bundle the build embedded is there: the
    // binary form lost none.
    std::ifstream bundle(BROVAND_TEST_CA_BUNDLE);
    ASSERT_TRUE(bundle) << BROVAND_TEST_CA_BUNDLE;
    const std::string pem((std::istreambuf_iterator<char>(bundle)), std::istreambuf_iterator<char>());
    auto parsed = TrustStore::from_pem(pem);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(built_in_root_count(), parsed->size());
}

// ---- Lines over a real socket ---------------------------------------------------

using ReadResult = std::expected<std::optional<std::string>, ConnectionError>;

class SimConnection : public ::testing::Test {
protected:
    // The context comes first because the clock and the pool are built on it, and it is destroyed
    // last for the same reason.
    boost::asio::io_context io;
    TestClock clock{io};
    std::unique_ptr<V1PoolSim> pool_sim = std::move(*V1PoolSim::start(io.get_executor()));

    // Runs a coroutine to its end on the test's context. There are two layers to unwrap: whether
    // the drive succeeded and whether the task produced a value. If either failed, the test is
    // marked failed and a default `T` comes back, so `T` has to be default constructible.
    template <class T>
    T run(Task<T> task) {
        auto r = brovand_common::sim::run_until(io, clock, std::move(task));
        EXPECT_TRUE(r.has_value() && r->has_value());
        if (!r || !r->has_value()) return T{};
        return std::move(**r);
    }
};

// Sends the bytes, optionally closes the pool's end, and only then reads, so the reader has to
// deliver data that arrived before the close. `reads` is an upper limit, since the loop stops
// early at an error or a close.
Task<std::vector<ReadResult>> send_then_read(V1PoolSim* sim, TestClock* clock, std::string bytes, bool close_after,
                                             int reads) {
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    std::vector<ReadResult> out;
    // An empty vector tells the caller that the pair did not open; the size checks in the tests
    // turn that into a failure.
    if (!pair.client || !pair.pool) co_return out;
    (void)co_await pair.pool->send_raw(bytes);
    if (close_after) pair.pool->close();
    for (int i = 0; i < reads; ++i) {
        out.push_back(co_await pair.client->read_line());
        // The first test catches an error, the second a clean close, which is a successful read
        // holding no line.
        if (!out.back() || !*out.back()) break;
    }
    co_return out;
}

TEST_F(SimConnection, LineFormsAndCleanClose) {
    // Six reads are allowed but five results come back, because the fifth reports the close and
    // ends the loop.
    auto got = run(send_then_read(pool_sim.get(), &clock, "x\r\n\n  lead \t\nlast\n", true, 6));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].value(), std::optional<std::string>("x"));
    // A blank line is an empty string, distinct from the empty optional that means the pool has
    // closed.
    EXPECT_EQ(got[1].value(), std::optional<std::string>(""));
    // Whitespace is trimmed at the end of a line only, so the two leading spaces survive while the
    // space and the tab go.
    EXPECT_EQ(got[2].value(), std::optional<std::string>("  lead"));
    EXPECT_EQ(got[3].value(), std::optional<std::string>("last"));
    EXPECT_EQ(got[4].value(), std::nullopt);
}

TEST_F(SimConnection, LineCapHoldsInsideTheReader) {
    // The cap of 65536 bytes includes the newline: 65535 characters plus the newline is the
    // longest line that passes.
    std::string bytes(65535, 'a');
    bytes += '\n';
    auto got = run(send_then_read(pool_sim.get(), &clock, bytes, false, 1));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ((*got[0])->size(), 65535u);
}

// Sends one byte more than a line may hold before its newline, with further text behind it in the
// same write.
Task<std::vector<ReadResult>> over_cap_then_tail(V1PoolSim* sim, TestClock* clock) {
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    std::vector<ReadResult> out;
    (void)co_await pair.pool->send_raw(std::string(65536, 'b') + "tail\n");
    // The first read is expected to fail at the cap; the second shows where in the stream the
    // reader stopped.
    out.push_back(co_await pair.client->read_line());
    out.push_back(co_await pair.client->read_line());
    co_return out;
}

TEST_F(SimConnection, OverCapLineLeavesTheRestUnread) {
    auto got = run(over_cap_then_tail(pool_sim.get(), &clock));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].error().message(),
              "pool sent an over-cap Stratum V1 line (exceeded 65536 bytes with no newline — hostile or buggy pool; "
              "connection will reconnect)");
    // Getting exactly "tail" means the failed read took 65536 bytes, no more, and left none of
    // them behind as the start of the next line.
    EXPECT_EQ(got[1].value(), std::optional<std::string>("tail"));
}

// Both inputs are followed by a close, yet neither may look like a clean end: one stops before its
// newline and the other holds bytes that never occur in UTF-8.
TEST_F(SimConnection, FaultyStreamsEndTheRead) {
    struct Case {
        std::string bytes;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"partial", "IO error: pool closed connection mid-line"},
        {"\xff\xfe\n", "IO error: non-UTF-8 data from pool: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_prefix);
        auto got = run(send_then_read(pool_sim.get(), &clock, c.bytes, true, 1));
        ASSERT_EQ(got.size(), 1u);
        ASSERT_FALSE(got[0].has_value());
        EXPECT_TRUE(got[0].error().message().starts_with(c.error_prefix)) << got[0].error().message();
    }
}

// The pool sends the line in single bytes, so the reader has to join pieces until the newline
// arrives.
Task<std::optional<std::string>> bytewise(V1PoolSim* sim, TestClock* clock) {
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    (void)co_await pair.pool->send_bytewise(R"({"id":1,"result":true,"error":null})" "\n");
    auto line = co_await pair.client->read_line();
    // An error and a close both become an empty optional here, and either one fails the comparison
    // in the test.
    co_return line ? *line : std::nullopt;
}

TEST_F(SimConnection, LineSplitByteByByte) {
    EXPECT_EQ(run(bytewise(pool_sim.get(), &clock)), std::optional<std::string>(R"({"id":1,"result":true,"error":null})"));
}

// A read result with the test clock time that passed until it was available, so that limits can be
// compared exactly.
struct TimedRead {
    ReadResult result;
    brovand_common::clock::Duration after{};
};

Task<TimedRead> silent_pool(V1PoolSim* sim, TestClock* clock) {
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    // Taken once the pair is open, so connecting does not count towards the measured time.
    const auto start = clock->now();
    ReadResult r = co_await pair.client->read_line();
    co_return TimedRead{std::move(r), clock->now() - start};
}

TEST_F(SimConnection, SilentPoolTimesOutAfter300Seconds) {
    auto got = run(silent_pool(pool_sim.get(), &clock));
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), ConnectionError::read_timeout());
    EXPECT_EQ(got.after, std::chrono::seconds(300));
}

// A read that loses a select keeps its partial line and its deadline.
Task<std::vector<TimedRead>> interrupted_reads(V1PoolSim* sim, TestClock* clock) {
    // Two lines are each interrupted once by a sleep. The first is completed after the
    // interruption, the second is left to run into the time limit.
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    std::vector<TimedRead> out;
    const auto start = clock->now();
    (void)co_await pair.pool->send_raw("ab");
    auto first = co_await brovand_common::runtime::select(pair.client->read_line(), clock->sleep(200s));
    // Index 1 means the sleep won. Had the read ended first, there would be no interruption to
    // test, so the short result makes the size check fail.
    if (first.index() != 1) co_return out;
    (void)co_await pair.pool->send_raw("c\n");
    ReadResult completed = co_await pair.client->read_line();
    // The 200 s are those of the sleep; the completed read adds nothing, as the rest of its line
    // has already been sent.
    out.push_back(TimedRead{std::move(completed), clock->now() - start});
    // The next line starts now; 250 s pass in other waits, the limit still
    // counts from here.
    const auto second_start = clock->now();
    (void)co_await pair.pool->send_raw("d");
    auto second = co_await brovand_common::runtime::select(pair.client->read_line(), clock->sleep(250s));
    if (second.index() != 1) co_return out;
    // Only 50 s should remain of the 300 s here. A deadline restarted by this call would give 550
    // s, and one still counting from the first line would already have expired 100 s into the
    // second.
    ReadResult timed_out = co_await pair.client->read_line();
    out.push_back(TimedRead{std::move(timed_out), clock->now() - second_start});
    co_return out;
}

TEST_F(SimConnection, PartialLineSurvivesALostSelect) {
    auto got = run(interrupted_reads(pool_sim.get(), &clock));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result.value(), std::optional<std::string>("abc"));
    EXPECT_EQ(got[0].after, std::chrono::seconds(200));
    ASSERT_FALSE(got[1].result.has_value());
    EXPECT_EQ(got[1].result.error(), ConnectionError::read_timeout());
    EXPECT_EQ(got[1].after, std::chrono::seconds(300));
}

// Returns the line as the pool's end received it, which lets the test compare the wire with the
// log.
Task<std::optional<std::string>> authorize_over(V1PoolSim* sim, TestClock* clock) {
    V1Pair pair = co_await open_tcp_pair(sim, clock);
    const std::string line = brovand_stratum::v1::messages::authorize_request("abcdefghijklmnopqrstuvwxyz", "hunter2")
                                 .to_line();
    auto sent = co_await pair.client->send_line(line);
    if (!sent) co_return std::nullopt;
    co_return co_await pair.pool->read_line();
}

TEST_F(SimConnection, PasswordOnTheWireNeverInTheLog) {
    // Created before the exchange and at the lowest level, so that trace messages are among the
    // captured events.
    brovand_common::sim::CaptureSubscriber capture(blog::Level::Trace);
    auto wire = run(authorize_over(pool_sim.get(), &clock));
    ASSERT_TRUE(wire.has_value());
    // The pool must get the full worker and password; masking that reached the wire would make the
    // authorization fail.
    EXPECT_NE(wire->find(R"("abcdefghijklmnopqrstuvwxyz","hunter2")"), std::string::npos);
    const auto logged = capture.with_message("Miner -> Pool");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("msg"),
              std::optional<std::string>(R"({"id":3,"method":"mining.authorize","params":["abcdef…wxyz","<redacted>"]})"));
    // The search covers the body of every captured event, so the password cannot slip out through
    // a different message than the one checked above.
    for (const auto& e : capture.events()) EXPECT_EQ(e.body.find("hunter2"), std::string::npos) << e.body;
}

// ---- TLS ---------------------------------------------------------------------------

class SimTlsConnection : public ::testing::Test {
protected:
    // The certificate is minted before the pool starts because the pool's options are built from
    // it; it covers one DNS name and one IP address.
    boost::asio::io_context io;
    TestClock clock{io};
    TestCa ca = *brovand_stratum::sim::mint_test_ca({"localhost"}, {"127.0.0.1"});
    std::unique_ptr<V1PoolSim> pool_sim = std::move(*V1PoolSim::start(io.get_executor(), V1PoolSim::Options{ca}));

    // Opens a TLS pair that checks `host` against the given roots. A refused handshake is not a
    // failure of this helper: it comes back as a pair with no client and with `error` set.
    V1Pair open(std::string host, TrustStore trust) {
        auto r = brovand_common::sim::run_until(io, clock, open_pair(pool_sim.get(), &clock, host, true, trust));
        EXPECT_TRUE(r && r->has_value());
        if (!r || !r->has_value()) return {};
        return std::move(**r);
    }
};

// Returns an error as its text, so that a failed round trip shows its reason in the comparison
// with "hello".
Task<std::optional<std::string>> tls_round_trip(V1Pair* pair) {
    if (!co_await pair->pool->send_line("hello")) co_return "pool send failed";
    auto line = co_await pair->client->read_line();
    if (!line) co_return line.error().message();
    co_return *line;
}

TEST_F(SimTlsConnection, AcceptsAChainToTheGivenRootsForTheHost) {
    // The name and the address are separate entries of the certificate, so each is tried as the
    // host.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        V1Pair pair = open(host, *TrustStore::from_pem(ca.ca_cert_pem));
        ASSERT_TRUE(pair.client.has_value()) << (pair.error ? pair.error->message() : "");
        EXPECT_TRUE(pair.client->tls());
        auto r = brovand_common::sim::run_until(io, tls_round_trip(&pair));
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ(**r, std::optional<std::string>("hello"));
    }
}

TEST_F(SimTlsConnection, RefusesUnknownRootsAndOtherNames) {
    // The built-in public roots do not know the test CA.
    V1Pair untrusted = open("localhost", TrustStore::built_in());
    ASSERT_FALSE(untrusted.client.has_value());
    EXPECT_EQ(untrusted.error->kind, ConnectionError::Kind::Io);

    // A certificate for other names.
    TestCa other = *brovand_stratum::sim::mint_test_ca({"pool.example.com"}, {});
    // The new pool's root is trusted in the next step, which leaves the host name as the only
    // reason to refuse.
    pool_sim = std::move(*V1PoolSim::start(io.get_executor(), V1PoolSim::Options{other}));
    V1Pair wrong_name = open("localhost", *TrustStore::from_pem(other.ca_cert_pem));
    ASSERT_FALSE(wrong_name.client.has_value());
    EXPECT_EQ(wrong_name.error->kind, ConnectionError::Kind::Io);
    EXPECT_TRUE(wrong_name.error->message().starts_with("IO error: ")) << wrong_name.error->message();
}

}  // namespace

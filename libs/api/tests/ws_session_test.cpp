// Live "/ws" sessions through the API server over Beast's in-memory stream,
// with a Beast client, in virtual time: the cap, the idle close, keep-alives,
// lagging channels, the diagnostic frame, the count given back on every way
// out, and the end of a session whose bearer session is gone.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/asio_stream.hpp>
#include <brovand_api/http/connection.hpp>
#include <brovand_api/routes/setup/session.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/websocket/session.hpp>

#include "app_state_fixture.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = brovand_api::http;
namespace websocket = brovand_api::websocket;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using std::chrono::seconds;
using TestStream = beast::test::stream;
using Client = bws::stream<TestStream>;
using ClientPtr = std::shared_ptr<Client>;

// Makes each operation return its error code in a tuple instead of throwing, so that expected
// failures such as a closed stream can be inspected. The token names the project's Executor so
// that its awaitables fit the Task coroutines.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// The API's own routes with every request let through: access is the
// guard's business, tested with the guard.
class OpenApiService final : public http::Service {
public:
    // Matching and dispatch are forwarded to the real service, so routes and handlers behave as in
    // the daemon and only the guard's answer differs.
    brovand_api::rest::Router::Match match(http::Method method, std::string_view path) const override {
        return m_api->match(method, path);
    }
    Task<std::optional<http::Response>> guard(const http::Request&,
                                              const std::shared_ptr<brovand_api::AppState>&) const override {
        co_return std::nullopt;
    }
    Task<http::Response> dispatch(brovand_api::rest::Router::Match match, http::Request request,
                                  std::shared_ptr<brovand_api::AppState> state) const override {
        return m_api->dispatch(std::move(match), std::move(request), std::move(state));
    }

private:
    std::shared_ptr<const http::Service> m_api = brovand_api::make_api_service(brovand_api::rest::build_router());
};

// Members are built in this order and destroyed in reverse: the clock needs io, and the state
// needs both the temporary root and shared_clock. Reordering them would hand a constructor
// something not yet built.
struct Harness {
    asio::io_context io;
    TestClock clock{io};
    brovand_common::sim::TempRoot root;
    // A shared pointer that owns nothing: its deleter does nothing because the clock is a member
    // of this struct. Copies of it must not outlive the Harness.
    std::shared_ptr<brovand_common::clock::Clock> shared_clock{&clock, [](auto*) {}};
    std::shared_ptr<brovand_api::AppState> state = brovand_api::test::app_state(root.root(), {}, shared_clock);

    // The server's own counter, read without waiting. A session that is just ending may still be
    // in it, which is why tests call settle() before they rely on a lower value.
    [[nodiscard]] std::size_t sessions() const { return state->active_ws_sessions->load(); }

    // Calls `body` once to get the coroutine, then drives io and virtual time until it ends.
    // `body` is a parameter, so the lambda and its captures stay alive for the whole run; a
    // coroutine lambda reads its captures from that object, not from a copy in its frame.
    template <class F>
    void run(F body) {
        auto result = brovand_common::sim::run_until(io, clock, body(this));
        // ASSERT_TRUE returns from run, not from the test, so the checks a test makes after h.run
        // still execute when the body failed.
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
    }
};

using WrapStream = std::function<std::unique_ptr<http::ByteStream>(std::unique_ptr<http::ByteStream>)>;

// How the client asks for "/ws": through the API's own guard when `guarded`.
struct Opening {
    std::string target = "/ws";
    // When this is empty, no authorization header is sent.
    std::string authorization;
    bool guarded = false;
};

// A client whose connection a task of `scope` serves, past the handshake;
// `wrap` may put the server's side of the connection behind a stream of the
// test's own.
Task<ClientPtr> connect_with(Harness* h, TaskScope* scope, WrapStream wrap, Opening opening) {
    // Shared, because the helper coroutines take the client by value and so keep the stream alive
    // while they are suspended on it.
    auto client = std::make_shared<Client>(h->io);
    TestStream server(h->io);
    // Joins the two in-memory ends while `server` is still a local; the connected end is then
    // moved into the stream the server task owns.
    client->next_layer().connect(server);
    std::unique_ptr<http::ByteStream> stream = std::make_unique<http::AsioByteStream<TestStream>>(
        std::move(server), http::PeerAddress{"127.0.0.1", 40000, true}, false);
    if (wrap) stream = wrap(std::move(stream));
    std::shared_ptr<const http::Service> service = std::make_shared<OpenApiService>();
    // With OpenApiService the credentials in the request would not matter; the API's own service
    // has to look at them.
    if (opening.guarded) service = brovand_api::make_api_service(brovand_api::rest::build_router());
    http::ConnectionContext context{std::move(service), h->state, h->shared_clock, {}};
    (void)scope->spawn(http::serve_connection(std::move(stream), std::move(context)));
    if (!opening.authorization.empty()) {
        // The value is copied into the decorator because the client keeps the decorator after this
        // coroutine and its `opening` are gone.
        client->set_option(bws::stream_base::decorator([value = opening.authorization](bws::request_type& request) {
            request.set(beast::http::field::authorization, value);
        }));
    }
    // The serving task was spawned above, so there is a peer to answer. Success here means only
    // that the upgrade was answered: a client over the cap gets this far too, and is then closed.
    auto [ec] = co_await client->async_handshake("unit", opening.target, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return client;
}

Task<ClientPtr> connect(Harness* h, TaskScope* scope, WrapStream wrap = {}) {
    // Named: GCC 12 destroys an aggregate temporary of a co_await's
    // full-expression twice.
    Opening plain;
    co_return co_await connect_with(h, scope, std::move(wrap), std::move(plain));
}

// Keeps the error next to the text, so a test can tell a close from an empty message.
struct Received {
    boost::system::error_code ec;
    std::string text;
    bool is_text = false;
};

// Waits for one whole message or an error. When the server closes, `ec` is closed and
// client->reason() holds the code and text of its frame. With nothing else ready to run, this wait
// is also what lets virtual time move on to the next timer, which the idle tests use to measure
// when a close arrives.
Task<Received> receive(ClientPtr client) {
    // A fresh buffer for each call, since async_read appends and an old message would otherwise
    // precede the new one.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await client->async_read(buffer, use_tuple);
    (void)n;
    co_return Received{ec, beast::buffers_to_string(buffer.data()), client->got_text()};
}

Task<void> send(ClientPtr client, std::string text, bool binary = false) {
    // The mode sticks to the client stream, so it is set on each send; without this, the text
    // after a binary message would go out as binary too.
    client->binary(binary);
    auto [ec, n] = co_await client->async_write(asio::buffer(text), use_tuple);
    (void)n;
    EXPECT_FALSE(ec) << ec.message();
}

// Sends "ping": nothing when the session answers "pong", else the close
// frame the client got instead.
Task<std::optional<bws::close_reason>> ping(ClientPtr client) {
    // The next message read is taken as the answer, so no relayed frame may be waiting unread. The
    // lag test uses the same property to show that a channel's queue is empty.
    co_await send(client, "ping");
    const Received r = co_await receive(client);
    if (!r.ec) {
        EXPECT_EQ(r.text, "pong");
        co_return std::nullopt;
    }
    EXPECT_EQ(r.ec, bws::error::closed) << r.ec.message();
    co_return client->reason();
}

// A finished handshake does not prove admission, since refused clients complete it as well. The
// "pong" does: it shows that the session is running and counted before the test goes on.
Task<ClientPtr> admitted(Harness* h, TaskScope* scope) {
    ClientPtr client = co_await connect(h, scope);
    const std::optional<bws::close_reason> refused = co_await ping(client);
    EXPECT_FALSE(refused.has_value());
    co_return client;
}

// Lets every other task run until `done` holds; time does not move.
Task<void> settle(std::function<bool()> done) {
    const Executor executor = co_await asio::this_coro::executor;
    // Each post puts this coroutine behind the handlers that are already queued, so they get their
    // turn. As something is always ready, no timer has to be advanced. The bound turns a condition
    // that never holds into a failed check instead of an endless loop.
    for (int i = 0; i < 10'000 && !done(); ++i) co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
    EXPECT_TRUE(done());
}

std::size_t count_of(const CaptureSubscriber& capture, std::string_view message) {
    return capture.with_message(message).size();
}

TEST(SimWsSession, EleventhClientIsClosed1013AndTheNextIsAdmittedOnceOneEnds) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        std::vector<ClientPtr> clients;
        // Admitted one after another, so the cap is filled exactly before the next client tries.
        // The literal 10 below also pins the value of MAX_SESSIONS.
        for (std::size_t i = 0; i < websocket::MAX_SESSIONS; ++i) clients.push_back(co_await admitted(hp, &scope));
        EXPECT_EQ(hp->sessions(), 10u);

        // The eleventh completes the handshake, then gets the close frame.
        ClientPtr eleventh = co_await connect(hp, &scope);
        const std::optional<bws::close_reason> refused = co_await ping(eleventh);
        EXPECT_TRUE(refused.has_value());
        // gtest's ASSERT macros use a plain return, which a coroutine can't contain, so the exit
        // before the dereference is written by hand.
        if (!refused) co_return;
        EXPECT_EQ(refused->code, 1013);
        EXPECT_EQ(std::string_view(refused->reason.data(), refused->reason.size()), websocket::CAP_REASON);
        EXPECT_EQ(hp->sessions(), 10u);
        // Further refusals within the minute are counted, not logged: a
        // client that reconnects at once must not fill the log.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await ping(co_await connect(hp, &scope))).has_value());

        auto [ec] = co_await clients[3]->async_close(bws::close_code::normal, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        // The client's close can complete before the server's task has given its place back.
        // Connecting without this wait could meet the cap again.
        co_await settle([hp] { return hp->sessions() == 9; });
        clients[3] = co_await admitted(hp, &scope);
        EXPECT_EQ(hp->sessions(), 10u);
        scope.cancel();
        // Waits until the remaining sessions have ended, so that their end records are in the
        // capture before the checks below count them.
        co_await scope.join_all();
    });
    const auto rejected = capture.with_message("WebSocket connection rejected: concurrent cap reached");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(rejected[0].target, "brovand_api::websocket");
    EXPECT_EQ(rejected[0].field("max"), "10");
    // Four clients were refused but only the first is logged, and nothing had been held back
    // before it; hence 0 here and a single record.
    EXPECT_EQ(rejected[0].field("refused_unlogged"), "0");
    // Only clients[3] closed by itself. The eleven end records below are the ten first sessions
    // plus the one that took its place.
    EXPECT_EQ(count_of(capture, "WebSocket client closed connection"), 1u);
    // The refused clients were never admitted, so they have no end record.
    EXPECT_EQ(count_of(capture, "WebSocket connection closed"), 11u);
    EXPECT_EQ(h.sessions(), 0u);
}

TEST(SimWsSession, IdleSessionIsClosed1001AfterSixtySecondsAndAChattyClientIsNot) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr quiet = co_await admitted(hp, &scope);
        ClientPtr chatty = co_await admitted(hp, &scope);
        // The chatty client sends at 30, 60, 90, 120 and 150 s, never 60 s apart, while the quiet
        // one reaches its limit at 60 s. The chatty messages are neither "ping" nor answered, so
        // this also shows that receiving alone counts as activity.
        for (int i = 0; i < 5; ++i) {
            co_await hp->clock.sleep(seconds(30));
            co_await send(chatty, "still here");
        }
        const auto chatty_since = hp->clock.now();

        // Its close frame waited unread, and the server stopped waiting
        // for the answer: the reply may fail, the frame was received.
        const Received q = co_await receive(quiet);
        EXPECT_TRUE(q.ec);
        EXPECT_EQ(quiet->reason().code, 1001);
        EXPECT_EQ(quiet->reason().reason, "idle timeout");
        EXPECT_EQ(hp->sessions(), 1u);

        const Received c = co_await receive(chatty);
        EXPECT_EQ(c.ec, bws::error::closed);
        EXPECT_EQ(chatty->reason().code, 1001);
        // Measured from the last message at 150 s: the close comes at 210 s, so each message
        // restarts the full period.
        EXPECT_EQ(hp->clock.now() - chatty_since, seconds(60));
        co_await settle([hp] { return hp->sessions() == 0; });
    });
    const auto idle = capture.with_message("WebSocket idle timeout — closing");
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_EQ(idle[0].field("timeout_s"), "60");
    // Two clients also sent "ping" on admission, yet the count is five: an answered ping is not
    // recorded as a client message.
    EXPECT_EQ(count_of(capture, "WebSocket client message"), 5u);
    EXPECT_EQ(capture.with_message("WebSocket client message")[0].field("msg"), "still here");
}

// The daemon's stop reaches every client as a 1001 close frame at once, not
// as a silent socket that drops when the process is gone.
TEST(SimWsSession, TheDaemonsStopClosesEverySession1001AtOnce) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr first = co_await admitted(hp, &scope);
        ClientPtr second = co_await admitted(hp, &scope);
        const auto stopped_at = hp->clock.now();
        // Nothing sleeps between this cancel and the clock check after the loop, so a close that
        // waited for any timer would show as moved time.
        hp->state->shutdown.cancel();
        for (const ClientPtr& client : {first, second}) {
            const Received r = co_await receive(client);
            EXPECT_EQ(r.ec, bws::error::closed) << r.ec.message();
            EXPECT_EQ(client->reason().code, 1001);
            EXPECT_EQ(client->reason().reason, "brovand is stopping");
        }
        EXPECT_EQ(hp->clock.now(), stopped_at);
        co_await settle([hp] { return hp->sessions() == 0; });
    });
}

TEST(SimWsSession, QuietSessionClosesExactlySixtySecondsAfterItsLastEvent) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr client = co_await admitted(hp, &scope);
        // The frame is relayed at 45 s, so the close is due at 105 s. Were only the client's own
        // messages counted, it would come at 60 s and the measured difference would be 15 s.
        co_await hp->clock.sleep(seconds(45));
        // A relayed frame is an event too.
        (void)hp->state->ws_stats_tx.send("stats");
        const Received stats = co_await receive(client);
        EXPECT_EQ(stats.text, "stats");
        const auto since = hp->clock.now();
        const Received closed = co_await receive(client);
        EXPECT_EQ(closed.ec, bws::error::closed);
        EXPECT_EQ(client->reason().code, 1001);
        EXPECT_EQ(hp->clock.now() - since, seconds(60));
    });
}

TEST(SimWsSession, OnlyTheExactTextPingIsAnsweredAndPingFramesGetTheirPayloadBack) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr client = co_await admitted(hp, &scope);
        std::vector<std::string> pongs;
        // Beast calls this back only while the client is reading, so the pong is collected during
        // the receive below, not when async_ping completes. The callback refers to the local
        // `pongs`, so the client must not be read once that is gone.
        client->control_callback([&pongs](bws::frame_type kind, beast::string_view payload) {
            if (kind == bws::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
        });
        co_await send(client, "PING");
        co_await send(client, "ping ");
        // The same letters in a binary message are neither answered nor recorded: the log checked
        // at the end holds only the two text messages.
        co_await send(client, "ping", true);
        auto [ec] = co_await client->async_ping(bws::ping_data("\x01\x02\x03"), use_tuple);
        EXPECT_FALSE(ec);
        // The next data frame is the answer to this ping: none of the three
        // above got one.
        co_await send(client, "ping");
        const Received r = co_await receive(client);
        EXPECT_FALSE(r.ec);
        EXPECT_TRUE(r.is_text);
        EXPECT_EQ(r.text, "pong");
        EXPECT_EQ(pongs, std::vector<std::string>{"\x01\x02\x03"});
        scope.cancel();
        co_await scope.join_all();
    });
    const auto logged = capture.with_message("WebSocket client message");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].field("msg"), "PING");
    EXPECT_EQ(logged[1].field("msg"), "ping ");
}

// The index goes into `detail`, which makes each frame distinguishable, so a wrong order or a
// wrong starting frame shows up in the comparison.
brovand_diagnostics::DiagnosticProgress progress(std::size_t i) {
    brovand_diagnostics::DiagnosticProgress p;
    p.phase = 1;
    p.phase_name = "baseline_capture";
    p.detail = std::to_string(i);
    return p;
}

TEST(SimWsSession, LaggingSessionSkipsTheOldestAndRecordsOnlyStatsAndMiningSync) {
    struct Case {
        const char* name;
        std::size_t channel;  // 0 stats, 1 mining sync, 2 diagnostics, 3 secondary
        std::size_t sent;
        // How many of the newest items survive on that channel. `sent` must be larger, or nothing
        // is dropped and the case tests no lag.
        std::size_t kept;
        const char* record;  // empty: no record
    };
    const std::vector<Case> cases = {
        {"mining sync", 1, 300, 256, "WS client lagged on mining sync stream — dropping stale frames"},
        {"stats", 0, 100, 64, "WS client lagged on stats stream — dropping stale frames"},
        {"diagnostics", 2, 40, 32, ""},
        {"secondary", 3, 100, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        Harness h;
        std::vector<std::string> expected;
        // The oldest are dropped, so the survivors start at sent - kept. For mining sync that is
        // 300 - 256 = 44: "item 44" up to "item 299".
        for (std::size_t i = c.sent - c.kept; i < c.sent; ++i) {
            expected.push_back(c.channel == 2 ? progress(i).to_json() : "item " + std::to_string(i));
        }
        std::vector<std::string> got;
        h.run([&c, &got](Harness* hp) -> Task<void> {
            TaskScope scope(co_await asio::this_coro::executor);
            ClientPtr client = co_await admitted(hp, &scope);
            // All published before the session runs again: it is as far
            // behind as a session stuck writing to a client that stopped
            // reading.
            for (std::size_t i = 0; i < c.sent; ++i) {
                // This loop must not suspend. A co_await in it would let the session take items
                // between sends, and it would no longer fall behind.
                const std::string text = "item " + std::to_string(i);
                switch (c.channel) {
                    case 0: (void)hp->state->ws_stats_tx.send(text); break;
                    case 1: (void)hp->state->mining_sync_tx.send(text); break;
                    // This channel carries the struct rather than text; the session serializes it,
                    // which is why `expected` is built with to_json for this case.
                    case 2: (void)hp->state->diagnostic_progress_tx.send(progress(i)); break;
                    default: (void)hp->state->ws_secondary_tx.send(text); break;
                }
            }
            // If fewer frames came, a later receive would end with the idle close and add an empty
            // or wrong text, so the comparison after the run fails instead of hanging.
            for (std::size_t i = 0; i < c.kept; ++i) {
                const Received r = co_await receive(client);
                got.push_back(r.text);
            }
            // Nothing else was queued behind them.
            const auto refused = co_await ping(client);
            EXPECT_FALSE(refused.has_value());
            scope.cancel();
            co_await scope.join_all();
        });
        EXPECT_EQ(got, expected);
        const auto stats = capture.with_message("WS client lagged on stats stream — dropping stale frames");
        const auto sync = capture.with_message("WS client lagged on mining sync stream — dropping stale frames");
        // Lag on the diagnostics and secondary channels drops frames in the same way but leaves
        // neither record.
        if (std::string_view(c.record).empty()) {
            EXPECT_TRUE(stats.empty() && sync.empty());
        } else {
            const auto records = capture.with_message(c.record);
            ASSERT_EQ(records.size(), 1u);
            // Counting both streams together also catches a record written under the wrong
            // stream's name.
            EXPECT_EQ(stats.size() + sync.size(), 1u);
            EXPECT_EQ(records[0].level, brovand_common::log::Level::Debug);
            // The count covers the whole gap in one record: 44 for mining sync, and 100 - 64 = 36
            // for stats.
            EXPECT_EQ(records[0].field("skipped"), std::to_string(c.sent - c.kept));
        }
    }
}

TEST(SimWsSession, DiagnosticProgressIsSentAsItsCompactJsonText) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr client = co_await admitted(hp, &scope);
        brovand_common::Uuid::Bytes id{};
        // Bytes 0 to 15 in order make a UUID whose text, 00010203-0405-..., shows any swapped or
        // reversed byte.
        for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
        brovand_diagnostics::DiagnosticProgress p;
        p.test_id = brovand_common::Uuid(id);
        p.test_type = static_cast<brovand_diagnostics::TestType>(4);
        p.phase = 2;
        p.phase_name = "psu \"probe\"";
        p.progress_pct = 40;
        p.elapsed_s = 12;
        // The largest 64-bit value. Passing it through a double would round it to
        // 18446744073709551616, so the expected text requires integer output.
        p.eta_s = 18446744073709551615ULL;
        p.detail = "line\nbreak\x01\\";
        (void)hp->state->diagnostic_progress_tx.send(p);
        const Received r = co_await receive(client);
        EXPECT_TRUE(r.is_text);
        // Compared as text, so the order of the fields, with "type" first, and the absence of
        // spaces are part of the format.
        EXPECT_EQ(r.text,
                  "{\"type\":\"diagnostic_progress\",\"test_id\":\"00010203-0405-0607-0809-0a0b0c0d0e0f\","
                  "\"test_type\":\"PsuProbe\",\"phase\":2,\"phase_name\":\"psu \\\"probe\\\"\",\"progress_pct\":40,"
                  "\"elapsed_s\":12,\"eta_s\":18446744073709551615,\"detail\":\"line\\nbreak\\u0001\\\\\"}");
        scope.cancel();
        co_await scope.join_all();
    });
}

TEST(SimWsSession, ClientVanishingWithoutCloseGivesTheCountBack) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr client = co_await admitted(hp, &scope);
        const auto since = hp->clock.now();
        // Closes the raw stream below the WebSocket layer, so the server sees the connection end
        // without a close frame.
        client->next_layer().close();
        co_await settle([hp] { return hp->sessions() == 0; });
        // Well before the idle limit.
        EXPECT_EQ(hp->clock.now(), since);
    });
    EXPECT_EQ(count_of(capture, "WebSocket connection closed"), 1u);
    // This record is kept for a client that sends a proper close; a vanished one leaves only the
    // general end record.
    EXPECT_EQ(count_of(capture, "WebSocket client closed connection"), 0u);
}

// A connection whose client stops reading once `stall` is set: writes then
// wait for room that never comes, as on a socket with full buffers, until
// the connection is closed.
class StallingStream final : public http::ByteStream {
public:
    StallingStream(std::unique_ptr<http::ByteStream> inner, std::shared_ptr<bool> stall,
                   std::shared_ptr<std::size_t> send_buffer)
        : m_inner(std::move(inner)), m_stall(std::move(stall)), m_send_buffer(std::move(send_buffer)) {
        // The channel serves only as a signal and no value is sent through it: dropping the sender
        // is what wakes the receiver.
        auto [tx, rx] = brovand_common::sync::oneshot::channel<bool>();
        m_closed_tx.emplace(std::move(tx));
        m_closed_rx.emplace(std::move(rx));
    }
    // Reading goes on during a stall, so only the direction towards the client is blocked.
    Task<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
        return m_inner->read_some(into);
    }
    Task<boost::system::error_code> write(std::string_view head, std::string_view body) override {
        // The flag is looked at when a write starts, so setting it affects the next write and not
        // one already handed to the inner stream.
        if (!*m_stall) co_return co_await m_inner->write(head, body);
        (void)co_await m_closed_rx->recv();
        co_return asio::error::operation_aborted;
    }
    void close() override {
        // Dropping the sender ends the recv() a stalled write waits in, and that write then
        // returns operation_aborted. Without this, closing the connection would leave the write
        // suspended for good. A second close() finds the optional already empty.
        m_closed_tx.reset();
        m_inner->close();
    }
    std::optional<http::PeerAddress> peer() const override { return m_inner->peer(); }
    // Only records the request for the test to read; the inner stream is not told.
    void limit_send_buffer(std::size_t bytes) override { *m_send_buffer = bytes; }

private:
    std::unique_ptr<http::ByteStream> m_inner;
    // Shared with the test, which must still reach the flag after the stream itself has been moved
    // into the server's task.
    std::shared_ptr<bool> m_stall;
    std::shared_ptr<std::size_t> m_send_buffer;
    std::optional<brovand_common::sync::oneshot::Sender<bool>> m_closed_tx;
    std::optional<brovand_common::sync::oneshot::Receiver<bool>> m_closed_rx;
};

// An admitted client over a StallingStream; it stops reading once `stall`
// is set. `send_buffer`: the send buffer the session asked its stream for.
struct StallingClient {
    ClientPtr client;
    std::shared_ptr<bool> stall = std::make_shared<bool>(false);
    std::shared_ptr<std::size_t> send_buffer = std::make_shared<std::size_t>(0);
};

Task<StallingClient> stalling_client(Harness* hp, TaskScope* scope) {
    // Created first because the wrapper below copies its two pointers; the flag the test sets
    // later is then the one the server's stream reads.
    StallingClient out;
    // Named, not a temporary inside the co_await: GCC 12 destroys such a
    // temporary twice.
    WrapStream stalling = [stall = out.stall, sent = out.send_buffer](std::unique_ptr<http::ByteStream> inner) {
        return std::make_unique<StallingStream>(std::move(inner), stall, sent);
    };
    out.client = co_await connect(hp, scope, stalling);
    // Runs before the stall is set, so the session is admitted and its writes are known to work; a
    // later failure then comes from the stall.
    EXPECT_FALSE((co_await ping(out.client)).has_value());
    co_return out;
}

TEST(SimWsSession, ClientThatStopsReadingLosesItsSessionAfterTheSendLimit) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        StallingClient stalling = co_await stalling_client(hp, &scope);
        EXPECT_EQ(hp->sessions(), 1u);
        // The session's socket keeps little unsent, so that a client that
        // stops reading stalls the writes within seconds, not after the
        // megabytes a kernel would otherwise queue.
        EXPECT_EQ(*stalling.send_buffer, websocket::SEND_BUFFER_BYTES);

        *stalling.stall = true;
        (void)hp->state->ws_stats_tx.send("stats");
        // Brackets the limit from both sides: one second before it the session must still be
        // there, and at the limit it must go. The frame sent above starts the stalled write, and
        // the clock has not moved since.
        co_await hp->clock.sleep(websocket::SEND_LIMIT - seconds(1));
        EXPECT_EQ(hp->sessions(), 1u);
        co_await hp->clock.sleep(seconds(1));
        co_await settle([hp] { return hp->sessions() == 0; });
    });
    EXPECT_EQ(count_of(capture, "WebSocket connection closed"), 1u);
}

// A frame waiting on a client that stopped reading held the daemon's stop
// for up to the send limit, past the API's stop budget: the stop drops the
// connection a moment later, while a reading client is closed 1001 at once.
TEST(SimWsSession, TheDaemonsStopDropsAWriteStalledOnAClientThatStoppedReading) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        StallingClient stalled = co_await stalling_client(hp, &scope);
        ClientPtr reading = co_await admitted(hp, &scope);
        *stalled.stall = true;
        (void)hp->state->ws_stats_tx.send("stats");
        EXPECT_EQ((co_await receive(reading)).text, "stats");
        // Five seconds into the stall both sessions are still counted, so the stop below meets a
        // write that is really waiting, not a session the send limit has already ended.
        co_await hp->clock.sleep(seconds(5));
        EXPECT_EQ(hp->sessions(), 2u);
        const auto stopped_at = hp->clock.now();
        hp->state->shutdown.cancel();
        // The reading client has its close while the other session's write is still stuck, so one
        // blocked client does not delay the others.
        const Received r = co_await receive(reading);
        EXPECT_EQ(reading->reason().code, 1001) << r.ec.message();
        EXPECT_EQ(hp->clock.now(), stopped_at);
        // The grace period plus a small margin, after which the stalled session must be gone
        // without waiting out the rest of the send limit.
        co_await hp->clock.sleep(websocket::STOP_WRITE_GRACE + std::chrono::milliseconds(100));
        co_await settle([hp] { return hp->sessions() == 0; });
    });
}

TEST(SimWsSession, OversizedMessageEndsTheSessionAndFreesItsPlace) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        std::vector<ClientPtr> clients;
        // All places are taken, so the admission at the end can succeed only if the oversized
        // message freed one.
        for (std::size_t i = 0; i < websocket::MAX_SESSIONS; ++i) clients.push_back(co_await admitted(hp, &scope));
        // One 2 MiB text frame, written raw: masked, 64-bit length.
        TestStream& big = clients.back()->next_layer();
        // 0x81 is a final text frame. 0xff sets the mask bit and the length code 127, so the next
        // eight bytes are the length: 0x200000, or 2,097,152 bytes. The last four are the mask
        // key. The payload is not actually masked, which does not matter because the frame is
        // refused at its header.
        std::string frame = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x20', 0, 0, '\x11', '\x22', '\x33', '\x44'};
        frame.append(2 * 1024 * 1024, 'x');
        // The server refuses it at its header and drops the connection, so
        // the rest of the write may fail.
        auto [wec, wn] = co_await asio::async_write(big, asio::buffer(frame), use_tuple);
        (void)wec;
        (void)wn;
        // Close 1009 (message too big), then the end of the stream.
        std::string answer;
        // The bytes are appended before the error is looked at, since a read may deliver its last
        // data together with the end. That end is the normal way out of the loop.
        for (;;) {
            char data[64];
            auto [ec, n] = co_await big.async_read_some(asio::buffer(data), use_tuple);
            answer.append(data, n);
            if (ec) break;
        }
        // 0x88 is a final close frame, 0x02 its payload length, and 0x03f1 is 1009 in network byte
        // order. Comparing the whole answer also shows that nothing else was sent.
        EXPECT_EQ(answer, std::string("\x88\x02\x03\xf1", 4));
        co_await settle([hp] { return hp->sessions() == 9; });
        // A message at the limit is still read.
        clients.front()->auto_fragment(false);
        // Auto-fragmenting is off, so this goes out as a single frame of exactly the limit instead
        // of several small ones. The "pong" that follows shows that the session survived it.
        co_await send(clients.front(), std::string(websocket::MAX_MESSAGE_BYTES, 'y'));
        const auto refused = co_await ping(clients.front());
        EXPECT_FALSE(refused.has_value());
        clients.back() = co_await admitted(hp, &scope);
        EXPECT_EQ(hp->sessions(), 10u);
        scope.cancel();
        co_await scope.join_all();
    });
}

TEST(SimWsSession, CancellingTheServerEndsEverySessionAndGivesEveryCountBack) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        std::vector<ClientPtr> clients;
        for (int i = 0; i < 3; ++i) clients.push_back(co_await admitted(hp, &scope));
        EXPECT_EQ(hp->sessions(), 3u);
        scope.cancel();
        co_await scope.join_all();
        // Read without settle(): join_all has already waited for the tasks, so a place that is
        // given back later would be an error.
        EXPECT_EQ(hp->sessions(), 0u);
        // The channels have no session left listening.
        EXPECT_EQ(hp->state->mining_sync_tx.receiver_count(), 0u);
    });
    EXPECT_EQ(count_of(capture, "WebSocket connection closed"), 3u);
}

TEST(SimWsSession, NoRecordShowsTheQueryOfTheRequest) {
    CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        auto client = std::make_shared<Client>(hp->io);
        TestStream server(hp->io);
        client->next_layer().connect(server);
        auto stream = std::make_unique<http::AsioByteStream<TestStream>>(std::move(server), std::nullopt, false);
        http::ConnectionContext context{std::make_shared<OpenApiService>(), hp->state, hp->shared_clock, {}};
        (void)scope.spawn(http::serve_connection(std::move(stream), std::move(context)));
        // Both values share the text "s3cr3t", so one search below covers the token and the
        // ticket.
        auto [ec] = co_await client->async_handshake("unit", "/ws?token=s3cr3t-token&ticket=s3cr3t-ticket", use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        // Not a "ping", so it is recorded; together with the close it makes the session write
        // records that could carry the query.
        co_await send(client, "hello");
        const auto refused = co_await ping(client);
        EXPECT_FALSE(refused.has_value());
        auto [cec] = co_await client->async_close(bws::close_code::normal, use_tuple);
        EXPECT_FALSE(cec);
        co_await settle([hp] { return hp->sessions() == 0; });
    });
    // Guards the loop below, which would pass without checking anything if the capture were empty.
    EXPECT_TRUE(capture.contains("WebSocket client message"));
    for (const auto& event : capture.events()) {
        EXPECT_EQ(event.body.find("s3cr3t"), std::string::npos) << event.body;
        for (const auto& field : event.fields) EXPECT_EQ(field.value.find("s3cr3t"), std::string::npos);
    }
}

TEST(SimWsSession, HeadAndOldHttpAreRefusedThroughTheServer) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        struct Case {
            std::string request;
            std::string status_line;
        };
        // The same headers follow each request line, so only the method or the version can explain
        // a refusal. The key is the sample from RFC 6455, whose matching accept value is checked
        // below.
        const std::string headers =
            "Host: unit\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        const std::vector<Case> cases = {
            {"HEAD /ws HTTP/1.1\r\n" + headers, "HTTP/1.1 405 Method Not Allowed\r\n"},
            {"GET /ws HTTP/1.0\r\n" + headers, "HTTP/1.1 426 Upgrade Required\r\n"},
            {"GET /ws HTTP/1.1\r\n" + headers, "HTTP/1.1 101 Switching Protocols\r\n"},
        };
        for (const Case& c : cases) {
            TestStream client(hp->io);
            TestStream server(hp->io);
            client.connect(server);
            auto stream = std::make_unique<http::AsioByteStream<TestStream>>(std::move(server), std::nullopt, false);
            http::ConnectionContext context{std::make_shared<OpenApiService>(), hp->state, hp->shared_clock, {}};
            (void)scope.spawn(http::serve_connection(std::move(stream), std::move(context)));
            auto [wec, wn] = co_await asio::async_write(client, asio::buffer(c.request), use_tuple);
            (void)wn;
            EXPECT_FALSE(wec);
            std::string got;
            // Reads up to the blank line that ends the headers. One read may return only part of
            // them, and an early end of the stream leaves the loop so that the status check
            // reports what did arrive.
            while (got.find("\r\n\r\n") == std::string::npos) {
                char data[512];
                auto [ec, n] = co_await client.async_read_some(asio::buffer(data), use_tuple);
                got.append(data, n);
                if (ec) break;
            }
            EXPECT_TRUE(got.starts_with(c.status_line)) << got;
            if (c.status_line.find("101") != std::string::npos) {
                // The search is case-sensitive, so the lower-case header names are pinned as well.
                EXPECT_NE(got.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
                EXPECT_NE(got.find("upgrade: websocket\r\n"), std::string::npos);
                EXPECT_NE(got.find("connection: upgrade\r\n"), std::string::npos);
                // The request offered no subprotocol, so the answer must not name one.
                EXPECT_EQ(got.find("sec-websocket-protocol"), std::string::npos);
            }
        }
        scope.cancel();
        co_await scope.join_all();
    });
}

// Owner sessions written straight to the store (no password is checked
// here); their tokens.
std::vector<std::string> store_sessions(brovand_api::auth::AuthRuntime& rt, std::size_t n) {
    brovand_api::auth::AuthData data;
    data.password_hash = "unchecked";
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < n; ++i) {
        std::optional<brovand_api::auth::IssuedSession> issued = brovand_api::auth::create_session(rt, data, "test");
        EXPECT_TRUE(issued);
        // The tokens are in the order in which the sessions were created, which the test below
        // relies on when it edits sessions[0] for tokens[0]. If a session can't be created the
        // list is shorter, so callers must check its size before indexing.
        if (issued) tokens.push_back(issued->token);
    }
    // One save after the loop stores all the sessions; until then they exist only in the local
    // `data`.
    EXPECT_TRUE(brovand_api::auth::save_auth_store(rt, data));
    return tokens;
}

// For calling handlers directly, without a connection: it fills in by hand the fields the handler
// may read, and the method both as a value and as text.
http::Request bearer_request(http::Method method, std::string path, const std::string& token) {
    http::Request r;
    r.method = method;
    r.method_text = std::string(http::method_name(method));
    r.path = std::move(path);
    r.headers.add("authorization", "Bearer " + token);
    r.peer = http::PeerAddress{"127.0.0.1", 40000, true};
    return r;
}

enum class Open : std::uint8_t { Query, Header, Ticket };

// A client let in by the real guard with `token`'s session, as `open` says.
Task<ClientPtr> open_as(Harness* h, TaskScope* scope, Open open, std::string token) {
    // Starts as the query form; the other two replace the target, so the token then no longer
    // appears in the URL.
    Opening opening{.target = "/ws?token=" + token, .authorization = "", .guarded = true};
    if (open == Open::Header) {
        opening.target = "/ws";
        opening.authorization = "Bearer " + token;
    } else if (open == Open::Ticket) {
        // The ticket is issued to the bearer session of `token`, so a socket opened with it must
        // end with that session although it never presented the token itself. This needs
        // websocket_tickets_enabled, which the test sets.
        const http::Response issued =
            co_await brovand_api::rest::auth_ws_ticket(bearer_request(http::Method::Post, "/api/auth/ws-ticket", token),
                                                       h->state);
        EXPECT_EQ(issued.status, 200) << issued.body;
        opening.target = "/ws?ticket=" + nlohmann::json::parse(issued.body, nullptr, false).value("ticket", "");
    }
    co_return co_await connect_with(h, scope, WrapStream(), std::move(opening));
}

// Two sockets, each opened with its own session; the first session ends.
// While frames flow, the first socket gets none after the end: the close
// 1008 comes instead, at once. A quiet one is closed within a look period.
// The other socket goes on either way.
TEST(SimWsSession, SessionClosesSoonAfterTheBearerSessionThatOpenedItEnds) {
    enum class End : std::uint8_t { Logout, Lifetime, Idle };
    struct Case {
        const char* name;
        Open open;
        End end;
        // Whether a frame is published right after the end, which makes the session act at once.
        // Otherwise only its periodic look can notice.
        bool frames;
    };
    const std::vector<Case> cases = {
        {"token in the query, logout, frames flowing", Open::Query, End::Logout, true},
        {"header, logout, quiet", Open::Header, End::Logout, false},
        {"ticket, logout, frames flowing", Open::Ticket, End::Logout, true},
        {"ticket, logout, quiet", Open::Ticket, End::Logout, false},
        {"token in the query, lifetime over, quiet", Open::Query, End::Lifetime, false},
        {"header, idle limit passed, quiet", Open::Header, End::Idle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        Harness h;
        h.state->auth->websocket_tickets_enabled = true;
        h.run([&c](Harness* hp) -> Task<void> {
            TaskScope scope(co_await asio::this_coro::executor);
            brovand_api::auth::AuthRuntime& rt = *hp->state->auth;
            // The second session is the control: its socket shows that only the one whose session
            // ended is closed.
            const std::vector<std::string> tokens = store_sessions(rt, 2);
            if (tokens.size() != 2) co_return;
            if (c.end == End::Lifetime) {
                // The first session's 30 days end 12 s from now.
                auto data = brovand_api::auth::load_auth_store(rt);
                // Set before the sockets are opened, and kept in the future, because the guard
                // must still accept the token when the client connects.
                data->sessions[0].expires_at = std::to_string(rt.unix_now() + 12);
                EXPECT_TRUE(brovand_api::auth::save_auth_store(rt, *data));
            }
            std::vector<ClientPtr> clients;
            for (const std::string& token : tokens) clients.push_back(co_await open_as(hp, &scope, c.open, token));
            // A frame reaches a session once it runs: the 101 reaches the
            // client before the session task has subscribed.
            co_await settle([hp] { return hp->sessions() == 2; });
            (void)hp->state->ws_stats_tx.send("before");
            for (const ClientPtr& client : clients) EXPECT_EQ((co_await receive(client)).text, "before");

            // For a logout or a passed idle limit the session ends now; only the lifetime case
            // moves this forward, by the 12 s set above.
            auto ended_at = hp->clock.now();
            switch (c.end) {
                case End::Logout: {
                    const http::Response out = co_await brovand_api::rest::auth_logout(
                        bearer_request(http::Method::Delete, "/api/auth/session/current", tokens[0]), hp->state);
                    EXPECT_EQ(out.status, 200) << out.body;
                    break;
                }
                case End::Lifetime:
                    ended_at += seconds(12);
                    break;
                case End::Idle: {
                    // As if unused since the limit's length ago.
                    const std::lock_guard lock(rt.session_activity_lock);
                    // The entries are keyed by the token's hash, and at() throws if the session
                    // has none, so the socket must have been opened first. The case's braces
                    // release the lock before the co_await below; the session's own check could
                    // otherwise block on it.
                    rt.session_activity.at(brovand_api::auth::hash_token(tokens[0])).last_use =
                        hp->clock.now() - seconds(brovand_api::auth::SESSION_IDLE_LIMIT_S);
                    break;
                }
            }
            // Published before the session has run again, so it must choose between relaying this
            // frame and noticing the end. The receive below must get the close, not "after".
            if (c.frames) (void)hp->state->ws_stats_tx.send("after");
            const Received gone = co_await receive(clients[0]);
            EXPECT_EQ(gone.ec, bws::error::closed) << gone.text;
            EXPECT_EQ(clients[0]->reason().code, websocket::CLOSE_POLICY_VIOLATION);
            EXPECT_EQ(std::string_view(clients[0]->reason().reason.data(), clients[0]->reason().reason.size()),
                      websocket::SESSION_ENDED_REASON);
            if (c.frames) {
                EXPECT_EQ(hp->clock.now(), ended_at);
                EXPECT_EQ((co_await receive(clients[1])).text, "after");
            } else {
                // Both bounds matter: a close before the end would cut off a valid session, and
                // one later than a period would mean that a look was missed.
                EXPECT_GE(hp->clock.now(), ended_at);
                EXPECT_LE(hp->clock.now() - ended_at, websocket::SESSION_CHECK_PERIOD);
                EXPECT_FALSE((co_await ping(clients[1])).has_value());
            }
            co_await settle([hp] { return hp->sessions() == 1; });
            scope.cancel();
            co_await scope.join_all();
        });
        // Exactly one: the second socket is ended by the scope's cancel, which must not be
        // recorded as a lost authorization.
        EXPECT_EQ(count_of(capture, "WebSocket session no longer authorized — closing"), 1u);
    }
}

}  // namespace

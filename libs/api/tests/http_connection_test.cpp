// Connections of the API server over Beast's in-memory stream, in virtual
// time: every limit and timeout, keep-alive, HEAD, 100-continue, the serve
// order (limits, CORS, guard, route), upgrades and the accept loop.

#include <brovand_api/http/asio_stream.hpp>
#include <brovand_api/http/body_stream.hpp>
#include <brovand_api/http/connection.hpp>
#include <brovand_api/http/cors.hpp>
#include <brovand_api/http/host_check.hpp>
#include <brovand_api/http/upgrade.hpp>
#include <brovand_api/server.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = brovand_api::http;
using brovand_api::rest::Router;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::TestClock;
using std::chrono::seconds;
using TestStream = beast::test::stream;

// Hands errors back as the first element of a tuple instead of throwing, so a closed connection is
// a value the helpers can test. The awaitable is bound to the same Executor type that Task runs
// on; the two must match for co_await to compile.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// A small route table of its own, counting what reached the guard and the
// handlers.
class TestService final : public http::Service {
public:
    // Fills the table once. match() hands out pointers into m_bindings, so adding a binding later
    // could move the elements and leave those pointers dangling.
    TestService() {
        add(http::Method::Get, "/echo", &TestService::echo);
        add(http::Method::Post, "/echo", &TestService::echo);
        add(http::Method::Post, "/guarded", &TestService::echo);
        // The cap of 16 bytes applies to a body the handler reads piece by piece, where the login
        // route below has the same cap on a body collected before the handler runs.
        http::Binding upload{http::Method::Post, "/upload", &TestService::upload, http::BodyMode::streamed(16)};
        m_bindings.push_back(std::move(upload));
        // A buffered route with a cap of its own, below the server's.
        m_bindings.push_back(
            http::Binding{http::Method::Post, "/login", &TestService::echo, http::BodyMode::buffered(16)});
        add(http::Method::Get, "/upgrade", &TestService::upgrade);
        add(http::Method::Get, "/pieces", &TestService::pieces);
    }

    // A path found under the wrong method is noted as 405, but the search goes on, because a later
    // binding may fit. POST /echo first meets the GET binding and is then matched by the second
    // one. HEAD is served by a GET binding, and PUT /echo ends as 405.
    Router::Match match(http::Method method, std::string_view path) const override {
        Router::Match match;
        for (const http::Binding& b : m_bindings) {
            if (b.path != path) continue;
            if (b.method == method || (method == http::Method::Head && b.method == http::Method::Get)) {
                match.outcome = Router::Outcome::Matched;
                match.binding = &b;
                return match;
            }
            match.outcome = Router::Outcome::MethodNotAllowed;
            match.allow = "GET,HEAD";
        }
        return match;
    }

    // Counts each call, passed or refused, so a test can tell whether a request was turned away
    // before the guard. Runs on the head alone; the body may not have arrived.
    Task<std::optional<http::Response>> guard(const http::Request& head,
                                              const std::shared_ptr<brovand_api::AppState>&) const override {
        ++guard_calls;
        if (head.path == "/guarded") co_return http::Response::text(401, "no");
        co_return std::nullopt;
    }

    // The counter rises just before a handler runs. The 404 and 405 answers return earlier, so
    // handler_calls == 0 means that no route code was reached.
    Task<http::Response> dispatch(Router::Match match, http::Request request,
                                  std::shared_ptr<brovand_api::AppState> state) const override {
        if (match.outcome == Router::Outcome::NotFound) co_return http::Response::empty(404);
        if (match.outcome == Router::Outcome::MethodNotAllowed) {
            http::Response r = http::Response::empty(405);
            r.headers.add("allow", match.allow);
            co_return r;
        }
        ++handler_calls;
        co_return co_await match.binding->handler(std::move(request), std::move(state));
    }

    // Mutable because the service interface is const while the tests need to count.
    mutable int guard_calls = 0;
    mutable int handler_calls = 0;

private:
    void add(http::Method m, std::string path, http::Handler h) {
        m_bindings.push_back(http::Binding{m, std::move(path), std::move(h)});
    }

    // Puts what the connection code passed on into the answer, so a test can read back the raw
    // path, the query, the peer address and the body.
    static Task<http::Response> echo(http::Request r, std::shared_ptr<brovand_api::AppState>) {
        const std::string peer = r.peer ? r.peer->ip : "none";
        co_return http::Response::text(200, "path=" + r.path + ";query=" + r.query + ";peer=" + peer + ";body=" + r.body);
    }

    // Asks for at most 4 bytes at a time. An empty piece marks the end of the body and an error
    // ends the loop with 413, so the text of the limit error reaches the client.
    static Task<http::Response> upload(http::Request r, std::shared_ptr<brovand_api::AppState>) {
        std::string all;
        for (;;) {
            auto piece = co_await r.body_stream->next(4);
            if (!piece) co_return http::Response::text(413, piece.error().message());
            if (piece->empty()) break;
            EXPECT_LE(piece->size(), 4u);
            all += *piece;
        }
        co_return http::Response::text(200, "got=" + all);
    }

    // 150,000 bytes in pieces of at most 64 KiB.
    static constexpr std::size_t PIECES_TOTAL = 150'000;
    static Task<http::Response> pieces(http::Request, std::shared_ptr<brovand_api::AppState>) {
        struct Source final : http::BodySource {
            std::size_t left = PIECES_TOTAL;
            char next_char = 'a';
            // Fills the next piece and says whether there was one. The letter changes with each
            // piece: 65,536 times 'a', 65,536 times 'b', then the remaining 18,928 times 'c'; the
            // fourth call finds nothing left and returns false.
            bool next(std::string& out) override {
                const std::size_t n = std::min(left, http::BODY_PIECE_MAX);
                out.assign(n, next_char++);
                left -= n;
                return n > 0;
            }
        };
        co_return http::Response::streamed(200, "text/plain", std::make_shared<Source>());
    }

    // Echoes what the upgraded client sends first, then ends.
    static Task<http::Response> upgrade(http::Request, std::shared_ptr<brovand_api::AppState>) {
        http::Response r = http::Response::empty(101);
        r.headers.add("upgrade", "echo");
        // Captures nothing on purpose of lifetime: the coroutine may outlive this handler, and
        // captures would live in the lambda object, not in the coroutine's frame. The connection
        // comes in as a parameter, which the frame owns.
        auto session = [](http::UpgradedConnection conn) -> Task<void> {
            // Bytes the server had already read past the request head are handed over here.
            // Starting from an empty string would lose the "pi" that one test sends together with
            // the request.
            std::string got = conn.buffered;
            while (got.size() < 4) {
                char data[16];
                auto [ec, n] = co_await conn.stream->read_some(std::span<char>(data, sizeof data));
                if (ec) co_return;
                got.append(data, n);
            }
            (void)co_await conn.stream->write("echo:", got);
            conn.stream->close();
        };
        r.upgrade = std::make_shared<http::Upgrade>(std::move(session));
        co_return r;
    }

    std::vector<http::Binding> m_bindings;
};

struct Client {
    explicit Client(asio::io_context& io) : stream(io) {}
    TestStream stream;
    // Kept between replies, because a read may take in bytes that belong to the next one.
    // closed_silently also looks here for data that was sent but not yet parsed.
    beast::flat_buffer buffer;
};
using ClientPtr = std::shared_ptr<Client>;

// When reading fails, ec is set and status stays 0, so a check against a real status fails too.
struct Reply {
    boost::system::error_code ec;
    unsigned status = 0;
    bhttp::fields headers;
    std::string body;
};

// Takes the bytes by value: the coroutine's frame then owns them for as long as the write is under
// way, even when the caller passed a temporary.
Task<void> send(ClientPtr c, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(bytes), use_tuple);
    (void)n;
    EXPECT_FALSE(ec) << ec.message();
}

// Reads one reply. Pass head = true for the answer to a HEAD request: it announces a length but
// sends no body, and the parser would otherwise wait for bytes that do not come.
Task<Reply> receive(ClientPtr c, bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Leaves room for the echo of a body of exactly 2 MiB plus the text in front of it.
    parser.body_limit(16 * 1024 * 1024);
    parser.skip(head);
    auto [ec, n] = co_await bhttp::async_read(c->stream, c->buffer, parser, use_tuple);
    (void)n;
    Reply reply;
    reply.ec = ec;
    if (!ec) {
        reply.status = parser.get().result_int();
        reply.headers = parser.get().base();
        reply.body = parser.get().body();
    }
    co_return reply;
}

// True when the server closed without sending anything more.
Task<bool> closed_silently(ClientPtr c) {
    // Bytes left over from an earlier read mean that the server did send something more.
    if (c->buffer.size() > 0) co_return false;
    char byte = 0;
    // Waits until the server sends or closes. In virtual time this lets the clock run on to the
    // next timeout, so the tests read the clock right afterwards to learn when the close came.
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
    co_return n == 0 && ec == asio::error::eof;
}

// Everything an upgraded echo session sends until it closes.
Task<std::string> read_to_close(ClientPtr c) {
    // Starts with what was read along with the 101 answer, then empties the buffer so that those
    // bytes are not counted twice.
    std::string got(static_cast<const char*>(c->buffer.data().data()), c->buffer.size());
    c->buffer.consume(c->buffer.size());
    for (;;) {
        char data[32];
        auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(data), use_tuple);
        // Appends before looking at the error, so bytes delivered together with the end of the
        // stream are kept.
        got.append(data, n);
        if (ec) co_return got;
    }
}

// Owns what a test shares with the server side. The io_context is declared first because the clock
// is built from it, and members are destroyed in reverse order, so it also goes last.
struct Harness {
    asio::io_context io;
    TestClock clock{io};
    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    http::Limits limits{};

    http::ConnectionContext context() {
        // The clock is a member, so the shared pointer gets a deleter that does nothing; the
        // harness must outlive the connections that use it. The application state is null, which
        // the handlers of TestService allow because they do not touch it.
        return http::ConnectionContext{service, nullptr,
                                       std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {}), limits};
    }

    static std::unique_ptr<http::ByteStream> server_end(TestStream stream) {
        return std::make_unique<http::AsioByteStream<TestStream>>(
            std::move(stream), http::PeerAddress{"192.0.2.7", 50123, false}, false);
    }

    // A client and the server end of its connection, not served yet.
    std::pair<ClientPtr, TestStream> connect() {
        // The two ends are joined before either is used, so a client can write its request before
        // a server task exists. The accept tests rely on that.
        auto client = std::make_shared<Client>(io);
        TestStream server(io);
        client->stream.connect(server);
        return {client, std::move(server)};
    }

    // A client whose connection is served by a task of `scope`, in `ctx`.
    ClientPtr open(TaskScope& scope, http::ConnectionContext ctx) {
        // Starts the server side as a task of the given scope and returns at once; the test then
        // plays the client on the same io_context.
        auto [client, server] = connect();
        (void)scope.spawn(http::serve_connection(server_end(std::move(server)), std::move(ctx)));
        return client;
    }
    ClientPtr open(TaskScope& scope) { return open(scope, context()); }

    template <class F>
    void run(F body) {
        // The body object is a parameter of this call and lives until the run is over, so captures
        // of a coroutine lambda stay valid across its suspensions.
        auto result = brovand_common::sim::run_until(io, clock, body(this));
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
    }
};

// `extra` must consist of whole header lines, each with its own line ending, because the blank
// line that ends the head is added right after it.
std::string get(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: unit\r\n" + std::string(extra) + "\r\n";
}

TEST(SimApiConnection, KeepAliveServesRequestsUntilFifteenIdleSeconds) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        for (int i = 0; i < 2; ++i) {
            // An unknown path is answered with 404 twice on one connection, which shows that an
            // error of this kind does not end keep-alive.
            co_await send(c, get("/a/../echo%2Fx?token=1+2"));
            Reply r = co_await receive(c);
            EXPECT_EQ(r.status, 404u);
        }
        co_await send(c, get("/echo?token=abc%20d"));
        Reply r = co_await receive(c);
        EXPECT_EQ(r.status, 200u);
        // The raw target reaches the service: nothing decoded or folded.
        EXPECT_EQ(r.body, "path=/echo;query=token=abc%20d;peer=192.0.2.7;body=");
        const auto idle_from = hp->clock.now();
        EXPECT_TRUE(co_await closed_silently(c));
        // The wait is exact because time is virtual: the idle limit starts again after the last
        // answer and ends at 15 s, neither earlier nor later.
        EXPECT_EQ(hp->clock.now() - idle_from, seconds(15));
    });
}

TEST(SimApiConnection, RawPathReachesRouteUnchanged) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        // Dot segments and escapes are not folded into "/echo".
        for (const char* target : {"/x/../echo", "/%65cho", "//echo", "/echo/"}) {
            co_await send(c, get(target));
            EXPECT_EQ((co_await receive(c)).status, 404u) << target;
        }
        // Had one of the four targets been normalised to "/echo", its handler would have run and
        // this count would show it.
        EXPECT_EQ(hp->service->handler_calls, 0);
    });
}

TEST(SimApiConnection, WholeHeaderMustArriveWithinFifteenSeconds) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        const auto start = hp->clock.now();
        // Trickling a byte every 10 s keeps each read alive, not the header.
        co_await send(c, "GET /echo HTTP/1.1\r\n");
        co_await hp->clock.sleep(seconds(10));
        co_await send(c, "Host: x\r\n");
        EXPECT_TRUE(co_await closed_silently(c));
        // The second line arrives at 10 s. A limit that started again with each read would close
        // at 25 s; closing at 15 s proves that it covers the head as a whole.
        EXPECT_EQ(hp->clock.now() - start, seconds(15));
        EXPECT_EQ(hp->service->guard_calls, 0);
    });
}

// A buffered body must arrive whole within 60 s of its header, whether it
// stalls or trickles a byte every 10 s (which keeps each read alive).
Task<void> body_within_its_deadline(Harness* hp, bool trickling) {
    TaskScope scope(co_await asio::this_coro::executor);
    ClientPtr c = hp->open(scope);
    // Announces 10 bytes and sends 3, so the head is complete and the server waits for the rest of
    // the body.
    co_await send(c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    const auto head_sent = hp->clock.now();
    if (trickling) {
        // Five more bytes at 10, 20, 30, 40 and 50 s make 8 of the 10, so the body stays
        // unfinished when the deadline comes.
        for (int i = 0; i < 5; ++i) {
            co_await hp->clock.sleep(seconds(10));
            co_await send(c, "d");
        }
    }
    EXPECT_TRUE(co_await closed_silently(c));
    // Measured from the head: a limit renewed by each byte would end at 110 s in the trickling
    // case.
    EXPECT_EQ(hp->clock.now() - head_sent, seconds(60));
    EXPECT_EQ(hp->service->handler_calls, 0);
}

TEST(SimApiConnection, BufferedBodyMustArriveWithinSixtySeconds) {
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "stalled");
        Harness h;
        h.run([trickle](Harness* hp) { return body_within_its_deadline(hp, trickle); });
    }
}

TEST(SimApiConnection, HeaderAndBodyLimitsAnswerEmptyThenClose) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const std::string big_header(9000, 'a');
    const std::string fits_header(7000, 'a');
    const std::string two_mib(2 * 1024 * 1024, 'b');
    // The chunk size is hexadecimal: 100000 is 1 MiB, so three chunks carry 3 MiB. No length is
    // announced, so the limit can be noticed only while the body is being read.
    std::string chunked_over = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked_over += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    chunked_over += "0\r\n\r\n";
    // A whole header block of `n` bytes, request line and blank line included.
    auto block_of = [](std::size_t n) {
        // Measures the request with an empty padding header first and pads the difference, so the
        // block has exactly n bytes and the two cases at 8192 and 8193 sit on either side of the
        // limit.
        const std::size_t bare = get("/echo", "X-Pad: \r\n").size();
        return get("/echo", "X-Pad: " + std::string(n - bare, 'p') + "\r\n");
    };
    std::string many_fields;
    // Each line is 20 bytes long, so 424 of them make 8,480 bytes. No single field is large; the
    // sum alone passes 8 KiB.
    for (int i = 0; i < 424; ++i) many_fields += fmt::format("X-F{:03}: aaaaaaaaaa\r\n", i);
    std::vector<Case> cases = {
        {"header over 8 KiB", get("/echo", "X-Pad: " + big_header + "\r\n"), 431},
        {"header of exactly 8 KiB", block_of(8192), 200},
        {"header one byte over 8 KiB", block_of(8193), 431},
        {"many small fields over 8 KiB", get("/echo", many_fields), 431},
        {"two Host fields", "GET /echo HTTP/1.1\r\nHost: unit\r\nHost: evil.example\r\n\r\n", 400},
        {"header under 8 KiB", get("/echo", "X-Pad: " + fits_header + "\r\n"), 200},
        {"announced body over 2 MiB",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(two_mib.size() + 1) + "\r\n\r\n", 413},
        {"announced body over 2 MiB on a refused path",
         "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n", 413},
        {"body of exactly 2 MiB",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(two_mib.size()) + "\r\n\r\n" + two_mib,
         200},
        {"chunked body past 2 MiB", chunked_over, 413},
        {"announced body over a route's own cap", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413},
        {"chunked body over a route's own cap",
         "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n",
         413},
        {"body at a route's own cap",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'p'), 200},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
    };
    // A Transfer-Encoding that does not end in chunked leaves the body's end
    // unknown; what follows the head is never served as a request of its own.
    for (const char* coding : {"gzip", "identity", "chunked, identity", "xchunked"}) {
        // A complete GET follows the head in the same send. If the server took it for a request of
        // its own, a second answer would arrive and the check for a silent close would fail.
        cases.push_back({coding,
                         std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding + "\r\n\r\n" +
                             get("/echo", "Connection: close\r\n"),
                         400});
    }
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        h.run([&tc](Harness* hp) -> Task<void> {
            TaskScope scope(co_await asio::this_coro::executor);
            ClientPtr c = hp->open(scope);
            co_await send(c, tc.request);
            Reply r = co_await receive(c);
            EXPECT_EQ(r.status, tc.status);
            // The accepted cases end here. What follows holds for refusals: an empty body, an
            // announced close, nothing after it, and no handler run.
            if (tc.status == 200) co_return;
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.headers["connection"], "close");
            EXPECT_TRUE(co_await closed_silently(c));
            EXPECT_EQ(hp->service->handler_calls, 0);
            // An announced length is refused on the header, before CORS and
            // the guard.
            if (tc.request.find("Content-Length: 3") != std::string::npos ||
                tc.request.find("Content-Length: 2097153") != std::string::npos) {
                // Picked by the text of the request: the lengths 3000000 and 2097153 are known
                // from the head, so the guard is not asked. A chunked body shows its size later,
                // so those cases are left out.
                EXPECT_EQ(hp->service->guard_calls, 0);
            }
        });
    }
}

TEST(SimApiConnection, ContinueIsSentOnlyForBodiesWithinTheLimit) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        co_await send(c, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        // The interim answer has a head and no body, so it is read as a reply of its own before
        // the client sends the five bytes.
        Reply interim = co_await receive(c);
        EXPECT_EQ(interim.status, 100u);
        co_await send(c, "hello");
        Reply final_reply = co_await receive(c);
        EXPECT_EQ(final_reply.status, 200u);
        EXPECT_EQ(final_reply.body, "path=/echo;query=;peer=192.0.2.7;body=hello");

        ClientPtr over = hp->open(scope);
        co_await send(over, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n");
        // The first answer is already the final one. An invitation to send would have been read
        // here as status 100.
        EXPECT_EQ((co_await receive(over)).status, 413u);

        // A refused request is answered without inviting its body.
        ClientPtr refused = hp->open(scope);
        co_await send(refused, "POST /guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ((co_await receive(refused)).status, 401u);
        // The announced five bytes were not sent, so the server closes instead of reading the next
        // request where a body was promised.
        EXPECT_TRUE(co_await closed_silently(refused));
    });
}

TEST(SimApiConnection, GuardRunsOnTheHeadAndBuffersNoBody) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        const auto start = hp->clock.now();
        // The body is never sent: the refusal must not wait for it.
        co_await send(c, "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
        Reply r = co_await receive(c);
        EXPECT_EQ(r.status, 401u);
        // The virtual clock has not moved, so the answer came without waiting for the body or for
        // a timeout.
        EXPECT_EQ(hp->clock.now(), start);
        // A thousand announced bytes are still outstanding, so the connection cannot be used for
        // another request.
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_EQ(hp->service->handler_calls, 0);
    });
}

TEST(SimApiConnection, CorsAnswersAnyOptionsBeforeTheGuard) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        co_await send(c, "OPTIONS /guarded HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:5173\r\n"
                         "Access-Control-Request-Method: PUT\r\n\r\n");
        Reply pre = co_await receive(c);
        // PUT is asked for and is not in the list of allowed methods, yet the status is 200: the
        // fixed list in the headers tells the browser what it may do.
        EXPECT_EQ(pre.status, 200u);
        EXPECT_EQ(pre.headers["access-control-allow-origin"], "http://localhost:5173");
        EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET,POST,OPTIONS");
        EXPECT_EQ(pre.headers["access-control-allow-headers"], "content-type,accept,authorization");
        EXPECT_EQ(pre.headers.count("access-control-allow-credentials"), 0u);
        EXPECT_TRUE(pre.body.empty());
        // The same path answers 401 to a POST, so a preflight that reached the guard would show up
        // in this count.
        EXPECT_EQ(hp->service->guard_calls, 0);

        // Refusals of the guard carry the CORS headers too; a foreign origin
        // only loses them.
        co_await send(c, "POST /guarded HTTP/1.1\r\nHost: x\r\nOrigin: http://miner.local\r\n\r\n");
        Reply refused = co_await receive(c);
        // This request announces no body, so nothing is left unread and the refusal keeps the
        // connection open; the next request is sent on it.
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(refused.headers["access-control-allow-origin"], "http://miner.local");
        EXPECT_EQ(refused.headers["vary"], http::CORS_VARY);
        co_await send(c, get("/echo", "Origin: http://evil.example\r\n"));
        Reply foreign = co_await receive(c);
        EXPECT_EQ(foreign.status, 200u);
        EXPECT_EQ(foreign.headers.count("access-control-allow-origin"), 0u);
    });
}

TEST(SimApiConnection, HeadAnswersGetHeadersWithoutBody) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        co_await send(c, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n");
        // Read without expecting a body, since the length announced is that of the answer to GET.
        Reply head = co_await receive(c, true);
        EXPECT_EQ(head.status, 200u);
        const std::string expected = "path=/echo;query=;peer=192.0.2.7;body=";
        EXPECT_EQ(head.headers["content-length"], std::to_string(expected.size()));
        // No body bytes followed: the next answer parses cleanly.
        co_await send(c, "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n");
        Reply wrong = co_await receive(c);
        EXPECT_EQ(wrong.status, 405u);
        EXPECT_EQ(wrong.headers["allow"], "GET,HEAD");
    });
}

TEST(SimApiConnection, PieceByPieceAnswersGoOutChunked) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        // The expected text is built from the piece size, so a lost, doubled or swapped piece
        // changes it.
        const std::string whole =
            std::string(65536, 'a') + std::string(65536, 'b') + std::string(150'000 - 2 * 65536, 'c');
        co_await send(c, get("/pieces"));
        Reply r = co_await receive(c);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.headers[bhttp::field::transfer_encoding], "chunked");
        // A chunked answer must not name a length as well; the two ways of marking the end exclude
        // each other.
        EXPECT_EQ(r.headers.count(bhttp::field::content_length), 0u);
        EXPECT_EQ(r.body, whole);
        // The connection stays usable; HEAD announces the whole length.
        co_await send(c, "HEAD /pieces HTTP/1.1\r\nHost: unit\r\n\r\n");
        Reply head = co_await receive(c, true);
        EXPECT_EQ(head.headers[bhttp::field::content_length], "150000");
        // HTTP/1.0 has no chunked framing: the body is sent with its length.
        co_await send(c, "GET /pieces HTTP/1.0\r\nHost: unit\r\n\r\n");
        Reply old = co_await receive(c);
        // The same source must give its whole length up front here, and the body must be the same
        // 150,000 bytes as in the chunked answer.
        EXPECT_EQ(old.headers[bhttp::field::content_length], "150000");
        EXPECT_EQ(old.body, whole);
    });
}

TEST(SimApiConnection, StreamedUploadHonoursItsCap) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        co_await send(c, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
        Reply ok = co_await receive(c);
        // Read in three pieces or more, as next(4) returns at most 4 bytes, and put together again
        // in order.
        EXPECT_EQ(ok.body, "got=0123456789");
        // Past the binding's cap on the header: refused before the guard.
        const int guards = hp->service->guard_calls;
        co_await send(c, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n");
        // 17 is one byte over the cap of the binding, far below the limit of the server, so this
        // 413 comes from the route's own body mode.
        EXPECT_EQ((co_await receive(c)).status, 413u);
        EXPECT_EQ(hp->service->guard_calls, guards);

        // Chunked past the cap: the handler's read fails, the connection ends.
        ClientPtr chunked = hp->open(scope);
        // Each chunk is hexadecimal a, that is 10 bytes: the first fits under 16, the second
        // brings the total to 20. Here the 413 is written by the handler itself from the error of
        // next().
        co_await send(chunked, "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
        Reply over = co_await receive(chunked);
        EXPECT_EQ(over.status, 413u);
        EXPECT_EQ(over.body, "request body exceeds 16 bytes");
        // The rest of the body was not read, so the server cannot find the start of a next request
        // and closes.
        EXPECT_TRUE(co_await closed_silently(chunked));
    });
}

TEST(SimApiConnection, UpgradeHandsTheConnectionOver) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope);
        // The first upgraded bytes arrive with the request itself.
        co_await send(c, get("/upgrade", "Connection: upgrade\r\nUpgrade: echo\r\n") + "pi");
        Reply r = co_await receive(c);
        EXPECT_EQ(r.status, 101u);
        // Far past every HTTP timeout: the session owns the connection now.
        co_await hp->clock.sleep(seconds(300));
        co_await send(c, "ng");
        // The session joins "pi", which came with the request head, to the "ng" sent 300 s later.
        // Reading to the close also shows that the session ends the connection itself.
        EXPECT_EQ(co_await read_to_close(c), "echo:ping");
    });
}

TEST(SimApiConnection, NoLogLineShowsTheTargetOrQuery) {
    // Must exist before the connections are served, or their log lines would be missed.
    brovand_common::sim::CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        // Three ways through the connection code that might log: an unknown path answered
        // normally, a head over the limit and an announced body over the limit. Both the path and
        // the query carry the word that must not appear.
        const std::vector<std::string> requests = {
            get("/ws-secret?token=secret"), get("/echo?token=secret", "X-Pad: " + std::string(9000, 'p') + "\r\n"),
            std::string("GET /secret?token=secret HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")};
        for (const std::string& request : requests) {
            ClientPtr c = hp->open(scope);
            co_await send(c, request);
            (void)co_await receive(c);
        }
    });
    for (const auto& event : capture.events()) {
        EXPECT_EQ(event.message.find("secret"), std::string::npos) << event.message;
        // Fields are searched as well as messages, because a target logged as a structured field
        // would not show in the message text.
        for (const auto& f : event.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << f.name;
    }
}

using Script = std::deque<std::pair<boost::system::error_code, std::unique_ptr<http::ByteStream>>>;

// Hands out prepared results, each `pace` after the one before; once they
// are used up, waits an hour and fails for good (EBADF).
class ScriptedAcceptor final : public http::Acceptor {
public:
    ScriptedAcceptor(Script script, brovand_common::clock::Clock* clock,
                     std::chrono::nanoseconds pace = std::chrono::nanoseconds(0))
        : m_script(std::move(script)), m_clock(clock), m_pace(pace) {}

    Task<std::pair<boost::system::error_code, std::unique_ptr<http::ByteStream>>> accept() override {
        // The first result comes at once and the pause falls between results. With a pace of one
        // second, connections arrive at 0, 1, 2 s and so on.
        if (m_handed_out++ > 0 && m_pace.count() > 0) co_await m_clock->sleep(m_pace);
        if (m_script.empty()) {
            // The hour lets the connections accepted before it run through their timeouts while
            // the accept loop is still going. The error after it is the one that ends the loop, so
            // a test can join it.
            co_await m_clock->sleep(std::chrono::hours(1));
            co_return std::pair{boost::system::error_code(EBADF, boost::system::system_category()),
                                std::unique_ptr<http::ByteStream>()};
        }
        auto next = std::move(m_script.front());
        m_script.pop_front();
        co_return next;
    }

private:
    Script m_script;
    // Not owned: the harness whose clock this is must outlive the acceptor.
    brovand_common::clock::Clock* m_clock;
    std::chrono::nanoseconds m_pace;
    std::size_t m_handed_out = 0;
};

TEST(SimApiConnection, AcceptShortagesAreRetriedOtherErrorsEndTheLoop) {
    brovand_common::sim::CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        const auto emfile = boost::system::error_code(EMFILE, boost::system::system_category());
        auto [client, server] = hp->connect();
        Script script;
        script.emplace_back(emfile, nullptr);
        script.emplace_back(emfile, nullptr);
        script.emplace_back(boost::system::error_code(), Harness::server_end(std::move(server)));
        // Written before the accept loop runs; the in-memory stream holds the request until the
        // connection is accepted.
        co_await send(client, get("/echo"));
        const auto start = hp->clock.now();
        auto error = co_await http::accept_loop(std::make_shared<ScriptedAcceptor>(std::move(script), &hp->clock), hp->context());
        EXPECT_GE(hp->clock.now() - start, std::chrono::milliseconds(200));
        EXPECT_TRUE(error.has_value());
        if (error) {
            // 9 is EBADF, the scripted end. It shows that the loop gave up on that error and not
            // on the two EMFILE results before it.
            EXPECT_NE(error->message().find("os error 9"), std::string::npos) << error->message();
        }
    });
    auto warnings = capture.with_message("HTTP accept failed — retrying");
    // One warning for each of the two shortages, and none for the final error.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].field("error")->find("os error 24"), std::string::npos);
    // The connection accepted after the shortage was served.
    EXPECT_EQ(h.service->handler_calls, 1);
}

// At the limit, a new connection takes the place of the one that has waited
// longest for a request head, so clients that open connections and never
// finish a head cannot keep everyone else out. Connections running an
// upgraded session keep their places; when no connection waits, the new one
// is closed at once.
TEST(SimApiConnection, PastTheLimitTheConnectionWaitingLongestForAHeadMakesRoom) {
    brovand_common::sim::CaptureSubscriber capture;
    Harness h;
    h.limits.max_connections = 3;
    h.run([](Harness* hp) -> Task<void> {
        std::vector<ClientPtr> clients;
        Script script;
        for (int i = 0; i < 6; ++i) {
            // The six connections share one address, so the choice among them depends on the
            // waiting time alone.
            auto [client, server] = hp->connect();
            script.emplace_back(boost::system::error_code(), Harness::server_end(std::move(server)));
            clients.push_back(client);
        }
        // One connection a second: the first upgrades, the second starts a
        // head and never finishes it, the third sends nothing.
        co_await send(clients[0], get("/upgrade"));
        // A head cut off in the middle still counts as waiting, the same as a connection that has
        // sent nothing.
        co_await send(clients[1], "GET /echo HT");
        TaskScope scope(co_await asio::this_coro::executor);
        // Runs beside the test, which plays the clients. The connections arrive at 0 to 5 s, well
        // inside the 15 s a head may take, so the closes seen below come from the limit and not
        // from the timeout.
        auto loop = scope.spawn(http::accept_loop(
            std::make_shared<ScriptedAcceptor>(std::move(script), &hp->clock, seconds(1)), hp->context()));
        EXPECT_EQ((co_await receive(clients[0])).status, 101u);
        // The fourth, a second after the third, takes the second's place.
        EXPECT_TRUE(co_await closed_silently(clients[1]));
        co_await send(clients[3], get("/echo"));
        EXPECT_EQ((co_await receive(clients[3])).status, 200u);
        // The fourth waits for its next request since its answer; the third
        // has waited longer and makes room for the fifth.
        EXPECT_TRUE(co_await closed_silently(clients[2]));
        co_await send(clients[4], get("/echo"));
        EXPECT_EQ((co_await receive(clients[4])).status, 200u);
        // Every place in an upgraded session: the sixth is closed at once.
        for (const int i : {3, 4}) {
            // An upgrade is asked for on a connection that has already answered a request, so with
            // the first one all three places are now held by sessions.
            co_await send(clients[i], get("/upgrade"));
            EXPECT_EQ((co_await receive(clients[i])).status, 101u);
        }
        EXPECT_TRUE(co_await closed_silently(clients[5]));
        co_await send(clients[0], "abcd");
        // The first session has kept its place through the two evictions and the refusal, and
        // still answers.
        EXPECT_EQ(co_await read_to_close(clients[0]), "echo:abcd");
        (void)co_await loop.join();
    });
    // Once a minute each, with the address of the connection closed.
    const auto made_room = capture.with_message(
        "HTTP connection cap reached — closed the longest-waiting connection of the address with the most waiting");
    // Two connections were closed to make room, a second apart, so the second close falls within
    // the minute and is not logged.
    ASSERT_EQ(made_room.size(), 1U);
    EXPECT_EQ(made_room[0].field("closed_addr"), "192.0.2.7");
    EXPECT_EQ(capture.with_message("HTTP connection refused: concurrent connection cap reached").size(), 1U);
    // Three upgrades and two echoes. The connections that were closed did not reach a handler.
    EXPECT_EQ(h.service->handler_calls, 5);
}

// The connection chosen is one of the address with the most waiting, so a
// flood loses its own before anyone else's, and a request trickling its body
// waits as one trickling its head does.
TEST(SimApiConnection, TheAddressWithTheMostWaitingMakesRoomFirst) {
    Harness h;
    h.limits.max_connections = 3;
    h.run([](Harness* hp) -> Task<void> {
        Script script;
        // Adds to `script` by reference, so every client must be made before the script is moved
        // into the acceptor.
        auto from = [hp, &script](const char* ip) {
            auto [client, server] = hp->connect();
            script.emplace_back(boost::system::error_code(),
                                std::make_unique<http::AsioByteStream<TestStream>>(
                                    std::move(server), http::PeerAddress{ip, 40000, false}, false));
            return client;
        };
        // The first waits longest, but its address holds one connection.
        ClientPtr quiet = from("192.0.2.9");
        std::vector<ClientPtr> flood;
        for (int i = 0; i < 3; ++i) flood.push_back(from("192.0.2.66"));
        // The head is complete and one byte of the ten has come, so these connections wait in the
        // body and not in the head.
        const std::string trickle = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{";
        for (int i = 0; i < 2; ++i) co_await send(flood[i], trickle);
        TaskScope scope(co_await asio::this_coro::executor);
        auto loop = scope.spawn(http::accept_loop(
            std::make_shared<ScriptedAcceptor>(std::move(script), &hp->clock, seconds(1)), hp->context()));
        // When the fourth connection arrives, the three places hold one of the quiet address and
        // two of the other. The quiet one has waited longest, yet the close falls on the older of
        // the pair.
        EXPECT_TRUE(co_await closed_silently(flood[0]));
        co_await send(quiet, get("/echo"));
        EXPECT_EQ((co_await receive(quiet)).status, 200u);
        co_await send(flood[2], get("/echo"));
        EXPECT_EQ((co_await receive(flood[2])).status, 200u);
        (void)co_await loop.join();
    });
    // One answer for the quiet client and one for the newcomer; the two unfinished bodies did not
    // reach the handler.
    EXPECT_EQ(h.service->handler_calls, 2);
}

// One address trickling 101 unfinished requests holds 16 connections; the
// rest are closed at once, and a request from any other address is served
// every time. The dashboard proxy's loopback address has a pool of its own.
// The refusals are told once, not 85 times.
TEST(SimApiConnection, OnePeerCannotTakeEverySlot) {
    brovand_common::sim::CaptureSubscriber capture;
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        auto from = [hp](Script& script, const char* ip) {
            auto [client, server] = hp->connect();
            script.emplace_back(boost::system::error_code(),
                                std::make_unique<http::AsioByteStream<TestStream>>(
                                    std::move(server), http::PeerAddress{ip, 40000, true}, false));
            return client;
        };
        Script script;
        std::vector<ClientPtr> flood;
        for (int i = 0; i < 101; ++i) flood.push_back(from(script, "127.0.0.2"));
        std::vector<ClientPtr> others;
        // Five connections for each of two addresses. One of them is a loopback address too, so
        // sharing that range with the busy address or with the proxy makes no difference.
        for (int i = 0; i < 10; ++i) others.push_back(from(script, i % 2 ? "127.0.0.3" : "192.0.2.9"));
        std::vector<ClientPtr> proxy;
        // Twenty is more than the 16 an ordinary address may hold, so serving them all shows that
        // the proxy's address is not bound by that limit.
        for (int i = 0; i < 20; ++i) proxy.push_back(from(script, "127.0.0.1"));
        // One byte of a request line, enough to start a head that stays open.
        for (const ClientPtr& c : flood) co_await send(c, "G");

        TaskScope scope(co_await asio::this_coro::executor);
        auto loop = scope.spawn(http::accept_loop(std::make_shared<ScriptedAcceptor>(std::move(script), &hp->clock), hp->context()));
        // The first sixteen were accepted and keep their places; the other 85 must see the close
        // without an answer.
        for (std::size_t i = 16; i < flood.size(); ++i) EXPECT_TRUE(co_await closed_silently(flood[i])) << i;
        for (const ClientPtr& c : others) {
            co_await send(c, get("/echo"));
            EXPECT_EQ((co_await receive(c)).status, 200u);
        }
        for (const ClientPtr& c : proxy) {
            co_await send(c, get("/echo"));
            EXPECT_EQ((co_await receive(c)).status, 200u);
        }
        // The sixteen held ones are still served once they finish.
        co_await send(flood[0], get("/echo").substr(1));
        // The byte sent at the start and the rest sent now make one whole request, so the held
        // connection was waiting and not broken.
        EXPECT_EQ((co_await receive(flood[0])).status, 200u);
        (void)co_await loop.join();
    });
    const auto refused = capture.with_message("HTTP connection refused: per-address connection cap reached");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("addr"), "127.0.0.2");
    EXPECT_EQ(refused[0].field("limit"), "16");
}

// Serves one connection holding a place of a one-place pool and one of its
// peer's, sends `request`, and checks both places are free as soon as the
// client sees the close (after the answer `status`, or none when 0).
Task<void> places_free_at_the_close(Harness* hp, std::string request, unsigned status) {
    // Both pools are declared before the scope and therefore outlive it, so a connection can still
    // give its places back while the scope is being closed.
    http::ConnectionSlots slots(1);
    http::PeerSlots per_peer(1);
    TaskScope scope(co_await asio::this_coro::executor);
    auto [client, server] = hp->connect();
    (void)scope.spawn(http::serve_connection(Harness::server_end(std::move(server)), hp->context(),
                                             slots.try_acquire(), per_peer.try_acquire("192.0.2.7")));
    co_await send(client, std::move(request));
    // A status of 0 stands for a connection that is closed without an answer, as after an
    // unfinished head.
    if (status != 0) {
        EXPECT_EQ((co_await receive(client)).status, status);
    }
    EXPECT_TRUE(co_await closed_silently(client));
    // Looked at directly after the close, with no wait between. A server that closed first and
    // released afterwards could still show 1 here.
    EXPECT_EQ(slots.open(), 0U);
    EXPECT_EQ(per_peer.open("192.0.2.7"), 0U);
}

// Whichever way the server ends a connection, its places are free by the
// time the client sees the close: a client that reconnects at once is not
// refused for its own old connection.
TEST(SimApiConnection, APlaceIsFreeOnceTheClientSeesTheClose) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"answered with Connection: close", get("/echo", "Connection: close\r\n"), 200},
        {"refused header", get("/echo", "X-Pad: " + std::string(9000, 'a') + "\r\n"), 431},
        {"header never finished", "GET /echo HTTP/1.1\r\n", 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        // Copies the request and status into the lambda; it is no coroutine itself and merely
        // passes them on as parameters.
        h.run([request = tc.request, status = tc.status](Harness* hp) {
            return places_free_at_the_close(hp, request, status);
        });
    }
}

TEST(ApiPeerSlots, CountsEachAddressApartAndReleasesOnDrop) {
    http::PeerSlots slots(2);
    auto a1 = slots.try_acquire("10.0.0.1");
    auto a2 = slots.try_acquire("10.0.0.1");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(slots.try_acquire("10.0.0.1"));
    // The place returned here is a temporary and is given back at the end of the statement. The
    // check shows that a full address does not hinder another.
    EXPECT_TRUE(slots.try_acquire("10.0.0.2"));
    a1.reset();
    // Dropping one of two places leaves one, which makes room for the next request of the same
    // address.
    EXPECT_EQ(slots.open("10.0.0.1"), 1U);
    EXPECT_TRUE(slots.try_acquire("10.0.0.1"));
    EXPECT_TRUE(http::is_proxy_address("::1"));
    // The IPv4-mapped spelling of the loopback address does not count as the proxy, so a caller
    // must not expect the two forms to be treated alike.
    EXPECT_FALSE(http::is_proxy_address("::ffff:127.0.0.1"));
}

TEST(ApiHostRule, NamesThatCanMeanThisUnit) {
    struct Case {
        const char* host;
        bool ok;
    };
    // Accepted are IP addresses, IPv6 ones in brackets, "localhost", a single label before
    // ".local", and the unit's own name. Case and one trailing dot do not matter. A port may
    // follow, but must not be empty or out of range, and the own name with a foreign domain behind
    // it is refused.
    const Case cases[] = {
        {"192.168.1.20", true},     {"192.168.1.20:8080", true}, {"[fe80::1]", true},
        {"[::1]:8080", true},       {"localhost", true},         {"LOCALHOST:80", true},
        {"antminer.local", true},   {"Antminer.Local.", true},   {"rig-7", true},
        {"RIG-7:8080", true},       {"evil.example", false},     {"null", false},
        {"", false},                {".local", false},           {"a..local", false},
        {"192.168.1.20:", false},   {"192.168.1.20:99999", false}, {"[fe80::1", false},
        {"fe80::1", false},         {"[zz::1]", false},          {"rig-7.evil.example", false},
        {"1.2.3", false},           {"rig 7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The unit's name comes from a callback, so the test can fix it: the first five characters
        // of the text are "rig-7", without the newline.
        EXPECT_EQ(http::host_names_this_unit(c.host, [] { return std::string("rig-7\n").substr(0, 5); }), c.ok);
    }
}

// A refused Host gets 421 before CORS and the guard: no CORS header, no
// handler run, and an OPTIONS preflight is refused the same way.
TEST(SimApiConnection, AForeignHostIsMisdirected) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        http::ConnectionContext context = hp->context();
        // Replaces the rule with one that accepts a single name, so the test does not depend on
        // the name of the machine it runs on.
        context.host_allowed = [](std::string_view host) { return host == "192.0.2.1"; };
        TaskScope scope(co_await asio::this_coro::executor);
        for (const char* head : {"GET /echo HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n",
                                 "OPTIONS /echo HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                                 "Access-Control-Request-Method: POST\r\n\r\n",
                                 "GET /echo HTTP/1.0\r\n\r\n"}) {
            SCOPED_TRACE(head);
            // A connection per request, so the answer to one refusal cannot depend on what the one
            // before left behind.
            ClientPtr client = hp->open(scope, context);
            co_await send(client, head);
            const Reply reply = co_await receive(client);
            EXPECT_EQ(reply.status, 421u);
            EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
        }
        ClientPtr client = hp->open(scope, context);
        co_await send(client, "GET /echo HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n");
        EXPECT_EQ((co_await receive(client)).status, 200u);
        // The three refused requests left no trace here; the one with the accepted name is the
        // only one that ran a handler.
        EXPECT_EQ(hp->service->handler_calls, 1);
    });
}

// The API service's own routes, with a guard that lets everything through.
class OpenApiService final : public http::Service {
public:
    Router::Match match(http::Method method, std::string_view path) const override {
        return m_api->match(method, path);
    }
    Task<std::optional<http::Response>> guard(const http::Request&,
                                              const std::shared_ptr<brovand_api::AppState>&) const override {
        co_return std::nullopt;
    }
    Task<http::Response> dispatch(Router::Match match, http::Request request,
                                  std::shared_ptr<brovand_api::AppState> state) const override {
        return m_api->dispatch(std::move(match), std::move(request), std::move(state));
    }

private:
    // Kept for the life of this object, because a match may point into the routes held by the
    // service and is passed back to it in dispatch().
    std::shared_ptr<const http::Service> m_api = brovand_api::make_api_service(brovand_api::rest::build_router());
};

TEST(SimApiConnection, RootNoticeAndWebSocketPathOfTheApiService) {
    Harness h;
    h.run([](Harness* hp) -> Task<void> {
        http::ConnectionContext context = hp->context();
        context.service = std::make_shared<OpenApiService>();
        TaskScope scope(co_await asio::this_coro::executor);
        ClientPtr c = hp->open(scope, context);

        co_await send(c, get("/"));
        Reply root = co_await receive(c);
        // The root has a readable notice as its body but is still answered as not found.
        EXPECT_EQ(root.status, 404u);
        EXPECT_EQ(root.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(root.body, brovand_api::dashboard::root_notice().body);
        co_await send(c, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
        Reply head = co_await receive(c, true);
        EXPECT_EQ(head.status, 404u);
        // HEAD follows the answer to GET here too, with the same 404 and the length of the notice.
        EXPECT_EQ(head.headers["content-length"], std::to_string(root.body.size()));
        co_await send(c, "DELETE /ws HTTP/1.1\r\nHost: x\r\n\r\n");
        Reply wrong = co_await receive(c);
        // A known path with a method it does not take is told apart from an unknown one: 405 with
        // the allowed methods and an empty body.
        EXPECT_EQ(wrong.status, 405u);
        EXPECT_EQ(wrong.headers["allow"], "GET,HEAD");
        EXPECT_TRUE(wrong.body.empty());
    });
}

}  // namespace

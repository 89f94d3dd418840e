#include <brovand_api/http/body_stream.hpp>
#include "ascii_case.hpp"
#include <brovand_api/http/connection.hpp>
#include <brovand_api/http/cors.hpp>
#include "lanes.hpp"
#include <brovand_api/http/upgrade.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/select.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

namespace brovand_api::http {

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_acquire() {
    std::size_t open = m_open->load();
    do {
        if (open >= m_limit) return std::nullopt;
    } while (!m_open->compare_exchange_weak(open, open + 1));
    return Slot(m_open);
}

ConnectionSlots::Slot ConnectionSlots::acquire_in_place_of_closing() {
    m_open->fetch_add(1);
    return Slot(m_open);
}

std::uint64_t HeadWaiters::enter(std::string peer, Close close) {
    const std::lock_guard lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_by_peer[peer].insert(ticket);
    m_waiting.emplace(ticket, Waiting{std::move(peer), std::move(close)});
    return ticket;
}

bool HeadWaiters::leave(std::uint64_t ticket) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_waiting.find(ticket);
    if (it == m_waiting.end()) return false;
    const auto peer = m_by_peer.find(it->second.peer);
    if (peer != m_by_peer.end() && peer->second.erase(ticket) == 1 && peer->second.empty()) m_by_peer.erase(peer);
    m_waiting.erase(it);
    return true;
}

std::optional<std::string> HeadWaiters::make_room() {
    Waiting chosen;
    {
        const std::lock_guard lock(m_mutex);
        auto busiest = m_by_peer.end();
        for (auto it = m_by_peer.begin(); it != m_by_peer.end(); ++it) {
            if (busiest == m_by_peer.end() || it->second.size() > busiest->second.size() ||
                (it->second.size() == busiest->second.size() && *it->second.begin() < *busiest->second.begin())) {
                busiest = it;
            }
        }
        if (busiest == m_by_peer.end()) return std::nullopt;
        const std::uint64_t ticket = *busiest->second.begin();
        busiest->second.erase(busiest->second.begin());
        if (busiest->second.empty()) m_by_peer.erase(busiest);
        const auto it = m_waiting.find(ticket);
        chosen = std::move(it->second);
        m_waiting.erase(it);
    }
    (*chosen.close)();
    return std::move(chosen.peer);
}

bool is_proxy_address(std::string_view ip) { return ip == "127.0.0.1" || ip == "::1"; }

void PeerSlots::Slot::release() {
    if (!m_shared) return;
    {
        const std::lock_guard lock(m_shared->mutex);
        const auto it = m_shared->open.find(m_ip);
        if (it != m_shared->open.end() && --it->second == 0) m_shared->open.erase(it);
    }
    m_shared.reset();
}

std::optional<PeerSlots::Slot> PeerSlots::try_acquire(const std::string& ip) {
    const std::lock_guard lock(m_shared->mutex);
    std::size_t& open = m_shared->open[ip];
    if (open >= m_limit) {
        if (open == 0) m_shared->open.erase(ip);
        return std::nullopt;
    }
    ++open;
    return Slot(m_shared, ip);
}

std::size_t PeerSlots::open(std::string_view ip) const {
    const std::lock_guard lock(m_shared->mutex);
    const auto it = m_shared->open.find(ip);
    return it == m_shared->open.end() ? 0 : it->second;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::clock::Instant;
using brovand_common::runtime::Task;

// Connection events never name the request target or query: tokens travel
// in "/ws" queries.
constexpr std::string_view TARGET = "brovand_api::http";
constexpr std::size_t READ_CHUNK = 4096;

// Collects the request head into a Request and hands body bytes to a sink,
// counting them against the body's cap (announced or chunked alike).
class RequestParser final : public bhttp::basic_parser<true> {
public:
    Request request;
    int version = 11;
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t received = 0;
    bool over_cap = false;
    // Where body bytes go; none drops them.
    std::string* sink = nullptr;
    // Streamed bodies: the most the current piece may still take.
    std::size_t room = std::numeric_limits<std::size_t>::max();

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                         boost::system::error_code&) override {
        request.method_text.assign(method.data(), method.size());
        request.method = brovand_api::http::parse_method(request.method_text);
        const std::string_view t(target.data(), target.size());
        const std::size_t q = t.find('?');
        request.path.assign(t.substr(0, q));
        if (q != std::string_view::npos) request.query.assign(t.substr(q + 1));
        version = v;
        request.version = v;
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
        ec = bhttp::error::bad_method;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        request.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
        return take(std::string_view(body.data(), body.size()), ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
        return take(std::string_view(body.data(), body.size()), ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    std::size_t take(std::string_view body, boost::system::error_code& ec) {
        if (body.size() > cap - received) {
            over_cap = true;
            ec = bhttp::error::body_limit;
            return 0;
        }
        const std::size_t n = std::min(body.size(), room);
        received += n;
        if (room != std::numeric_limits<std::size_t>::max()) room -= n;
        if (sink != nullptr) sink->append(body.substr(0, n));
        return n;
    }
};

// What the request loop and the watchdog share. Both run on the
// connection's strand.
struct Conn {
    std::unique_ptr<ByteStream> stream;
    ConnectionContext context;
    beast::flat_buffer buffer;
    // When the pending read or write must have progressed; none while a
    // handler runs or after an upgrade.
    std::optional<Instant> deadline;
    bool timed_out = false;
    // Given back before the close, never after it.
    std::optional<ConnectionSlots::Slot> slot;
    std::optional<PeerSlots::Slot> peer_slot;
    // Closes the connection on the executor the request loop and the
    // watchdog run on; what its pool's registry calls to make room.
    HeadWaiters::Close make_room_close;
    // The address the registry files it under.
    std::string peer_ip;
};

// Frees the connection's places, then closes: once the client sees the
// close, a new connection of its own is not refused for this one.
void close_connection(Conn& c) {
    c.slot.reset();
    c.peer_slot.reset();
    if (c.stream) c.stream->close();
}

enum class Fill : std::uint8_t { Ok, Closed, Failed };

// Reads more bytes into the buffer by `phase_deadline` (and within the
// per-read idle limit).
Task<Fill> fill(std::shared_ptr<Conn> c, std::optional<Instant> phase_deadline) {
    Instant deadline = c->context.clock->now() + c->context.limits.io_timeout;
    if (phase_deadline) deadline = std::min(deadline, *phase_deadline);
    c->deadline = deadline;
    const auto space = c->buffer.prepare(READ_CHUNK);
    auto [ec, n] = co_await c->stream->read_some(std::span<char>(static_cast<char*>(space.data()), space.size()));
    c->deadline.reset();
    c->buffer.commit(n);
    if (n > 0) co_return Fill::Ok;
    if (c->timed_out) {
        BROVAND_DEBUG(TARGET, "connection closed: client too slow");
        co_return Fill::Failed;
    }
    co_return ec == asio::error::eof ? Fill::Closed : Fill::Failed;
}

Task<bool> write_all(std::shared_ptr<Conn> c, std::string head, std::string body) {
    c->deadline = c->context.clock->now() + c->context.limits.io_timeout;
    const boost::system::error_code ec = co_await c->stream->write(head, body);
    c->deadline.reset();
    co_return !ec && !c->timed_out;
}

bool bodiless_status(std::uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool is_framing_header(std::string_view name) {
    using ascii_case::equals_ignoring_case;
    return equals_ignoring_case(name, "content-length") || equals_ignoring_case(name, "transfer-encoding") ||
           equals_ignoring_case(name, "connection");
}

// The head of an answer. HEAD answers keep the length the GET answer would
// have had: the handler's own Content-Length when it gave one, else the body's.
std::string response_head(const Response& response, bool head_request, bool keep_alive, int version) {
    std::string head;
    head.reserve(128 + response.headers.fields().size() * 48);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    const beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& [name, value] : response.headers.fields()) {
        if (is_framing_header(name)) continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!bodiless_status(response.status)) {
        std::optional<std::string_view> declared;
        if (head_request) declared = response.headers.get("content-length");
        head += "content-length: ";
        if (declared && response.body.empty()) {
            head += *declared;
        } else {
            head += std::to_string(response.body.size());
        }
        head += "\r\n";
    }
    if (response.status == 101) {
        head += "connection: upgrade\r\n";
    } else if (!keep_alive) {
        head += "connection: close\r\n";
    } else if (version == 10) {
        head += "connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

// The head without a length, then each piece of the source as one chunk,
// then the last chunk. The source is pulled only after the previous piece
// was written, so at most one piece is held at a time.
Task<bool> write_chunked(std::shared_ptr<Conn> c, Response response, bool keep_alive, int version) {
    std::shared_ptr<BodySource> source = std::move(response.body_source);
    std::string head = response_head(response, false, keep_alive, version);
    const std::size_t length_at = head.find("content-length: ");
    if (length_at != std::string::npos) {
        const std::size_t end = head.find("\r\n", length_at);
        head.replace(length_at, end - length_at, "transfer-encoding: chunked");
    }
    if (!co_await write_all(c, std::move(head), std::string())) co_return false;
    std::string piece;
    while (source->next(piece)) {
        if (piece.empty()) continue;
        std::string frame = fmt::format("{:x}\r\n", piece.size());
        piece += "\r\n";
        if (!co_await write_all(c, std::move(frame), std::move(piece))) co_return false;
        piece = std::string();
    }
    if (!co_await write_all(c, "0\r\n\r\n", std::string())) co_return false;
    co_return keep_alive;
}

// A limit or framing refusal: empty body, then the connection closes.
Task<void> refuse(std::shared_ptr<Conn> c, std::uint16_t status, std::string_view reason) {
    BROVAND_DEBUG(TARGET, "request refused", blog::field("status", status), blog::text("reason", reason));
    (void)co_await write_all(c, response_head(Response::empty(status), false, false, 11), std::string());
}

class StreamedBody final : public BodyStream {
public:
    StreamedBody(std::shared_ptr<Conn> conn, RequestParser* parser)
        : m_conn(std::move(conn)), m_parser(parser), m_cap(parser->cap), m_length(parser->content_length()) {}

    Task<Result<std::string>> next(std::size_t max) override {
        // A handler may keep the stream past its answer; the connection has
        // moved on by then.
        if (m_parser == nullptr) co_return brovand_common::fail("the request has already been answered");
        std::shared_ptr<Conn> c = m_conn;
        RequestParser* parser = m_parser;
        std::string piece;
        while (piece.empty() && !parser->is_done()) {
            if (c->buffer.size() > 0) {
                parser->sink = &piece;
                parser->room = std::max<std::size_t>(max, 1);
                boost::system::error_code ec;
                const std::size_t n = parser->put(c->buffer.data(), ec);
                parser->sink = nullptr;
                c->buffer.consume(n);
                if (ec == bhttp::error::need_more && n > 0) continue;
                if (parser->over_cap) {
                    co_return brovand_common::fail("request body exceeds " + std::to_string(m_cap) + " bytes");
                }
                if (ec && ec != bhttp::error::need_more) co_return brovand_common::fail("malformed request body");
                if (ec != bhttp::error::need_more) continue;
            }
            const Fill got = co_await fill(c, std::nullopt);
            if (got != Fill::Ok) co_return brovand_common::fail("connection ended while reading the request body");
        }
        co_return piece;
    }

    [[nodiscard]] std::uint64_t cap() const override { return m_cap; }
    [[nodiscard]] std::optional<std::uint64_t> announced_length() const override {
        if (m_length) return *m_length;
        return std::nullopt;
    }

    void detach() { m_parser = nullptr; }

private:
    std::shared_ptr<Conn> m_conn;
    RequestParser* m_parser;
    std::uint64_t m_cap;
    boost::optional<std::uint64_t> m_length;
};

// A Transfer-Encoding whose last coding is not chunked leaves the body's
// end unknown: the parser would take the request as bodiless and serve its
// body as the next request, which a proxy in front may frame differently.
bool body_framing_known(const Request& request, const RequestParser& parser) {
    if (parser.chunked()) return true;
    return std::none_of(request.headers.fields().begin(), request.headers.fields().end(), [](const auto& f) {
        return ascii_case::equals_ignoring_case(f.first, "transfer-encoding");
    });
}

bool expects_continue(const Request& request, int version) {
    const std::optional<std::string_view> expect = request.headers.get("expect");
    if (!expect || version < 11) return false;
    return ascii_case::equals_ignoring_case(*expect, "100-continue");
}

// A request's time in its pool's registry of connections waiting for a
// request, from the first read of its head to its handler.
class HeadWait {
public:
    explicit HeadWait(const std::shared_ptr<Conn>& c) : m_waiters(c->context.head_waiters) {
        if (m_waiters) m_ticket = m_waiters->enter(c->peer_ip, c->make_room_close);
    }
    HeadWait(const HeadWait&) = delete;
    HeadWait& operator=(const HeadWait&) = delete;
    ~HeadWait() { (void)leave(); }

    // False when the connection was chosen to make room meanwhile.
    bool leave() {
        if (!m_waiters) return true;
        const bool kept = m_waiters->leave(m_ticket);
        m_waiters.reset();
        return kept;
    }

private:
    std::shared_ptr<HeadWaiters> m_waiters;
    std::uint64_t m_ticket = 0;
};

// Parses the header of the next request; false when the connection ends.
Task<bool> read_head(std::shared_ptr<Conn> c, RequestParser* parser) {
    const Instant header_deadline = c->context.clock->now() + c->context.limits.header_timeout;
    // The parser checks its limit only against a header still arriving; one
    // that came whole in a single read is counted here, so the limit is the
    // same however the bytes were cut.
    std::size_t head_bytes = 0;
    for (;;) {
        if (c->buffer.size() > 0) {
            boost::system::error_code ec;
            const std::size_t n = parser->put(c->buffer.data(), ec);
            c->buffer.consume(n);
            head_bytes += n;
            if (ec == bhttp::error::header_limit || head_bytes > c->context.limits.header_bytes) {
                co_await refuse(c, 431, "header too large");
                co_return false;
            }
            if (ec && ec != bhttp::error::need_more) {
                co_await refuse(c, 400, "malformed request");
                co_return false;
            }
            if (parser->is_header_done()) co_return true;
        }
        if (co_await fill(c, header_deadline) != Fill::Ok) co_return false;
    }
}

// Buffers the whole body; false when the connection must end.
Task<bool> read_body(std::shared_ptr<Conn> c, RequestParser* parser, std::string* body) {
    const Instant body_deadline = c->context.clock->now() + c->context.limits.body_timeout;
    parser->eager(true);
    parser->sink = body;
    while (!parser->is_done()) {
        if (c->buffer.size() > 0) {
            boost::system::error_code ec;
            const std::size_t n = parser->put(c->buffer.data(), ec);
            c->buffer.consume(n);
            if (parser->over_cap) {
                parser->sink = nullptr;
                co_await refuse(c, 413, "body too large");
                co_return false;
            }
            if (ec && ec != bhttp::error::need_more) {
                parser->sink = nullptr;
                co_await refuse(c, 400, "malformed request body");
                co_return false;
            }
            if (parser->is_done()) break;
        }
        if (co_await fill(c, body_deadline) != Fill::Ok) {
            parser->sink = nullptr;
            co_return false;
        }
    }
    parser->sink = nullptr;
    co_return true;
}

// One request; false when the connection ends after it.
Task<bool> serve_one(std::shared_ptr<Conn> c) {
    HeadWait waiting(c);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(c->context.limits.header_bytes));
    parser.body_limit(boost::none);
    if (!co_await read_head(c, &parser)) co_return false;

    Request& request = parser.request;
    request.peer = c->stream->peer();
    bool keep_alive = parser.keep_alive();
    const bool head_request = request.method == Method::Head;
    const bool has_body = !parser.is_done();

    // The body's cap is known from the head: the binding's for streamed
    // uploads and for buffered routes that set a smaller one, the server's
    // otherwise. An announced length over it is
    // refused before anything else looks at the request.
    rest::Router::Match match = c->context.service->match(request.method, request.path);
    const bool streamed = match.outcome == rest::Router::Outcome::Matched && match.binding != nullptr &&
                          match.binding->body.kind == BodyMode::Kind::Streamed;
    parser.cap = streamed ? match.binding->body.cap : c->context.limits.body_bytes;
    if (!streamed && match.binding != nullptr && match.binding->body.cap != 0) {
        parser.cap = std::min(parser.cap, match.binding->body.cap);
    }
    if (const auto length = parser.content_length(); length && *length > parser.cap) {
        co_await refuse(c, 413, "announced body too large");
        co_return false;
    }

    // Two Host fields name two targets, and the checks below read the first:
    // a request that carries more than one is malformed.
    const auto hosts = std::count_if(request.headers.fields().begin(), request.headers.fields().end(),
                                     [](const auto& f) { return ascii_case::equals_ignoring_case(f.first, "host"); });
    if (hosts > 1 || !body_framing_known(request, parser)) {
        co_await refuse(c, 400, "malformed request");
        co_return false;
    }

    Response response;
    std::shared_ptr<StreamedBody> body_stream;
    const std::optional<std::string_view> host = request.headers.get("host");
    if (c->context.host_allowed && (!host || !c->context.host_allowed(*host))) {
        response = Response::json(421, R"({"detail":"The Host header does not name this unit; use its address, )"
                                       R"(localhost, its host name or its .local name","error":"Misdirected request"})");
    } else if (request.method == Method::Options) {
        response = cors_preflight(request);
    } else {
        Response cors = Response::empty(0);
        cors_decorate(request, cors);
        std::optional<Response> refusal = co_await c->context.service->guard(request, c->context.state);
        if (refusal) {
            response = std::move(*refusal);
        } else {
            if (has_body && match.outcome == rest::Router::Outcome::Matched) {
                if (expects_continue(request, parser.version)) {
                    if (!co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n", std::string())) co_return false;
                }
                if (streamed) {
                    body_stream = std::make_shared<StreamedBody>(c, &parser);
                    request.body_stream = body_stream;
                } else if (!co_await read_body(c, &parser, &request.body)) {
                    co_return false;
                }
            }
            // Chosen to make room while it waited: the close is on its way,
            // and the handler must not run for a connection about to go.
            if (!waiting.leave()) co_return false;
            response = co_await c->context.service->dispatch(std::move(match), std::move(request), c->context.state);
            if (body_stream) body_stream->detach();
        }
        for (const auto& [name, value] : cors.headers.fields()) response.headers.add(name, value);
    }

    // A body nobody read stays on the wire; the connection cannot be reused.
    if (!parser.is_done()) keep_alive = false;

    if (response.upgrade && response.status == 101) {
        if (!co_await write_all(c, response_head(response, false, true, parser.version), std::string())) {
            co_return false;
        }
        const auto pending = c->buffer.data();
        UpgradedConnection upgraded{std::move(c->stream),
                                    std::string(static_cast<const char*>(pending.data()), pending.size())};
        c->buffer.consume(c->buffer.size());
        std::shared_ptr<Upgrade> upgrade = std::move(response.upgrade);
        co_await upgrade->run(std::move(upgraded));
        co_return false;
    }

    // A piece-by-piece answer goes out chunked; an HTTP/1.0 client (no
    // chunked framing) and a HEAD request (whose length must be announced)
    // get it collected first.
    if (response.body_source && (head_request || parser.version == 10 || bodiless_status(response.status))) {
        collect_body(response);
    }
    if (response.body_source) {
        co_return co_await write_chunked(c, std::move(response), keep_alive, parser.version);
    }
    std::string head = response_head(response, head_request, keep_alive, parser.version);
    std::string body = head_request ? std::string() : std::move(response.body);
    if (!co_await write_all(c, std::move(head), std::move(body))) co_return false;
    co_return keep_alive;
}

Task<void> request_loop(std::shared_ptr<Conn> c) {
    for (;;) {
        const bool again = co_await serve_one(c);
        if (!again) break;
    }
    close_connection(*c);
}

// Closes the connection once a read or write has waited past its deadline.
// It wakes at least every min(header, io) timeout, so a deadline set while it
// sleeps is never later than its next wake-up.
Task<void> watchdog(std::shared_ptr<Conn> c) {
    brovand_common::clock::Clock& clock = *c->context.clock;
    const auto step = std::min(c->context.limits.header_timeout, c->context.limits.io_timeout);
    for (;;) {
        const Instant now = clock.now();
        if (c->deadline && now >= *c->deadline) {
            c->timed_out = true;
            close_connection(*c);
            co_return;
        }
        Instant wake = now + step;
        if (c->deadline) wake = std::min(wake, *c->deadline);
        co_await clock.sleep_until(wake);
    }
}

}  // namespace

Task<void> serve_connection(std::unique_ptr<ByteStream> stream, ConnectionContext context,
                            std::optional<ConnectionSlots::Slot> slot, std::optional<PeerSlots::Slot> peer_slot) {
    auto c = std::make_shared<Conn>();
    c->stream = std::move(stream);
    if (context.head_waiters) {
        const brovand_common::runtime::Executor executor = co_await asio::this_coro::executor;
        c->make_room_close = std::make_shared<const std::function<void()>>([weak = std::weak_ptr<Conn>(c), executor] {
            asio::post(executor, [weak] {
                if (const std::shared_ptr<Conn> conn = weak.lock()) close_connection(*conn);
            });
        });
        const std::optional<PeerAddress> peer = c->stream->peer();
        c->peer_ip = peer ? peer->ip : std::string("unknown");
    }
    c->context = std::move(context);
    c->slot = std::move(slot);
    c->peer_slot = std::move(peer_slot);
    co_await brovand_common::runtime::select(request_loop(c), watchdog(c));
    close_connection(*c);
}

Task<void> serve_connection(std::unique_ptr<ByteStream> stream, ConnectionContext context) {
    return serve_connection(std::move(stream), std::move(context), std::nullopt, std::nullopt);
}

Task<std::optional<Error>> accept_loop(std::shared_ptr<Acceptor> acceptor, ConnectionContext context) {
    ConnectionSlots slots(context.limits.max_connections);
    ConnectionSlots proxy_slots(context.limits.max_proxy_connections);
    PeerSlots per_peer(context.limits.max_connections_per_peer);
    // Refusals say so once a minute each, with how many went untold: a
    // client holding the places shows in the log without flooding it.
    brovand_common::log::LineBudget refused_per_peer(std::chrono::minutes(1));
    brovand_common::log::LineBudget refused_in_all(std::chrono::minutes(1));
    brovand_common::log::LineBudget made_room(std::chrono::minutes(1));
    const auto waiting_in_all = std::make_shared<HeadWaiters>();
    const auto waiting_in_proxy = std::make_shared<HeadWaiters>();
    const brovand_common::runtime::Executor executor = co_await asio::this_coro::executor;
    brovand_common::runtime::TaskScope connections(executor);
    std::unique_ptr<Lanes> lanes;
    if (context.lanes >= 2 && acceptor->places_connections()) {
        const std::size_t blocking = brovand_common::runtime::blocking_pool_stats(
                                         brovand_common::runtime::detail::context_of(executor))
                                         .max_threads;
        lanes = Lanes::start(context.lanes, blocking);
    }
    std::optional<Error> ended;
    for (;;) {
        Lanes::Lane* lane = lanes ? &lanes->least_busy() : nullptr;
        std::pair<boost::system::error_code, std::unique_ptr<ByteStream>> accepted;
        if (lane != nullptr) {
            // Named first: GCC 12 may destroy a temporary executor in a
            // co_await expression twice.
            const brovand_common::runtime::Executor lane_executor = lane->executor();
            accepted = co_await acceptor->accept_onto(lane_executor);
        } else {
            accepted = co_await acceptor->accept();
        }
        auto& [ec, stream] = accepted;
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            if (!brovand_common::runtime::detail::transient_accept_error(ec)) {
                ended = brovand_common::runtime::detail::error_from(ec);
                break;
            }
            BROVAND_WARN(TARGET, "HTTP accept failed — retrying",
                         blog::display("error", brovand_common::runtime::detail::error_from(ec).display_chain()));
            co_await context.clock->sleep(std::chrono::milliseconds(100));
            continue;
        }
        const std::optional<PeerAddress> peer = stream->peer();
        const bool proxy = peer && is_proxy_address(peer->ip);
        std::optional<PeerSlots::Slot> peer_slot;
        if (peer && !proxy) {
            peer_slot = per_peer.try_acquire(peer->ip);
            if (!peer_slot) {
                if (const std::optional<std::uint64_t> unlogged = refused_per_peer.admit(context.clock->now())) {
                    BROVAND_WARN(TARGET, "HTTP connection refused: per-address connection cap reached",
                                 blog::text("addr", peer->ip),
                                 blog::field("limit", context.limits.max_connections_per_peer),
                                 blog::field("refused_unlogged", *unlogged));
                }
                stream->close();
                continue;
            }
        }
        ConnectionSlots& pool = proxy ? proxy_slots : slots;
        const std::shared_ptr<HeadWaiters>& waiting = proxy ? waiting_in_proxy : waiting_in_all;
        std::optional<ConnectionSlots::Slot> slot = pool.try_acquire();
        std::optional<std::string> closed;
        if (!slot && (closed = waiting->make_room())) {
            slot = pool.acquire_in_place_of_closing();
            if (const std::optional<std::uint64_t> unlogged = made_room.admit(context.clock->now())) {
                BROVAND_WARN(TARGET,
                             "HTTP connection cap reached — closed the longest-waiting connection of the address "
                             "with the most waiting",
                             blog::text("closed_addr", *closed),
                             blog::text("addr", peer ? peer->ip : std::string("unknown")),
                             blog::field("limit", proxy ? context.limits.max_proxy_connections
                                                        : context.limits.max_connections),
                             blog::field("closed_unlogged", *unlogged));
            }
        }
        if (!slot) {
            if (const std::optional<std::uint64_t> unlogged = refused_in_all.admit(context.clock->now())) {
                BROVAND_WARN(TARGET, "HTTP connection refused: concurrent connection cap reached",
                             blog::text("addr", peer ? peer->ip : std::string("unknown")),
                             blog::field("limit", proxy ? context.limits.max_proxy_connections
                                                        : context.limits.max_connections),
                             blog::field("refused_unlogged", *unlogged));
            }
            stream->close();
            continue;
        }
        brovand_common::runtime::TaskScope& owner = lane != nullptr ? *lane->connections : connections;
        ConnectionContext served = context;
        served.head_waiters = waiting;
        (void)owner.spawn(
            serve_connection(std::move(stream), std::move(served), std::move(slot), std::move(peer_slot)));
    }
    // The server's task ends only after its connections: whoever joins it
    // then knows no request of it still runs. A cancellation of the server
    // ended the loop; it must not also cut the wait for them short.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await brovand_common::clock::stop_scope(&connections);
    if (lanes) {
        co_await lanes->stop();
        // Each lane's thread is joined here; its connections have ended.
        lanes.reset();
    }
    co_return ended;
}

}  // namespace brovand_api::http

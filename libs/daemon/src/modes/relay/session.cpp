// One relay session: the miner's first bytes choose the upstream, the first
// exchanges are shown in the log, then bytes are copied both ways unchanged.
#include "modes/relay.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <vector>

namespace brovand::stratum_proxy {
namespace {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;
using brovand_common::clock::Clock;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;
using tcp = asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::size_t WINDOW_BUFFER = 1024;
constexpr std::size_t BRIDGE_BUFFER = 16 * 1024;
constexpr std::size_t WINDOW_EVENTS = 6;
constexpr auto FIRST_CHUNK_TIMEOUT = 2s;
constexpr auto CONNECT_TIMEOUT = 5s;
constexpr auto WINDOW = 5s;
constexpr std::string_view INBOUND = "bosminer->proxy";
constexpr std::string_view OUTBOUND = "proxy->bosminer";

// Readiness, not a read: a wait that loses a select or a deadline takes no
// bytes with it, so nothing the miner or the pool sent can be dropped.
Task<boost::system::error_code> readable(Socket socket) {
    auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, use_tuple);
    co_return ec;
}

enum class ReadOutcome { Data, Empty, Eof, Failed };
struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Empty;
    std::size_t bytes = 0;
    boost::system::error_code ec;
};

// What the socket holds now, without waiting.
ReadResult read_now(tcp::socket& socket, std::array<char, WINDOW_BUFFER>& buffer) {
    ReadResult r;
    socket.non_blocking(true, r.ec);
    if (r.ec) return {ReadOutcome::Failed, 0, r.ec};
    r.bytes = socket.read_some(asio::buffer(buffer), r.ec);
    if (r.ec == asio::error::would_block || r.ec == asio::error::try_again) return {ReadOutcome::Empty, 0, {}};
    if (r.ec == asio::error::eof) return {ReadOutcome::Eof, 0, {}};
    if (r.ec) return {ReadOutcome::Failed, 0, r.ec};
    r.outcome = ReadOutcome::Data;
    return r;
}

Task<boost::system::error_code> write_all(Socket socket, std::string bytes) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    (void)n;
    co_return ec;
}

struct Route {
    std::string_view name;  // "primary-json" or "binary"
    UpstreamEndpoint upstream;
    bool sniffing = true;
};

struct Session {
    std::uint64_t number = 0;
    std::string peer;
    UpstreamEndpoint primary;
    std::optional<UpstreamEndpoint> binary;
    std::shared_ptr<ProxyStats> stats;
    CancellationToken token;
    std::shared_ptr<Clock> clock;
};

Task<Result<std::string>> first_chunk(const Session* s, Socket inbound) {
    std::array<char, WINDOW_BUFFER> buffer{};
    const auto deadline = s->clock->now() + FIRST_CHUNK_TIMEOUT;
    for (;;) {
        auto waited = co_await brovand_common::clock::timeout_at(*s->clock, deadline, readable(inbound));
        if (!waited) {
            BROVAND_WARN(LOG_TARGET, "no first chunk before timeout; defaulting to primary upstream",
                         blog::field("session", s->number), blog::field("timeout_ms", std::uint64_t{2000}));
            co_return std::string();
        }
        const ReadResult r = read_now(*inbound, buffer);
        switch (r.outcome) {
            case ReadOutcome::Empty:
                if (*waited) co_return std::unexpected(error_of(*waited).context("read first inbound chunk"));
                continue;
            case ReadOutcome::Eof: co_return brovand_common::fail("inbound closed before first chunk");
            case ReadOutcome::Failed: co_return std::unexpected(error_of(r.ec).context("read first inbound chunk"));
            case ReadOutcome::Data: co_return std::string(buffer.data(), r.bytes);
        }
    }
}

Route choose_route(const Session& s, const std::string& first) {
    if (first.empty() || is_json_method_line(first)) return {"primary-json", s.primary, true};
    if (s.binary) return {"binary", *s.binary, false};
    BROVAND_WARN(LOG_TARGET,
                 "binary first chunk detected but no binary_upstream_url configured; falling back to primary upstream",
                 blog::field("session", s.number), blog::field("bytes", first.size()));
    return {"primary-json", s.primary, true};
}

Task<Result<tcp::socket>> connect_upstream(UpstreamEndpoint upstream) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(upstream.host, ec);
    if (!ec) {
        auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(literal, upstream.port), use_tuple);
        if (connect_ec) co_return std::unexpected(error_of(connect_ec));
        co_return std::move(socket);
    }
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(upstream.host, std::to_string(upstream.port),
                                                                   use_tuple);
    if (resolve_ec) co_return std::unexpected(error_of(resolve_ec));
    auto [connect_ec, connected] = co_await asio::async_connect(socket, endpoints, use_tuple);
    (void)connected;
    if (connect_ec) co_return std::unexpected(error_of(connect_ec));
    co_return std::move(socket);
}

// Logs, sniffs and forwards one chunk of the initial traffic window.
Task<Status> window_chunk(const Session* s, const Route* route, AuthorizeRedactor* redactor, std::string_view direction,
                          std::string chunk, std::size_t event_idx, Socket to, std::string_view context) {
    const bool withhold = direction == INBOUND && redactor->withhold(chunk);
    log_chunk(s->number, direction, chunk, event_idx, withhold);
    if (route->sniffing) sniff_line(s->number, direction, chunk, s->stats.get());
    const boost::system::error_code ec = co_await write_all(std::move(to), std::move(chunk));
    if (ec) co_return std::unexpected(error_of(ec).context(std::string(context)));
    co_return Status{};
}

Task<Status> initial_window(const Session* s, const Route* route, std::string first, Socket inbound, Socket upstream) {
    AuthorizeRedactor redactor;
    std::size_t event_idx = 0;
    bool traffic_seen = false;
    const auto deadline = s->clock->now() + WINDOW;
    if (!first.empty()) {
        traffic_seen = true;
        Status sent = co_await window_chunk(s, route, &redactor, INBOUND, std::move(first), event_idx, upstream,
                                            "forward initial inbound chunk");
        if (!sent) co_return sent;
        event_idx = 1;
    }
    std::array<char, WINDOW_BUFFER> buffer{};
    while (event_idx < WINDOW_EVENTS && s->clock->now() < deadline) {
        auto woke = co_await brovand_common::clock::timeout_at(
            *s->clock, deadline, brovand_common::runtime::select(readable(inbound), readable(upstream)));
        if (!woke) break;
        // The miner is looked at first when both sides have bytes.
        struct Side {
            Socket from;
            Socket to;
            std::string_view direction;
            std::string_view read_context;
            std::string_view write_context;
            std::string_view closed;
        };
        const std::array<Side, 2> sides = {
            Side{inbound, upstream, INBOUND, "read inbound chunk during initial traffic", "forward inbound chunk",
                 "inbound closed during initial traffic window"},
            Side{upstream, inbound, OUTBOUND, "read upstream chunk during initial traffic", "forward upstream chunk",
                 "upstream closed during initial traffic window"},
        };
        bool window_over = false;
        bool handled = false;
        for (const Side& side : sides) {
            const ReadResult r = read_now(*side.from, buffer);
            if (r.outcome == ReadOutcome::Empty) continue;
            handled = true;
            if (r.outcome == ReadOutcome::Failed) {
                co_return std::unexpected(error_of(r.ec).context(std::string(side.read_context)));
            }
            if (r.outcome == ReadOutcome::Eof) {
                BROVAND_WARN(LOG_TARGET, "{}", side.closed, blog::field("session", s->number),
                             blog::field("event_idx", event_idx));
                window_over = true;
                break;
            }
            traffic_seen = true;
            Status sent = co_await window_chunk(s, route, &redactor, side.direction,
                                                std::string(buffer.data(), r.bytes), event_idx, side.to,
                                                side.write_context);
            if (!sent) co_return sent;
            ++event_idx;
            break;
        }
        if (window_over) break;
        if (!handled) {
            // Nothing to read after all: only a failed wait is worth ending on.
            const std::size_t side = woke->index();
            const boost::system::error_code wait_ec = side == 0 ? std::get<0>(*woke) : std::get<1>(*woke);
            if (wait_ec) co_return std::unexpected(error_of(wait_ec).context(std::string(sides[side].read_context)));
        }
    }
    if (!traffic_seen) {
        BROVAND_WARN(LOG_TARGET, "no initial traffic observed before relay handoff", blog::field("session", s->number),
                     blog::field("timeout_ms", std::uint64_t{5000}));
    }
    co_return Status{};
}

struct PumpResult {
    std::uint64_t bytes = 0;
    boost::system::error_code ec;
};

// One direction until end of stream (then the other side's sending half is
// shut) or an error (then both sockets' operations are cancelled, ending the
// other direction too).
Task<PumpResult> pump(Socket from, Socket to) {
    std::vector<char> buffer(BRIDGE_BUFFER);
    PumpResult out;
    for (;;) {
        auto [read_ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec == asio::error::eof) {
            boost::system::error_code ignored;
            (void)to->shutdown(tcp::socket::shutdown_send, ignored);
            co_return out;
        }
        if (!read_ec) {
            auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
            (void)written;
            read_ec = write_ec;
        }
        if (read_ec) {
            out.ec = read_ec;
            boost::system::error_code ignored;
            (void)from->cancel(ignored);
            (void)to->cancel(ignored);
            co_return out;
        }
        out.bytes += n;
    }
}

struct CopyResult {
    std::uint64_t up_bytes = 0;
    std::uint64_t down_bytes = 0;
    boost::system::error_code ec;
};

Task<CopyResult> copy_bidirectional(Socket inbound, Socket upstream) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [up, down] = co_await (pump(inbound, upstream) && pump(upstream, inbound));
    CopyResult out{up.bytes, down.bytes, up.ec ? up.ec : down.ec};
    // The direction that failed first is the one to report; the other only
    // saw its operations cancelled.
    if (up.ec == asio::error::operation_aborted && down.ec && down.ec != asio::error::operation_aborted) out.ec = down.ec;
    co_return out;
}

Task<Status> bridge(const Session* s, Socket inbound, Socket upstream) {
    auto ended = co_await brovand_common::runtime::select(s->token.cancelled(), copy_bidirectional(inbound, upstream));
    if (ended.index() == 0) {
        BROVAND_INFO(LOG_TARGET, "shutdown — dropping bridge; kernel will RST both sockets",
                     blog::field("session", s->number));
        boost::system::error_code ignored;
        (void)inbound->close(ignored);
        (void)upstream->close(ignored);
        co_return Status{};
    }
    const CopyResult& copied = std::get<1>(ended);
    if (copied.ec) {
        const Error error = error_of(copied.ec);
        BROVAND_WARN(LOG_TARGET, "bridge ended with I/O error", blog::field("session", s->number),
                     blog::display("error", error.display_chain()));
        co_return std::unexpected(error.context("copy_bidirectional"));
    }
    BROVAND_INFO(LOG_TARGET, "bridge closed by peer", blog::field("session", s->number),
                 blog::field("up_bytes", copied.up_bytes), blog::field("down_bytes", copied.down_bytes));
    co_return Status{};
}

Task<Status> handle_session(const Session* s, Socket inbound) {
    BROVAND_INFO(LOG_TARGET, "bosminer connected", blog::field("session", s->number), blog::text("peer", s->peer));
    boost::system::error_code ec;
    if (inbound->set_option(tcp::no_delay(true), ec); ec) {
        BROVAND_WARN(LOG_TARGET, "inbound set_nodelay failed (continuing)", blog::field("session", s->number),
                     blog::display("error", error_of(ec).display_chain()));
    }
    Result<std::string> first = co_await first_chunk(s, inbound);
    if (!first) co_return std::unexpected(std::move(first.error()));
    const Route route = choose_route(*s, *first);
    const std::string authority = route.upstream.authority();
    BROVAND_INFO(LOG_TARGET, "proxy route selected", blog::field("session", s->number), blog::text("route", route.name),
                 blog::text("upstream_kind", route.upstream.kind), blog::text("upstream", authority),
                 blog::field("preview_bytes", first->size()),
                 blog::field("has_newline", first->find('\n') != std::string::npos));

    auto connected =
        co_await brovand_common::clock::timeout(*s->clock, CONNECT_TIMEOUT, connect_upstream(route.upstream));
    if (!connected) {
        BROVAND_WARN(LOG_TARGET, "upstream connect timeout (5s) — closing inbound so bosminer retries",
                     blog::field("session", s->number), blog::text("upstream_kind", route.upstream.kind),
                     blog::text("upstream_host", route.upstream.host),
                     blog::field("upstream_port", route.upstream.port));
        co_return brovand_common::fail("upstream connect timeout after 5s");
    }
    if (!*connected) {
        BROVAND_WARN(LOG_TARGET, "upstream connect failed — closing inbound so bosminer retries",
                     blog::field("session", s->number), blog::text("upstream_kind", route.upstream.kind),
                     blog::text("upstream_host", route.upstream.host), blog::field("upstream_port", route.upstream.port),
                     blog::display("error", connected->error().display_chain()));
        co_return std::unexpected(std::move(connected->error()).context("upstream connect"));
    }
    auto upstream = std::make_shared<tcp::socket>(std::move(**connected));
    if (upstream->set_option(tcp::no_delay(true), ec); ec) {
        BROVAND_WARN(LOG_TARGET, "upstream set_nodelay failed (continuing)", blog::field("session", s->number),
                     blog::display("error", error_of(ec).display_chain()));
    }
    BROVAND_INFO(LOG_TARGET, "upstream connected — bridging bytes", blog::field("session", s->number),
                 blog::text("route", route.name), blog::text("upstream", authority));
    Status window = co_await initial_window(s, &route, std::move(*first), inbound, upstream);
    if (!window) co_return window;
    co_return co_await bridge(s, inbound, upstream);
}

}  // namespace

Task<void> session_task(std::uint64_t session, tcp::socket inbound, tcp::endpoint peer, UpstreamEndpoint primary,
                        std::optional<UpstreamEndpoint> binary, std::shared_ptr<ProxyStats> stats,
                        CancellationToken token, std::shared_ptr<Clock> clock, SessionSlot slot) {
    (void)slot;  // held until the session ends
    const Session s{session, peer_text(peer), std::move(primary), std::move(binary), std::move(stats),
                    std::move(token), std::move(clock)};
    auto socket = std::make_shared<tcp::socket>(std::move(inbound));
    Status ended = co_await handle_session(&s, socket);
    if (ended) {
        BROVAND_INFO(LOG_TARGET, "session ended cleanly", blog::field("session", s.number), blog::text("peer", s.peer));
    } else {
        BROVAND_WARN(LOG_TARGET, "session ended with error", blog::field("session", s.number),
                     blog::text("peer", s.peer), blog::display("error", ended.error().display_chain()));
    }
}

}  // namespace brovand::stratum_proxy

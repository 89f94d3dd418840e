#include <brovand_api/cgminer/server.hpp>

#include "http/lanes.hpp"

#include <brovand_api/cgminer/envelope.hpp>
#include <brovand_api/cgminer/request.hpp>
#include <brovand_api/http/asio_stream.hpp>
#include <brovand_api/http/connection.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json_scan.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_common/sync/semaphore.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brovand_api::cgminer {

namespace {

using brovand_common::text::lossy_utf8;

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "brovand_api::cgminer";
constexpr std::size_t READ_CHUNK = 512;

std::string os_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return brovand_common::os_error_text(ec.value());
    return ec.message();
}

// The length of one JSON object at `start`, by brace depth outside strings.
std::optional<std::size_t> json_object_end(std::string_view buffer, std::size_t start) {
    int depth = 0;
    brovand_common::json::StringScan strings;
    for (std::size_t i = start; i < buffer.size(); ++i) {
        const char c = buffer[i];
        if (strings.in_string(c)) continue;
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

std::string peer_text(const Peer& peer) { return peer.address + ":" + std::to_string(peer.port); }

Peer peer_of(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return Peer{address.to_string(), endpoint.port()};
}

enum class ReadEnd : std::uint8_t { Request, Closed, TooLarge, TimedOut, Failed };

struct ReadOutcome {
    ReadEnd end = ReadEnd::Closed;
    std::string request;
    std::string error;
};

// What one read gave: nothing when it only added bytes (or would have
// waited), else the outcome the request ends with.
std::optional<ReadOutcome> take_read(std::string& buffer, const boost::system::error_code& ec, std::size_t n,
                                     const char* chunk) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof || (!ec && n == 0)) {
        if (buffer.empty()) return ReadOutcome{ReadEnd::Closed, {}, {}};
        return ReadOutcome{ReadEnd::Request, std::move(buffer), {}};
    }
    if (ec) return ReadOutcome{ReadEnd::Failed, {}, os_text(ec)};
    buffer.append(chunk, n);
    return std::nullopt;
}

// The request once the buffer holds it whole, or the refusal of one that
// outgrew the limit first.
std::optional<ReadOutcome> whole_request(std::string& buffer) {
    if (std::optional<std::size_t> length = request_length(buffer)) {
        buffer.resize(*length);
        return ReadOutcome{ReadEnd::Request, std::move(buffer), {}};
    }
    if (buffer.size() >= MAX_REQUEST_BYTES) return ReadOutcome{ReadEnd::TooLarge, {}, {}};
    return std::nullopt;
}

// The socket is non-blocking throughout; `buffer` holds what was read of
// the request before.
Task<ReadOutcome> read_request(tcp::socket& socket, brovand_common::clock::Clock& clock, std::string buffer) {
    buffer.reserve(256);
    std::array<char, READ_CHUNK> chunk{};
    const brovand_common::clock::Instant deadline = clock.now() + REQUEST_DEADLINE;
    for (;;) {
        // Clients mostly send the request with the connection: what has
        // already arrived is taken without arming a timer, and only a request
        // still on its way is waited for under the deadlines.
        for (;;) {
            if (std::optional<ReadOutcome> done = whole_request(buffer)) co_return std::move(*done);
            const std::size_t room = std::min(READ_CHUNK, MAX_REQUEST_BYTES - buffer.size());
            boost::system::error_code ec;
            const std::size_t n = socket.read_some(asio::buffer(chunk.data(), room), ec);
            if (std::optional<ReadOutcome> done = take_read(buffer, ec, n, chunk.data())) co_return std::move(*done);
            if (ec) break;
        }
        const brovand_common::clock::Instant now = clock.now();
        if (now >= deadline) co_return ReadOutcome{ReadEnd::TimedOut, {}, {}};
        const brovand_common::clock::Duration wait =
            std::min<brovand_common::clock::Duration>(READ_TIMEOUT, deadline - now);
        // A read rather than a wait for readability: the read first tries
        // the socket under the reactor's lock, so bytes that came after the
        // last try cannot be missed.
        const std::size_t room = std::min(READ_CHUNK, MAX_REQUEST_BYTES - buffer.size());
        auto read = socket.async_read_some(asio::buffer(chunk.data(), room),
                                           asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        auto outcome = co_await brovand_common::clock::timeout(clock, wait, std::move(read));
        if (!outcome) co_return ReadOutcome{ReadEnd::TimedOut, {}, {}};
        auto [ec, n] = *outcome;
        if (std::optional<ReadOutcome> done = take_read(buffer, ec, n, chunk.data())) co_return std::move(*done);
    }
}

// The caller awaits it and owns the socket throughout. A reply the socket
// takes whole is written at once; only the rest of a longer one waits for
// room.
Task<void> send_reply_and_close(tcp::socket* socket, std::string bytes) {
    std::string_view rest = bytes;
    std::string_view none;
    if (http::socket_full(http::write_what_fits(*socket, rest, none))) {
        auto write = asio::async_write(*socket, asio::buffer(rest.data(), rest.size()),
                                       asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        (void)co_await std::move(write);
    }
    boost::system::error_code ignored;
    (void)socket->shutdown(tcp::socket::shutdown_both, ignored);
    (void)socket->close(ignored);
}

// The rest of a reply the socket would not take at once, then the close.
Task<void> finish_reply(tcp::socket socket, std::string rest, brovand_common::sync::SemaphorePermit permit,
                        http::PeerSlots::Slot peer_slot) {
    (void)permit;  // both held until the connection ends
    (void)peer_slot;
    co_await send_reply_and_close(&socket, std::move(rest));
}

// A connection the listener took off the backlog itself is a bare
// descriptor. An answer it can give at once goes out on the descriptor:
// making it a socket of the runtime registers it with the reactor, which cost
// more than the answer.

// Shut down both ways and closed, the peer seeing the end of the reply.
void finish(brovand_common::fs::Fd& connection) {
    (void)::shutdown(connection.get(), SHUT_RDWR);
    (void)connection.close_now();
}

// A socket of the runtime's for the connection task; none if the reactor
// refuses it (the connection is then closed).
std::optional<tcp::socket> to_socket(brovand_common::fs::Fd& connection, const Executor& executor,
                                     const tcp::endpoint& remote) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    if (socket.assign(remote.protocol(), connection.get(), ec); ec) return std::nullopt;
    (void)connection.release();
    return socket;
}

// What the listener does with a new connection itself: a request that came
// whole with it and is answered without waiting (the summary fleet tools
// poll) is answered here, with no task of its own, whose set-up cost more
// than the answer. Anything else goes to a connection task, with what was
// read of it.
enum class OnAccept : std::uint8_t { Answered, ReplyPending, ToTask };

OnAccept answer_on_accept(brovand_common::fs::Fd& connection, const Peer& peer, const AppState& state,
                          std::string& read, std::string& unsent) {
    // The descriptor is non-blocking: a read here never waits, which would
    // stop the listener accepting.
    std::array<char, READ_CHUNK> chunk{};
    const ssize_t n = ::recv(connection.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) return OnAccept::ToTask;
    read.assign(chunk.data(), static_cast<std::size_t>(n));
    const std::optional<std::size_t> length = request_length(read);
    if (!length) return OnAccept::ToTask;
    std::optional<std::string> reply =
        immediate_reply(parse_request(lossy_utf8(std::string_view(read).substr(0, *length))), state);
    if (!reply) return OnAccept::ToTask;
    BROVAND_DEBUG(TARGET, "CGMiner API connection", blog::text("addr", peer_text(peer)));
    std::string_view rest = *reply;
    while (!rest.empty()) {
        const ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            unsent.assign(rest);
            return OnAccept::ReplyPending;
        } else if (errno != EINTR) {
            break;  // the peer went: nothing more to send it
        }
    }
    finish(connection);
    return OnAccept::Answered;
}

// How long a listener out of descriptors waits before it accepts again.
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

// The next connection off the listener's backlog, non-blocking; none once the
// backlog is empty; the error that stops the listener otherwise.
std::expected<std::optional<brovand_common::fs::Fd>, boost::system::error_code> accept_next(int listening,
                                                                                          tcp::endpoint& remote) {
    for (;;) {
        socklen_t length = static_cast<socklen_t>(remote.capacity());
        const int fd = ::accept4(listening, remote.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            remote.resize(length);
            return std::optional<brovand_common::fs::Fd>(std::in_place, fd);
        }
        // A connection the peer gave up on before it was taken is skipped.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<brovand_common::fs::Fd>();
        return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
}

// One line a minute for each way a connection ends without a request: a
// client (a port scanner, a monitor that gave up) can end connections so in
// a loop, and a line each would overwrite the log ring.
struct ConnectionFaultLog {
    brovand_common::log::LineBudget timed_out{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    brovand_common::log::LineBudget too_large{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
};

Task<void> handle_connection(tcp::socket socket, std::string read_so_far, Peer peer, std::shared_ptr<AppState> state,
                             std::shared_ptr<brovand_common::clock::Clock> clock,
                             std::shared_ptr<ConnectionFaultLog> faults, brovand_common::sync::SemaphorePermit permit,
                             http::PeerSlots::Slot peer_slot) {
    (void)permit;  // both held until the connection ends
    (void)peer_slot;
    // The peer's text is built only for an event that is written.
    BROVAND_DEBUG(TARGET, "CGMiner API connection", blog::text("addr", peer_text(peer)));
    boost::system::error_code nb_ec;
    (void)socket.non_blocking(true, nb_ec);
    // A spawned task starts at once on the accepting thread, and a request
    // already there would be served before the listener accepts again: the
    // connection goes on from the runtime's queue, so that the listener and
    // the connections each take a worker.
    co_await asio::post(asio::use_awaitable_t<Executor>{});
    ReadOutcome read = co_await read_request(socket, *clock, std::move(read_so_far));
    switch (read.end) {
        case ReadEnd::Request:
            break;
        case ReadEnd::Closed:
            co_return;
        case ReadEnd::TooLarge: {
            if (const std::optional<std::uint64_t> unlogged = faults->too_large.admit(clock->now())) {
                BROVAND_WARN(TARGET, "CGMiner API request exceeded size limit", blog::text("addr", peer_text(peer)),
                             blog::field("max_bytes", MAX_REQUEST_BYTES), blog::field("unlogged", *unlogged));
            }
            std::string refusal = brovand_common::json::to_string(
                status_reply(*state, 14, fmt::format("Invalid request: longer than {} bytes", MAX_REQUEST_BYTES)));
            co_await send_reply_and_close(&socket, std::move(refusal));
            co_return;
        }
        case ReadEnd::TimedOut:
            if (const std::optional<std::uint64_t> unlogged = faults->timed_out.admit(clock->now())) {
                BROVAND_WARN(TARGET, "CGMiner API connection timed out waiting for request",
                             blog::text("addr", peer_text(peer)), blog::field("unlogged", *unlogged));
            }
            co_return;
        case ReadEnd::Failed:
            BROVAND_DEBUG(TARGET, "CGMiner API read failed", blog::text("addr", peer_text(peer)),
                          blog::text("error", read.error));
            co_return;
    }
    std::string text = lossy_utf8(read.request);
    read.request = std::string();
    auto processing = process_request(std::move(text), std::move(peer), state);
    std::optional<std::string> reply = co_await std::move(processing);
    if (!reply) co_return;
    co_await send_reply_and_close(&socket, std::move(*reply));
}

}  // namespace

std::optional<std::size_t> request_length(std::string_view buffer) {
    const std::size_t lf = buffer.find('\n');
    if (lf != std::string_view::npos) return lf + 1;
    std::size_t start = 0;
    while (start < buffer.size() &&
           (buffer[start] == ' ' || buffer[start] == '\t' || buffer[start] == '\r' || buffer[start] == '\f')) {
        ++start;
    }
    if (start < buffer.size() && buffer[start] == '{') return json_object_end(buffer, start);
    return std::nullopt;
}

namespace {

// Connections one accept loop takes before it lets the worker run other
// tasks: a flood of connections must not hold a worker.
constexpr std::size_t ACCEPT_BATCH = 16;

// What the accept loops and every connection they take share.
struct Listener {
    tcp::acceptor* acceptor;
    std::shared_ptr<AppState> state;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    brovand_common::sync::Semaphore permits;
    http::PeerSlots per_peer;
    brovand_common::runtime::TaskScope* connections;
    // The loops call on the one acceptor from their own strands: its waits
    // and their cancellation go through this lock.
    std::mutex mutex;
    bool stopping = false;
    // The accept error that stopped the loops, the first if several did.
    std::optional<boost::system::error_code> failure;
    // One line per cap and minute for refused connections: a client can be
    // refused tens of thousands of times a second, and a line for each would
    // overwrite the whole log ring within seconds.
    brovand_common::log::LineBudget refused_per_peer{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    brovand_common::log::LineBudget refused_in_all{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    // Shared with the connections, which may end after the listener.
    std::shared_ptr<ConnectionFaultLog> connection_faults = std::make_shared<ConnectionFaultLog>();

    // Registers the wait for the next connection; false once the loops stop.
    [[nodiscard]] bool arm(brovand_common::sync::oneshot::Sender<boost::system::error_code> ready) {
        const std::lock_guard lock(mutex);
        if (stopping) return false;
        // Not on the acceptor's strand: a loop's wake-up must not wait for
        // another loop busy on it.
        auto wake = [tx = std::move(ready)](const boost::system::error_code& ec) mutable { (void)tx.send(ec); };
        acceptor->async_wait(tcp::acceptor::wait_read, asio::bind_executor(connections->executor(), std::move(wake)));
        return true;
    }

    // Ends every loop: the waits registered end now, and none is again.
    void stop(std::optional<boost::system::error_code> error) {
        const std::lock_guard lock(mutex);
        if (error && !failure) failure = error;
        stopping = true;
        boost::system::error_code ignored;
        (void)acceptor->cancel(ignored);
    }
};

// Under the limits: answered at once, or handed to a task of its own.
void accept_connection(brovand_common::fs::Fd& connection, const tcp::endpoint& remote, Listener& listener) {
    Peer peer = peer_of(remote);
    std::optional<http::PeerSlots::Slot> peer_slot = listener.per_peer.try_acquire(peer.address);
    if (!peer_slot) {
        if (const std::optional<std::uint64_t> unlogged = listener.refused_per_peer.admit(listener.clock->now())) {
            BROVAND_WARN(TARGET, "CGMiner API connection refused: per-address connection cap reached",
                         blog::text("addr", peer_text(peer)), blog::field("limit", MAX_CONNECTIONS_PER_PEER),
                         blog::field("refused_unlogged", *unlogged));
        }
        return;
    }
    auto permit = listener.permits.try_acquire();
    if (!permit) {
        if (const std::optional<std::uint64_t> unlogged = listener.refused_in_all.admit(listener.clock->now())) {
            BROVAND_WARN(TARGET, "CGMiner API connection refused: concurrent connection cap reached",
                         blog::text("addr", peer_text(peer)), blog::field("limit", MAX_CONCURRENT_CONNECTIONS),
                         blog::field("refused_unlogged", *unlogged));
        }
        return;
    }
    std::string read;
    std::string unsent;
    const OnAccept outcome = answer_on_accept(connection, peer, *listener.state, read, unsent);
    if (outcome == OnAccept::Answered) return;
    std::optional<tcp::socket> socket = to_socket(connection, listener.connections->executor(), remote);
    if (!socket) return;
    if (outcome == OnAccept::ReplyPending) {
        listener.connections->spawn(
            finish_reply(std::move(*socket), std::move(unsent), std::move(*permit), std::move(*peer_slot)));
        return;
    }
    listener.connections->spawn(handle_connection(std::move(*socket), std::move(read), std::move(peer), listener.state,
                                                  listener.clock, listener.connection_faults, std::move(*permit),
                                                  std::move(*peer_slot)));
}

// How many loops accept on the listener: one per lane the HTTP listener
// would use (a lane per core, none under a test's virtual clock, which must
// see the connections in the order they came), up to two, so that answering
// connections uses both cores of a small board.
std::size_t accept_loops_for(const brovand_common::clock::Clock& clock) {
    return std::clamp<std::size_t>(http::Lanes::count_for(clock), 1, 2);
}

// Takes connections until the server is cancelled or accepting fails. The
// reactor reports a new connection once, so the wait for the next is
// registered before the backlog is drained: one that comes after the drain's
// last try completes it, where a wait started after the drain would miss one
// that came in between.
Task<void> accept_loop(Listener* listener) {
    // The peer's address as accept gave it, without asking the socket again.
    tcp::endpoint remote;
    for (;;) {
        auto [ready_tx, ready_rx] = brovand_common::sync::oneshot::channel<boost::system::error_code>();
        if (!listener->arm(std::move(ready_tx))) co_return;
        for (std::size_t taken = 0;; ++taken) {
            if (taken == ACCEPT_BATCH) {
                taken = 0;
                co_await asio::post(asio::use_awaitable_t<Executor>{});
                const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
                if (cancel.cancelled() != asio::cancellation_type::none) co_return;
            }
            auto next = accept_next(listener->acceptor->native_handle(), remote);
            if (!next && brovand_common::runtime::detail::transient_accept_error(next.error())) {
                // The process or the system is out of descriptors for now:
                // the listener waits and tries again rather than ending for
                // good. The pending connection stays in the backlog.
                BROVAND_WARN(TARGET, "CGMiner API accept failed: out of file descriptors — retrying in 1 s",
                             blog::display("error", next.error().message()));
                co_await listener->clock->sleep(ACCEPT_RETRY_PAUSE);
                const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
                if (cancel.cancelled() != asio::cancellation_type::none) co_return;
                continue;
            }
            if (!next) {
                listener->stop(next.error());
                co_return;
            }
            if (!*next) break;
            accept_connection(**next, remote, *listener);
        }
        auto ready = co_await ready_rx.recv();
        if (!ready) co_return;  // the server was cancelled
        if (*ready) {
            if (*ready != asio::error::operation_aborted) listener->stop(*ready);
            co_return;
        }
    }
}

}  // namespace

Task<std::expected<void, ApiError>> run_server(std::shared_ptr<AppState> state, std::uint16_t port) {
    const std::string host = state->settings.cgminer_bind_lan ? "0.0.0.0" : "127.0.0.1";
    const Executor executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    if (acceptor.open(endpoint.protocol(), ec); !ec) {
        if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); !ec) {
            if (acceptor.bind(endpoint, ec); !ec) (void)acceptor.listen(asio::socket_base::max_listen_connections, ec);
            // The accept loops take connections until none is left waiting.
            if (!ec) (void)acceptor.non_blocking(true, ec);
        }
    }
    if (ec) {
        co_return std::unexpected(
            ApiError::cgminer("Failed to bind " + host + ":" + std::to_string(port) + ": " + os_text(ec)));
    }
    BROVAND_INFO(TARGET, "CGMiner API server listening", blog::field("port", port), blog::text("bind_addr", host));

    brovand_common::runtime::TaskScope connections(executor);
    Listener listener{.acceptor = &acceptor,
                      .state = state,
                      .clock = state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>(),
                      .permits = brovand_common::sync::Semaphore(MAX_CONCURRENT_CONNECTIONS),
                      .per_peer = http::PeerSlots(MAX_CONNECTIONS_PER_PEER),
                      .connections = &connections,
                      .mutex = {},
                      .stopping = false,
                      .failure = {}};
    // One loop runs in this task, the others beside it, each on a strand of
    // its own. The first to end (the server cancelled, or accepting failed)
    // ends the others.
    brovand_common::runtime::TaskScope loops(executor);
    std::vector<brovand_common::runtime::JoinHandle<void>> others;
    for (std::size_t i = 1; i < accept_loops_for(*listener.clock); ++i) {
        others.push_back(loops.spawn(accept_loop(&listener)));
    }
    co_await accept_loop(&listener);
    listener.stop(std::nullopt);
    loops.cancel();
    // The server's task ends only after its loops and connections: whoever
    // joins it then knows no request of it still runs. A cancellation of the
    // server ended the wait; it must not also cut the wait for them short.
    co_await asio::this_coro::reset_cancellation_state();
    for (const auto& other : others) (void)co_await other.join();
    (void)co_await brovand_common::clock::stop_scope(&connections);
    if (listener.failure) co_return std::unexpected(ApiError::cgminer("Accept error: " + os_text(*listener.failure)));
    co_return std::expected<void, ApiError>{};
}

Task<void> serve(std::shared_ptr<AppState> state, std::uint16_t port) {
    auto running = run_server(std::move(state), port);
    std::expected<void, ApiError> ended = co_await std::move(running);
    if (!ended) {
        BROVAND_ERROR("brovand_api", "CGMiner API server exited with error",
                      blog::text("error", ended.error().display()));
    }
}

}  // namespace brovand_api::cgminer

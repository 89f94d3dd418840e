#pragma once
// One HTTP/1.1 connection of the API server and the accept loop that starts
// them. Every request meets, in this order: the header limits, the body
// limit announced by Content-Length, the Host rule, CORS (which answers any
// OPTIONS), the request guard and the route; the body is read only once all of them let
// the request through.
//
// A small board has to survive hostile clients, so everything a client can
// make the server hold is bounded: the header block, the body, the time to
// send a header and to move each piece of data, and the number of open
// connections, in all and from one peer address.

#include <brovand_api/http/stream.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brovand_api::http {

struct Limits {
    // Request line and header fields together; over it: 431.
    std::size_t header_bytes = 8 * 1024;
    // Body of a buffered binding, announced or counted; over it: 413.
    std::uint64_t body_bytes = 2 * 1024 * 1024;
    // From the first byte of a request (or the end of the previous answer on
    // a kept-alive connection) to its complete header.
    std::chrono::nanoseconds header_timeout = std::chrono::seconds(15);
    // The longest a single read or write may wait for progress.
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(60);
    // From the complete header to the complete body of a buffered binding,
    // so a client trickling bytes cannot hold its place for hours.
    std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
    // Open connections, upgraded ones included; the next is closed at once.
    std::size_t max_connections = 100;
    // Open connections from one peer address, so one client cannot take
    // every slot; the next from that address is closed at once.
    std::size_t max_connections_per_peer = 16;
    // The dashboard proxy's own pool: connections from 127.0.0.1 or ::1
    // count here instead of against the two limits above.
    std::size_t max_proxy_connections = 32;
};

// 127.0.0.1 or ::1, where the unit's dashboard proxy connects from.
[[nodiscard]] bool is_proxy_address(std::string_view ip);

// What the connection asks of the application, on the request head first.
class Service {
public:
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    virtual ~Service() = default;

    // Pure lookup: which binding (and so which body mode) the head reaches.
    [[nodiscard]] virtual rest::Router::Match match(Method method, std::string_view path) const = 0;
    // Nothing when the request may go on; else the refusal to send. The head
    // and the state outlive the awaited task.
    [[nodiscard]] virtual brovand_common::runtime::Task<std::optional<Response>> guard(
        const Request& head, const std::shared_ptr<AppState>& state) const = 0;
    // Answers the request (404 and 405 included).
    [[nodiscard]] virtual brovand_common::runtime::Task<Response> dispatch(rest::Router::Match match,
                                                                          Request request,
                                                                          std::shared_ptr<AppState> state) const = 0;
};

// Counts open connections against the limit; shared by the accept loop and
// every connection it started.
class ConnectionSlots {
public:
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> open) : m_open(std::move(open)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            release();
            m_open = std::move(other.m_open);
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

    private:
        void release() {
            if (m_open) m_open->fetch_sub(1);
            m_open.reset();
        }
        std::shared_ptr<std::atomic<std::size_t>> m_open;
    };

    explicit ConnectionSlots(std::size_t limit) : m_limit(limit) {}

    // None when `limit` connections are open.
    [[nodiscard]] std::optional<Slot> try_acquire();
    // A place beyond the limit, for a connection taking the place of one that
    // has been chosen to close and gives its own back as it does.
    [[nodiscard]] Slot acquire_in_place_of_closing();
    [[nodiscard]] std::size_t open() const { return m_open->load(); }

private:
    std::size_t m_limit;
    std::shared_ptr<std::atomic<std::size_t>> m_open = std::make_shared<std::atomic<std::size_t>>(0);
};

// Counts open connections per peer address against one limit.
class PeerSlots {
    struct Shared {
        std::mutex mutex;
        std::map<std::string, std::size_t, std::less<>> open;
    };

public:
    class Slot {
    public:
        Slot() = default;
        Slot(std::shared_ptr<Shared> shared, std::string ip) : m_shared(std::move(shared)), m_ip(std::move(ip)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            release();
            m_shared = std::move(other.m_shared);
            m_ip = std::move(other.m_ip);
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

    private:
        void release();
        std::shared_ptr<Shared> m_shared;
        std::string m_ip;
    };

    explicit PeerSlots(std::size_t limit) : m_limit(limit) {}

    // None when `limit` connections from `ip` are open.
    [[nodiscard]] std::optional<Slot> try_acquire(const std::string& ip);
    [[nodiscard]] std::size_t open(std::string_view ip) const;

private:
    std::size_t m_limit;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// Connections waiting for a request: its head (a new connection, or a
// kept-alive one between requests) and, once the head is in, its guard and
// a buffered body, up to the handler. When every place is taken, a new
// connection takes the place of one of them: the one waiting longest among
// those of the address that has the most waiting. A client that opens
// connections and never finishes a request thus loses its own before anyone
// else's, and cannot keep every other client out for as long as it goes on.
// A connection running a handler or an upgraded session is never chosen.
class HeadWaiters {
public:
    HeadWaiters() = default;
    HeadWaiters(const HeadWaiters&) = delete;
    HeadWaiters& operator=(const HeadWaiters&) = delete;

    // The close of one connection, made once and entered with each of its
    // requests.
    using Close = std::shared_ptr<const std::function<void()>>;

    // Until `leave`, the connection (from address `peer`) may be chosen:
    // `close` is then called (outside the registry's lock, on the chooser's
    // thread) and must only hand the close over to the connection's executor.
    [[nodiscard]] std::uint64_t enter(std::string peer, Close close);
    // False when the connection was chosen meanwhile: it must end.
    bool leave(std::uint64_t ticket);
    // Chooses a waiting connection as above and closes it; gives its peer's
    // address, none when no connection waits.
    std::optional<std::string> make_room();

private:
    struct Waiting {
        std::string peer;
        Close close;
    };
    std::mutex m_mutex;
    std::uint64_t m_next = 0;
    // Tickets grow with each entry, so a lower one has waited longer.
    std::map<std::uint64_t, Waiting> m_waiting;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> m_by_peer;
};

struct ConnectionContext {
    std::shared_ptr<const Service> service;
    std::shared_ptr<AppState> state;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    Limits limits{};
    // Whether a Host header value names this server; a request whose Host
    // it refuses (or that has none) is answered 421 before CORS and the
    // guard. Unset: every Host is served.
    std::function<bool(std::string_view)> host_allowed{};
    // Single-worker runtimes of its own the accept loop spreads connections
    // over, when the acceptor can place them (at least 2 to be used): each
    // connection then runs on one thread from its first read to its close.
    // 0: connections run on the accept loop's runtime.
    std::size_t lanes = 0;
    // Where a connection of a full pool waits for its head; set by the accept
    // loop for each pool. None: no connection can be chosen to make room.
    std::shared_ptr<HeadWaiters> head_waiters{};
};

// Serves requests on `stream` until the client leaves, a limit or timeout
// ends the connection, or an upgraded session ends.
[[nodiscard]] brovand_common::runtime::Task<void> serve_connection(std::unique_ptr<ByteStream> stream,
                                                                   ConnectionContext context);
// The same, holding the connection's places until the server closes its
// side: a client that has seen the close finds its place free again.
[[nodiscard]] brovand_common::runtime::Task<void> serve_connection(std::unique_ptr<ByteStream> stream,
                                                                   ConnectionContext context,
                                                                   std::optional<ConnectionSlots::Slot> slot,
                                                                   std::optional<PeerSlots::Slot> peer_slot);

// Accepts connections and serves each on a task of its own until accepting
// fails for good; gives that error (none when the loop was cancelled).
// Shortages the system recovers from
// (ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM) are logged and retried
// after 100 ms.
[[nodiscard]] brovand_common::runtime::Task<std::optional<brovand_common::Error>> accept_loop(
    std::shared_ptr<Acceptor> acceptor, ConnectionContext context);

}  // namespace brovand_api::http

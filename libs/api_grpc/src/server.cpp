/*
 * Runs the gRPC server: accepts TCP connections, caps them and relays each one to grpc through a
 * socket pair. The relay's two directions let the server count a client's stream resets before
 * grpc sees them, and add a GOAWAY after grpc's last bytes. serve builds the reflection index, the
 * router and the transport, then stays in the accept loop. Write bodies and relays run in two task
 * scopes on the daemon's executor. These are created before the transport and so are destroyed
 * after it.
 */
#include <brovand_api_grpc/connections.hpp>
#include <brovand_api_grpc/descriptors.hpp>
#include <brovand_api_grpc/dispatcher.hpp>
#include <brovand_api_grpc/gate.hpp>
#include <brovand_api_grpc/reflection.hpp>
#include <brovand_api_grpc/resets.hpp>
#include <brovand_api_grpc/server.hpp>
#include <brovand_api_grpc/transport.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace brovand_api_grpc {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;

constexpr std::string_view TARGET = "brovand_api_grpc";

// done is called only if the body returns a result. A body that is aborted or throws does not
// reach it.
Task<void> run_body(Task<CallResult> body, std::function<void(CallResult)> done) {
    CallResult result = co_await std::move(body);
    done(std::move(result));
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
// Makes each asio operation return its error code in a tuple instead of throwing, so every await
// below has to look at the code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<brovand_common::runtime::Executor>{});
constexpr int LISTEN_BACKLOG = 128;
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};
// Used by each direction, so an open connection holds two of these, 32 KiB together.
constexpr std::size_t RELAY_BUFFER = 16 * 1024;
// Length of the fixed text that opens every HTTP/2 client connection.
constexpr std::size_t PREFACE_BYTES = 24;

// The listener on exactly `addr`: an IPv4 address never takes IPv6 peers too.
std::optional<tcp::acceptor> bind_listener(const brovand_common::runtime::Executor& executor,
                                           const brovand_common::net::SocketAddr& addr) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(addr.ip.to_string(), ec);
    if (ec) return std::nullopt;
    const tcp::endpoint endpoint(address, addr.port);
    tcp::acceptor acceptor(executor);
    (void)acceptor.open(endpoint.protocol(), ec);
    // Cleared explicitly, whatever the system default is, so a listener on the IPv6 wildcard
    // address also takes IPv4 peers.
    if (!ec && endpoint.protocol() == tcp::v6()) (void)acceptor.set_option(asio::ip::v6_only(false), ec);
    // Has to come before bind. It lets a restarted daemon take the port while old connections
    // still linger in TIME_WAIT.
    if (!ec) (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) (void)acceptor.bind(endpoint, ec);
    if (!ec) (void)acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

// The port is left out, so connections from ports 50001 and 50002 of one host count against the
// same cap. Peers whose address cannot be read share the entry "unknown".
std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : remote.address().to_string();
}

// One connection: its client's socket, and the other end of the socket pair
// grpc serves it on (see resets.hpp). Its two directions run on the one
// strand of its task.
struct Relay {
    Relay(tcp::socket client_socket, local::socket grpc_socket, std::string client_peer,
          std::shared_ptr<blog::LineBudget> lines, std::chrono::milliseconds preface_within)
        : client(std::move(client_socket)),
          grpc(std::move(grpc_socket)),
          peer(std::move(client_peer)),
          calm_lines(std::move(lines)),
          preface_limit(preface_within) {}

    tcp::socket client;
    local::socket grpc;
    std::string peer;
    std::shared_ptr<blog::LineBudget> calm_lines;
    // Once the client has spent its reset budget: the last stream grpc got.
    std::optional<std::uint32_t> calm;
    // A client that has not sent the HTTP/2 preface by then is closed.
    std::chrono::milliseconds preface_limit;
};

// The client's bytes to grpc while its resets stay within the budget. At
// the client's end of stream, an error, the budget's end, or a preface that
// has not come within its limit, grpc sees the end of its stream and closes
// the connection; what the client sends past the budget is not read.
Task<void> client_to_grpc(std::shared_ptr<Relay> relay) {
    std::vector<char> buffer(RELAY_BUFFER);
    brovand_common::clock::RealClock clock;
    resets::ResetBudget budget(clock.now());
    // A fixed point in time and not a limit per read: a client that sends its preface byte by byte
    // gains no extra time. From the 24th byte on, reads wait without a limit.
    const brovand_common::clock::Instant preface_deadline = clock.now() + relay->preface_limit;
    std::size_t received = 0;
    for (;;) {
        boost::system::error_code read_ec;
        std::size_t n = 0;
        if (received < PREFACE_BYTES) {
            auto read = relay->client.async_read_some(asio::buffer(buffer), use_tuple);
            auto outcome = co_await brovand_common::clock::timeout_at(clock, preface_deadline, std::move(read));
            if (!outcome) break;
            std::tie(read_ec, n) = *outcome;
        } else {
            std::tie(read_ec, n) = co_await relay->client.async_read_some(asio::buffer(buffer), use_tuple);
        }
        if (read_ec) break;
        received += n;
        // Taken before the new chunk is judged, so it names the last stream in bytes that were
        // already passed on.
        const std::uint32_t forwarded = budget.last_stream();
        if (!budget.admit(std::span<const char>(buffer.data(), n), clock.now())) {
            // Has to be set before the shutdown below: grpc closes its end in response, and
            // grpc_to_client then looks at this field.
            relay->calm = forwarded;
            if (const std::optional<std::uint64_t> unlogged = relay->calm_lines->admit(clock.now())) {
                BROVAND_WARN(TARGET, "gRPC connection closed: too many reset streams", blog::text("addr", relay->peer),
                             blog::field("limit", static_cast<int>(resets::BURST)),
                             blog::field("closed_unlogged", *unlogged));
            }
            break;
        }
        // The next read waits for this write, so a slow grpc slows the client down and no more
        // than one buffer is held.
        auto [write_ec, written] = co_await asio::async_write(relay->grpc, asio::buffer(buffer.data(), n), use_tuple);
        (void)written;
        if (write_ec) break;
    }
    // Closes the sending half only. grpc can still send what it has left, and grpc_to_client
    // passes that on.
    boost::system::error_code ignored;
    (void)relay->grpc.shutdown(local::socket::shutdown_send, ignored);
}

// grpc's bytes to the client until grpc closes its end, then the GOAWAY
// when the client was told to calm down; then the client's socket closes.
Task<void> grpc_to_client(std::shared_ptr<Relay> relay) {
    std::vector<char> buffer(RELAY_BUFFER);
    // Follows the frame borders in what grpc sends, only to know at the end whether the last frame
    // was complete.
    resets::Frames frames;
    bool delivered = true;
    for (;;) {
        auto [read_ec, n] = co_await relay->grpc.async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec) break;
        frames.feed(std::span<const char>(buffer.data(), n), [](const resets::Frames::Header&) { return true; });
        auto [write_ec, written] = co_await asio::async_write(relay->client, asio::buffer(buffer.data(), n), use_tuple);
        (void)written;
        if (write_ec) {
            delivered = false;
            break;
        }
    }
    // A GOAWAY written after half a frame would be read as the rest of that frame's payload, so it
    // is sent only on a frame border and only if all earlier bytes went out.
    if (relay->calm && delivered && frames.at_boundary()) {
        const std::string goaway = resets::calm_goaway(*relay->calm);
        auto [write_ec, written] = co_await asio::async_write(relay->client, asio::buffer(goaway), use_tuple);
        (void)write_ec;
        (void)written;
    }
    // Closing the client's socket also ends a read still pending in client_to_grpc, so that both
    // directions finish.
    boost::system::error_code ignored;
    (void)relay->client.shutdown(tcp::socket::shutdown_both, ignored);
    (void)relay->client.close(ignored);
}

// Waits for both directions. Each holds a share of the Relay, so neither socket goes away while
// the other direction still uses it.
Task<void> relay_connection(std::shared_ptr<Relay> relay) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (client_to_grpc(relay) && grpc_to_client(relay));
}

// Hands every connection under the caps to grpc, through its relay. Ends
// when accepting fails for good, or with the task.
Task<void> accept_connections(tcp::acceptor& acceptor, transport::Server& server, std::shared_ptr<TaskScope> relays,
                              std::chrono::milliseconds preface_limit) {
    // Counts connections by socket inode and peer text. Nothing in this loop reports a closed
    // connection to it.
    connections::Ledger ledger(connections::MAX_CONNECTIONS, connections::MAX_CONNECTIONS_PER_PEER,
                               connections::process_sockets);
    brovand_common::clock::RealClock clock;
    // At most one line per cap and minute for refused connections: a client
    // can be refused thousands of times a second, and a line for each would
    // overwrite the whole log ring.
    brovand_common::log::LineBudget refused_per_peer{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    // Kept apart from the budget above, so that refusals under one cap do not silence the line for
    // the other.
    brovand_common::log::LineBudget refused_in_all{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    // Shared by all relays, which makes the limit on these lines one for the whole listener and
    // not one per connection.
    auto calm_lines = std::make_shared<blog::LineBudget>(blog::REFUSED_CONNECTION_LOG_PERIOD);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // The acceptor was closed or the task cancelled: an ordinary end, so nothing is logged.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (!brovand_common::runtime::detail::transient_accept_error(ec)) {
                BROVAND_ERROR(TARGET, "gRPC listener stopped accepting",
                              blog::display("error", brovand_common::runtime::detail::error_from(ec).display_chain()));
                co_return;
            }
            BROVAND_WARN(TARGET, "gRPC accept failed — retrying in 1 s",
                         blog::display("error", brovand_common::runtime::detail::error_from(ec).display_chain()));
            // The cause may last, such as a lack of descriptors. Without the pause the loop would
            // spin and log on every turn.
            co_await clock.sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        boost::system::error_code ignored;
        (void)socket.set_option(tcp::no_delay(true), ignored);
        const std::string peer = peer_of(socket);
        struct stat st {};
        if (::fstat(socket.native_handle(), &st) != 0) continue;
        const connections::Admission admission = ledger.admit(st.st_ino, peer);
        if (admission == connections::Admission::PeerFull) {
            if (const std::optional<std::uint64_t> unlogged = refused_per_peer.admit(clock.now())) {
                BROVAND_WARN(TARGET, "gRPC connection refused: per-address connection cap reached",
                             blog::text("addr", peer), blog::field("limit", connections::MAX_CONNECTIONS_PER_PEER),
                             blog::field("refused_unlogged", *unlogged));
            }
        } else if (admission == connections::Admission::Full) {
            if (const std::optional<std::uint64_t> unlogged = refused_in_all.admit(clock.now())) {
                BROVAND_WARN(TARGET, "gRPC connection refused: concurrent connection cap reached",
                             blog::text("addr", peer), blog::field("limit", connections::MAX_CONNECTIONS),
                             blog::field("refused_unlogged", *unlogged));
            }
        }
        if (admission != connections::Admission::Admitted) {
            (void)socket.close(ignored);
            continue;
        }
        // pair[0] goes to grpc and pair[1] to the relay. SOCK_CLOEXEC keeps both out of programs
        // the daemon executes.
        std::array<int, 2> pair{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
            (void)socket.close(ignored);
            continue;
        }
        local::socket grpc_end(acceptor.get_executor());
        boost::system::error_code assign_ec;
        (void)grpc_end.assign(local(), pair[1], assign_ec);
        // grpc_end has not taken over pair[1] in this case, so both descriptors must be closed by
        // hand. After a successful assign, grpc_end closes its own.
        if (assign_ec) {
            ::close(pair[0]);
            ::close(pair[1]);
            (void)socket.close(ignored);
            continue;
        }
        (void)::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        // The descriptor is non-blocking by now. Bytes exchanged before the relay starts wait in
        // the socket pair's buffers, so handing it over first loses nothing.
        server.adopt(pair[0]);
        (void)relays->spawn(relay_connection(
            std::make_shared<Relay>(std::move(socket), std::move(grpc_end), peer, calm_lines, preface_limit)));
    }
}

}  // namespace

Task<brovand_common::Status> serve(ServeArgs args) {
    const std::string chip_family = args.chip_label.value_or(std::string());
    const bool home_mode = args.mode == brovand_api_types::OperatingMode::Home;
    BROVAND_INFO(TARGET, "starting brovand-api-grpc server (S5.1 scaffold)", blog::text("addr", args.addr.to_string()),
                 blog::field("home_mode", home_mode), blog::text("chip_family", chip_family));

    auto reflection =
        reflection::ReflectionService::build({descriptors::brova_v1_set(), descriptors::reflection_v1_set()});
    BROVAND_ASSERT(reflection.has_value() && "reflection service builder cannot fail with a valid descriptor set");

    BROVAND_INFO(TARGET, "gRPC Bearer auth interceptor installed (enforced on release images only)",
                 blog::field("release_image", is_release_image(args.root)));

    // The handlers dereference the slots, so there must be an object even when the caller gave
    // none.
    if (!args.slots) args.slots = std::make_shared<InstallSlots>();
    ServiceObjects objects{args.slots, chip_family, home_mode};
    // The root is copied into the gate, which lives on in the router's dispatchers, while the
    // marker and token are looked up at each call.
    Interceptor gate = [root = args.root](const Metadata& metadata) { return bearer_auth_interceptor(root, metadata); };
    auto router = std::make_shared<const Router>(brova_dispatchers(objects, std::move(gate)), std::move(*reflection));

    // Write bodies run here, on the daemon runtime; the scope outlives the
    // transport, which is shut down first.
    auto bodies = std::make_shared<TaskScope>(co_await boost::asio::this_coro::executor);
    // Weak, so that the spawner kept by the transport does not prolong the life of the scope and
    // its tasks.
    std::weak_ptr<TaskScope> weak = bodies;
    transport::Spawner spawner = [weak](Task<CallResult> body,
                                        std::function<void(CallResult)> done) -> std::function<void()> {
        std::shared_ptr<TaskScope> scope = weak.lock();
        // The scope is gone: the body is not started and done is not called. The empty function
        // returned tells the caller so.
        if (!scope) return {};
        auto handle = scope->spawn(run_body(std::move(body), std::move(done)));
        // Calling the returned function aborts the body. Dropping it without a call requests no
        // abort here.
        return [handle]() mutable { handle.abort(); };
    };
    // The connections' relays; dropped after the transport.
    auto relays = std::make_shared<TaskScope>(co_await asio::this_coro::executor);
    // Bound before the transport starts, so an address that cannot be used ends serve with nothing
    // to shut down but the empty scopes.
    std::optional<tcp::acceptor> listener = bind_listener(co_await asio::this_coro::executor, args.addr);
    if (!listener) co_return brovand_common::fail("transport error");
    auto server = transport::Server::start(std::move(router), std::move(spawner), args.request_limit);
    if (!server) co_return brovand_common::fail(server.error());

    // No stop: the server lives as long as the process, or until this task
    // is cancelled.
    Task<void> accepting = accept_connections(*listener, **server, relays, args.preface_limit);
    // The accept loop holds references to the listener and the server, both locals of this
    // coroutine. Awaiting it here keeps them alive for as long as it runs.
    co_await std::move(accepting);
    co_return brovand_common::Status{};
}

}  // namespace brovand_api_grpc

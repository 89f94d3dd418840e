#include <brovand_api_grpc/connections.hpp>
#include <brovand_api_grpc/descriptors.hpp>
#include <brovand_api_grpc/dispatcher.hpp>
#include <brovand_api_grpc/gate.hpp>
#include <brovand_api_grpc/reflection.hpp>
#include <brovand_api_grpc/server.hpp>
#include <brovand_api_grpc/transport.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace brovand_api_grpc {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;

constexpr std::string_view TARGET = "brovand_api_grpc";

Task<void> run_body(Task<CallResult> body, std::function<void(CallResult)> done) {
    CallResult result = co_await std::move(body);
    done(std::move(result));
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<brovand_common::runtime::Executor>{});
constexpr int LISTEN_BACKLOG = 128;
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

// The listener on exactly `addr`: an IPv4 address never takes IPv6 peers too.
std::optional<tcp::acceptor> bind_listener(const brovand_common::runtime::Executor& executor,
                                           const brovand_common::net::SocketAddr& addr) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(addr.ip.to_string(), ec);
    if (ec) return std::nullopt;
    const tcp::endpoint endpoint(address, addr.port);
    tcp::acceptor acceptor(executor);
    (void)acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) (void)acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) (void)acceptor.bind(endpoint, ec);
    if (!ec) (void)acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : remote.address().to_string();
}

// Hands every connection under the caps to grpc. Ends when accepting fails
// for good, or with the task.
Task<void> accept_connections(tcp::acceptor& acceptor, transport::Server& server) {
    connections::Ledger ledger(connections::MAX_CONNECTIONS, connections::MAX_CONNECTIONS_PER_PEER,
                               connections::process_sockets);
    brovand_common::clock::RealClock clock;
    // At most one line per cap and minute for refused connections: a client
    // can be refused thousands of times a second, and a line for each would
    // overwrite the whole log ring.
    brovand_common::log::LineBudget refused_per_peer{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    brovand_common::log::LineBudget refused_in_all{brovand_common::log::REFUSED_CONNECTION_LOG_PERIOD};
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (!brovand_common::runtime::detail::transient_accept_error(ec)) {
                BROVAND_ERROR(TARGET, "gRPC listener stopped accepting",
                              blog::display("error", brovand_common::runtime::detail::error_from(ec).display_chain()));
                co_return;
            }
            BROVAND_WARN(TARGET, "gRPC accept failed — retrying in 1 s",
                         blog::display("error", brovand_common::runtime::detail::error_from(ec).display_chain()));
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
        const int fd = socket.release(ignored);
        if (fd < 0) continue;
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        server.adopt(fd);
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

    if (!args.slots) args.slots = std::make_shared<InstallSlots>();
    ServiceObjects objects{args.slots, chip_family, home_mode};
    Interceptor gate = [root = args.root](const Metadata& metadata) { return bearer_auth_interceptor(root, metadata); };
    auto router = std::make_shared<const Router>(brova_dispatchers(objects, std::move(gate)), std::move(*reflection));

    // Write bodies run here, on the daemon runtime; the scope outlives the
    // transport, which is shut down first.
    auto bodies = std::make_shared<TaskScope>(co_await boost::asio::this_coro::executor);
    std::weak_ptr<TaskScope> weak = bodies;
    transport::Spawner spawner = [weak](Task<CallResult> body,
                                        std::function<void(CallResult)> done) -> std::function<void()> {
        std::shared_ptr<TaskScope> scope = weak.lock();
        if (!scope) return {};
        auto handle = scope->spawn(run_body(std::move(body), std::move(done)));
        return [handle]() mutable { handle.abort(); };
    };
    std::optional<tcp::acceptor> listener = bind_listener(co_await asio::this_coro::executor, args.addr);
    if (!listener) co_return brovand_common::fail("transport error");
    auto server = transport::Server::start(std::move(router), std::move(spawner), args.request_limit);
    if (!server) co_return brovand_common::fail(server.error());

    // No stop: the server lives as long as the process, or until this task
    // is cancelled.
    Task<void> accepting = accept_connections(*listener, **server);
    co_await std::move(accepting);
    co_return brovand_common::Status{};
}

}  // namespace brovand_api_grpc

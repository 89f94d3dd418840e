#include <brovand_api/server.hpp>
#include <brovand_api/cgminer/server.hpp>
#include <brovand_api/http/host_check.hpp>
#include <brovand_api/router/host_utils.hpp>
#include "http/lanes.hpp"
#include <brovand_common/unix_time.hpp>

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/setup_sequence.hpp>
#include <brovand_api/http/asio_stream.hpp>
#include <brovand_api/websocket/upgrade.hpp>
#include <brovand_common/log.hpp>

#include <brovand_api/auth/file_permissions.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace brovand_api {

std::atomic<std::uint64_t> API_STARTED_MONOTONIC_MS{0};

std::uint64_t monotonic_ms(const brovand_common::clock::Clock* clock) {
    return brovand_common::clock::monotonic_ms(clock != nullptr ? clock->now() : std::chrono::steady_clock::now());
}

namespace {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "brovand_api";

Error os_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

Result<tcp::acceptor> bind_endpoint(const Executor& executor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(os_error(ec));
    return acceptor;
}

// Numeric addresses bind as written; names are resolved and each address is
// tried in turn, the first that binds being used.
Task<Result<tcp::acceptor>> bind_listener(std::string bind, std::uint16_t port) {
    const Executor executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const asio::ip::address numeric = asio::ip::make_address(bind, ec);
    if (!ec) co_return bind_endpoint(executor, tcp::endpoint(numeric, port));
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(
        bind, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable_t<Executor>{}));
    if (resolve_ec || results.empty()) co_return brovand_common::fail("could not resolve to any address");
    std::optional<Error> last;
    for (const auto& entry : results) {
        Result<tcp::acceptor> acceptor = bind_endpoint(executor, entry.endpoint());
        if (acceptor) co_return acceptor;
        last = std::move(acceptor.error());
    }
    co_return std::unexpected(std::move(*last));
}

http::PeerAddress peer_of(const tcp::endpoint& endpoint) {
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses; they
    // keep that form (a key of their own in the attempt limiters) and a
    // mapped 127.0.0.1 is not the loopback the dashboard proxy is trusted on.
    const asio::ip::address address = endpoint.address();
    return http::PeerAddress{address.to_string(), endpoint.port(), address.is_loopback()};
}

class TcpAcceptor final : public http::Acceptor {
public:
    explicit TcpAcceptor(tcp::acceptor acceptor) : m_acceptor(std::move(acceptor)) {}

    Task<std::pair<boost::system::error_code, std::unique_ptr<http::ByteStream>>> accept() override {
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        co_return stream_of(ec, std::move(socket));
    }

    [[nodiscard]] bool places_connections() const override { return true; }

    Task<std::pair<boost::system::error_code, std::unique_ptr<http::ByteStream>>> accept_onto(
        const Executor& executor) override {
        auto [ec, socket] =
            co_await m_acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        co_return stream_of(ec, std::move(socket));
    }

private:
    static std::pair<boost::system::error_code, std::unique_ptr<http::ByteStream>> stream_of(
        const boost::system::error_code& ec, tcp::socket socket) {
        if (ec) return std::pair{ec, std::unique_ptr<http::ByteStream>()};
        boost::system::error_code ignored;
        (void)socket.set_option(tcp::no_delay(true), ignored);
        std::optional<http::PeerAddress> peer;
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        if (!ignored) peer = peer_of(remote);
        std::unique_ptr<http::ByteStream> stream =
            std::make_unique<http::AsioByteStream<tcp::socket>>(std::move(socket), std::move(peer), true);
        return std::pair{boost::system::error_code(), std::move(stream)};
    }

    tcp::acceptor m_acceptor;
};

// The REST router plus the two routes the server adds itself, outside the
// router's error normaliser; the setup wizard's steps held to their sequence
// while no password exists.
class ApiService final : public http::Service {
public:
    explicit ApiService(rest::Router router) : m_router(std::move(router)) {
        m_root.path = "/";
        m_ws.path = "/ws";
    }

    rest::Router::Match match(http::Method method, std::string_view path) const override {
        const http::Binding* own = path == m_root.path ? &m_root : path == m_ws.path ? &m_ws : nullptr;
        if (own == nullptr) return m_router.match(method, path);
        rest::Router::Match match;
        if (method == http::Method::Get || method == http::Method::Head) {
            match.outcome = rest::Router::Outcome::Matched;
            match.binding = own;
        } else {
            match.outcome = rest::Router::Outcome::MethodNotAllowed;
            match.allow = "GET,HEAD";
        }
        return match;
    }

    // The check itself never suspends: it runs in this frame, on the
    // request as read, with no copy of its head.
    Task<std::optional<http::Response>> guard(const http::Request& head,
                                              const std::shared_ptr<AppState>& state) const override {
        co_return auth::check_request(head, *state);
    }

    Task<http::Response> dispatch(rest::Router::Match match, http::Request request,
                                  std::shared_ptr<AppState> state) const override {
        if (match.binding == &m_root) co_return dashboard::root_notice();
        if (match.binding == &m_ws) co_return co_await websocket::ws_upgrade(std::move(request), std::move(state));
        if (match.outcome == rest::Router::Outcome::MethodNotAllowed &&
            (request.path == m_root.path || request.path == m_ws.path)) {
            http::Response response = http::Response::empty(405);
            response.headers.add("allow", std::move(match.allow));
            co_return response;
        }
        if (match.outcome == rest::Router::Outcome::Matched) {
            if (const std::optional<auth::SetupStep> step = auth::setup_step_of(request.method, request.path)) {
                auth::SetupStepNext next = [this, match](http::Request r, std::shared_ptr<AppState> s) {
                    return m_router.dispatch(match, std::move(r), std::move(s));
                };
                co_return co_await auth::run_setup_step(*step, std::move(request), std::move(state), std::move(next));
            }
        }
        co_return co_await m_router.dispatch(std::move(match), std::move(request), std::move(state));
    }

private:
    rest::Router m_router;
    http::Binding m_root;
    http::Binding m_ws;
};

// Ties the state's background tasks to the servers' scope: when that scope
// is cancelled at shutdown, the tasks still waiting (a scheduled restart)
// are cancelled with it.
Task<void> tie_background_tasks(std::shared_ptr<brovand_common::runtime::TaskScope> tasks) {
    struct CancelOnExit {
        std::shared_ptr<brovand_common::runtime::TaskScope> tasks;
        ~CancelOnExit() { tasks->cancel(); }
    };
    const CancelOnExit guard{std::move(tasks)};
    const brovand_common::sync::CancellationToken never;
    co_await never.cancelled();
}

}  // namespace

std::shared_ptr<const http::Service> make_api_service(rest::Router router) {
    return std::make_shared<ApiService>(std::move(router));
}

namespace dashboard {

http::Response root_notice() {
    return http::Response::text(
        404,
        "brovand no longer serves the dashboard SPA on `/`.\n\n"
        "The dashboard is served by server.py from /usr/share/brovaos-dashboard/index.html on the platform's HTTP "
        "port (:80). brovand hosts `/api/*` only.\n\n"
        "Self-detection: GET /api/dashboard/version returns the on-disk SHA-256 + build timestamp so the React "
        "shell can detect drift.\n\n"
        "See projects/brovaos/brovand/brovand-api/src/dashboard for the W5.1 decoupling rationale.\n");
}

}  // namespace dashboard

Task<void> serve_cgminer(std::uint16_t port, std::shared_ptr<AppState> state) {
    return cgminer::serve(std::move(state), port);
}

Task<void> serve_http(std::string bind, std::uint16_t port, std::shared_ptr<AppState> state) {
    http::ConnectionContext context;
    context.service = make_api_service(rest::build_router());
    context.clock = state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>();
    context.host_allowed = [root = state->root](std::string_view host) {
        return http::host_names_this_unit(host, [&root] { return rest::read_hostname(root); });
    };
    context.state = state;
    context.lanes = http::Lanes::count_for(*context.clock);
    const std::string addr = bind + ":" + std::to_string(port);
    BROVAND_INFO(TARGET, "HTTP API server listening", blog::text("bind", bind), blog::field("port", port));
    Result<tcp::acceptor> acceptor = co_await bind_listener(bind, port);
    if (!acceptor) {
        BROVAND_ERROR(TARGET, "Failed to bind HTTP server", blog::display("error", acceptor.error().display_chain()),
                      blog::text("addr", addr));
        co_return;
    }
    auto listener = std::make_shared<TcpAcceptor>(std::move(*acceptor));
    const std::optional<Error> failure = co_await http::accept_loop(std::move(listener), std::move(context));
    if (failure) {
        BROVAND_ERROR(TARGET, "HTTP server exited with error", blog::display("error", failure->display_chain()));
    }
}

Task<Result<ApiServerHandles>> start_api_servers(brovand_common::runtime::TaskScope& scope,
                                                 std::shared_ptr<AppState> state,
                                                 std::optional<std::uint16_t> cgminer_port, std::uint16_t http_port) {
    const std::uint64_t now_ms = std::max<std::uint64_t>(1, monotonic_ms(state->clock.get()));
    std::uint64_t unset = 0;
    (void)API_STARTED_MONOTONIC_MS.compare_exchange_strong(unset, now_ms);
    if (!state->auth) {
        std::shared_ptr<brovand_common::clock::Clock> clock =
            state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>();
        state->auth = std::make_shared<auth::AuthRuntime>(state->root, std::move(clock), auth::system_random_source());
    }
    state->auth->metrics_require_auth = state->settings.metrics_require_auth;
    state->auth->websocket_tickets_enabled = state->settings.websocket_tickets;
    // Read once; is_release_image decides per request whether it counts.
    state->auth->dev_proxy_value = brovand_common::env::var(auth::DEV_PROXY_ENV);
    auth::check_auth_store_permissions(state->root);
    if (!state->background_tasks) {
        state->background_tasks = std::make_shared<brovand_common::runtime::TaskScope>(scope.executor());
        scope.spawn(tie_background_tasks(state->background_tasks));
    }

    ApiServerHandles handles;
    if (cgminer_port) handles.cgminer = scope.spawn(serve_cgminer(*cgminer_port, state));
    handles.http = scope.spawn(serve_http(state->settings.http_bind, http_port, state));
    BROVAND_INFO(TARGET, "API servers started",
                 blog::field("cgminer_port", cgminer_port.value_or(state->settings.cgminer_port)),
                 blog::field("http_port", http_port));
    co_return handles;
}

}  // namespace brovand_api

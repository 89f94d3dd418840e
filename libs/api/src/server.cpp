#include <brovand_api/server.hpp>

#include <brovand_common/log.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace brovand_api {

namespace {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "brovand_api";
constexpr std::string_view CGMINER_TARGET = "brovand_api::cgminer";
// Events of the HTTP stack itself (connections), capped separately from the
// API's own events.
constexpr std::string_view HTTP_STACK_TARGET = "brovand_api::http";

Error os_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

Result<tcp::acceptor> bind_listener(const Executor& executor, std::string_view bind, std::uint16_t port) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(bind), ec);
    // Only numeric addresses are bound; a name resolves to nothing here.
    if (ec) return brovand_common::fail("could not resolve to any address");
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.bind(endpoint, ec); ec) return std::unexpected(os_error(ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(os_error(ec));
    return acceptor;
}

// Serving requests is not built yet: every connection is accepted and closed
// at once, so a client sees the port open and an immediate end of stream.
// Returns the error that ended accepting; none when the task was cancelled.
Task<std::optional<Error>> accept_and_close(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable_t<Executor>{}));
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        if (ec) co_return os_error(ec);
        boost::system::error_code ignored;
        BROVAND_DEBUG(HTTP_STACK_TARGET, "connection closed: request serving is not built yet",
                      blog::text("local", socket.local_endpoint(ignored).address().to_string()));
        (void)socket.shutdown(tcp::socket::shutdown_both, ignored);
        (void)socket.close(ignored);
    }
}

}  // namespace

Task<void> serve_cgminer(std::uint16_t port, std::shared_ptr<AppState> state) {
    const std::string bind_addr = state->settings.cgminer_bind_lan ? "0.0.0.0" : "127.0.0.1";
    const Executor executor = co_await asio::this_coro::executor;
    Result<tcp::acceptor> acceptor = bind_listener(executor, bind_addr, port);
    if (!acceptor) {
        BROVAND_ERROR(CGMINER_TARGET, "CGMiner API server exited with error",
                      blog::display("error", acceptor.error().display_chain()));
        co_return;
    }
    BROVAND_INFO(CGMINER_TARGET, "CGMiner API server listening", blog::field("port", port),
                 blog::text("bind_addr", bind_addr));
    std::optional<Error> failure = co_await accept_and_close(std::move(*acceptor));
    if (failure) {
        BROVAND_ERROR(CGMINER_TARGET, "CGMiner API server exited with error",
                      blog::display("error", failure->display_chain()));
    }
}

Task<void> serve_http(std::string bind, std::uint16_t port, std::shared_ptr<AppState> state) {
    (void)state;
    const std::string addr = bind + ":" + std::to_string(port);
    BROVAND_INFO(TARGET, "HTTP API server listening", blog::text("bind", bind), blog::field("port", port));
    const Executor executor = co_await asio::this_coro::executor;
    Result<tcp::acceptor> acceptor = bind_listener(executor, bind, port);
    if (!acceptor) {
        BROVAND_ERROR(TARGET, "Failed to bind HTTP server", blog::display("error", acceptor.error().display_chain()),
                      blog::text("addr", addr));
        co_return;
    }
    std::optional<Error> failure = co_await accept_and_close(std::move(*acceptor));
    if (failure) {
        BROVAND_ERROR(TARGET, "HTTP server exited with error", blog::display("error", failure->display_chain()));
    }
}

Task<Result<ApiServerHandles>> start_api_servers(brovand_common::runtime::TaskScope& scope,
                                                 std::shared_ptr<AppState> state,
                                                 std::optional<std::uint16_t> cgminer_port, std::uint16_t http_port) {
    ApiServerHandles handles;
    if (cgminer_port) handles.cgminer = scope.spawn(serve_cgminer(*cgminer_port, state));
    handles.http = scope.spawn(serve_http(state->settings.http_bind, http_port, state));
    BROVAND_INFO(TARGET, "API servers started",
                 blog::field("cgminer_port", cgminer_port.value_or(state->settings.cgminer_port)),
                 blog::field("http_port", http_port));
    co_return handles;
}

}  // namespace brovand_api

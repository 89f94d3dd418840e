#include <brovand_api/routes/pools/pool_test.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/pools/pool_url.hpp>
#include <brovand_api/routes/setup/setup_steps.hpp>
#include <brovand_api/config/pool_config.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/select.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace brovand_api::rest {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::string_view SUGGESTION = "Check the pool URL format, worker name, and failover split settings.";

// The platform's text of a socket or resolver error; operating-system errors
// as "<strerror> (os error N)".
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return brovand_common::os_error_text(ec.value());
    }
    return ec.message();
}

// Empty when a connection was established, else the error of the outcome.
Task<std::optional<std::string>> try_connect(std::string host, std::uint16_t port) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolve_error) co_return error_text(resolve_error);
    if (results.empty()) co_return std::string("could not resolve to any address");
    std::string last;
    for (const auto& entry : results) {
        tcp::socket socket(executor);
        auto [connect_error] = co_await socket.async_connect(entry.endpoint(), use_tuple);
        if (!connect_error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return std::nullopt;
        }
        last = error_text(connect_error);
    }
    co_return last;
}

http::Response outcome(std::uint16_t status, bool reachable, std::string message) {
    nlohmann::json body;
    body["message"] = std::move(message);
    body["reachable"] = reachable;
    body["status"] = reachable ? "ok" : "error";
    return answers::json(status, body);
}

}  // namespace

Task<http::Response> pool_test(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<PoolRequest, http::Response> pool = http::read_json<PoolRequest>(request);
    if (!pool) co_return std::move(pool.error());
    auto valid = brovand_stratum::router::validate_pool_url(pool->url, brovand_stratum::router::PoolUrlFamily::V1);
    if (!valid) {
        co_return pool_validation_error(400, "pool_validation", valid.error().message(), std::string(SUGGESTION));
    }
    std::expected<PoolHostPort, std::string> split = parse_pool_url(pool->url);
    if (!split) co_return pool_validation_error(400, "pool_validation", std::move(split.error()), std::string(SUGGESTION));

    // The split keeps an IPv6 literal's brackets, which no resolver takes:
    // the address inside them is what is connected to, while the answers
    // name the host as split.
    std::string connect_host = split->host;
    if (connect_host.size() > 2 && connect_host.front() == '[' && connect_host.back() == ']') {
        connect_host = connect_host.substr(1, connect_host.size() - 2);
    }

    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    // The resolver and the connection complete from outside the reactor's
    // timers: a test clock must not jump past them.
    const Executor executor = co_await asio::this_coro::executor;
    brovand_common::runtime::PendingIo pending = brovand_common::runtime::mark_pending_io(executor);
    Task<std::optional<std::string>> attempt = try_connect(std::move(connect_host), split->port);
    auto result = co_await brovand_common::clock::timeout(*clock, POOL_TEST_LIMIT, std::move(attempt));
    pending.reset();

    if (!result) co_return outcome(504, false, fmt::format("Timed out reaching {}:{}", split->host, split->port));
    if (*result) co_return outcome(502, false, "Connection failed: " + **result);
    co_return outcome(200, true, fmt::format("Reached {}:{}", split->host, split->port));
}

http::RouteList pool_test_routes() {
    using http::Method;
    auto bind = [](std::string path) {
        return http::Binding{.method = Method::Post, .path = std::move(path), .handler = pool_test};
    };
    return {bind("/api/pools/test"), bind("/api/setup/test-pool")};
}

}  // namespace brovand_api::rest

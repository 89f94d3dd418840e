#include <brovand_api/routes/pools/pool_test.hpp>

#include "routes/pools/tcp_reach.hpp"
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

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace brovand_api::rest {

namespace {

namespace asio = boost::asio;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;

constexpr std::string_view SUGGESTION = "Check the pool URL format, worker name, and failover split settings.";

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
    std::string connect_host = tcp_reach::unbracketed(split->host);

    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    // The resolver and the connection complete from outside the reactor's
    // timers: a test clock must not jump past them.
    const Executor executor = co_await asio::this_coro::executor;
    brovand_common::runtime::PendingIo pending = brovand_common::runtime::mark_pending_io(executor);
    Task<std::optional<std::string>> attempt = tcp_reach::try_connect(std::move(connect_host), split->port);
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

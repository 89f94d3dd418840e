// What the benchmarks of the API server share: the API's own routes behind
// a guard that lets everything through (the real guard reads the unit's
// files; the cost measured is the connection's and the routes'), and a clock
// that never moves, so the connection's deadlines are armed and never fire.

#pragma once

#include <brovand_api/http/connection.hpp>
#include <brovand_api/server.hpp>
#include <brovand_common/clock.hpp>

#include <memory>
#include <optional>

namespace api_bench {

class OpenService final : public brovand_api::http::Service {
public:
    brovand_api::rest::Router::Match match(brovand_api::http::Method method, std::string_view path) const override {
        return m_api->match(method, path);
    }
    brovand_common::runtime::Task<std::optional<brovand_api::http::Response>> guard(
        const brovand_api::http::Request&, const std::shared_ptr<brovand_api::AppState>&) const override {
        co_return std::nullopt;
    }
    brovand_common::runtime::Task<brovand_api::http::Response> dispatch(
        brovand_api::rest::Router::Match match, brovand_api::http::Request request,
        std::shared_ptr<brovand_api::AppState> state) const override {
        return m_api->dispatch(std::move(match), std::move(request), std::move(state));
    }

private:
    std::shared_ptr<const brovand_api::http::Service> m_api =
        brovand_api::make_api_service(brovand_api::rest::build_router());
};

class FrozenClock final : public brovand_common::clock::Clock {
public:
    [[nodiscard]] brovand_common::clock::Instant now() const override { return {}; }
    [[nodiscard]] brovand_common::clock::SystemTime wall_now() const override { return {}; }

protected:
    void async_wait_until(const brovand_common::clock::Executor& executor, brovand_common::clock::Instant,
                          brovand_common::runtime::detail::WaitHandler handler) override {
        (void)brovand_common::runtime::detail::park(executor, std::move(handler));
    }
};

}  // namespace api_bench

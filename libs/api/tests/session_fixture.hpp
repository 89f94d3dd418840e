#pragma once
// A state with the authentication runtime over a temporary root and a test
// clock, and small builders for the session and wizard requests.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clocked_state_fixture.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brovand_api::test {

using HandlerFn = std::function<brovand_common::runtime::Task<http::Response>(http::Request, std::shared_ptr<AppState>)>;

inline http::Request route_request(http::Method method, std::string path, std::string body = {},
                                  std::string ip = "192.0.2.10") {
    http::Request r;
    r.method = method;
    r.method_text = std::string(http::method_name(method));
    r.path = std::move(path);
    if (!body.empty()) r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    r.peer = http::PeerAddress{.ip = std::move(ip), .port = 40000, .loopback = false};
    return r;
}

inline nlohmann::json body_of(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class SessionFixture : public ClockedStateFixture {
protected:
    http::Response call(const HandlerFn& handler, http::Request request) {
        auto done = brovand_common::sim::run_until(io, *clock, handler(std::move(request), state));
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : http::Response::empty(599);
    }
    // A handler that answers at once, through the binding's own wrapper.
    http::Response call(http::PlainHandler handler, http::Request request) {
        return call(http::at_once(handler), std::move(request));
    }

    // Runs every request at once (their blocking parts in parallel on the
    // pool); the answers in request order.
    std::vector<http::Response> call_all(std::vector<std::pair<HandlerFn, http::Request>> calls) {
        auto all = [](std::vector<std::pair<HandlerFn, http::Request>> list,
                      std::shared_ptr<AppState> st) -> brovand_common::runtime::Task<std::vector<http::Response>> {
            const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
            brovand_common::runtime::TaskScope scope(executor);
            std::vector<brovand_common::runtime::JoinHandle<http::Response>> handles;
            for (auto& [handler, request] : list) handles.push_back(scope.spawn(handler(std::move(request), st)));
            std::vector<http::Response> out;
            for (auto& h : handles) {
                auto r = co_await h.join();
                out.push_back(r ? std::move(*r) : http::Response::empty(599));
            }
            co_return out;
        };
        auto done = brovand_common::sim::run_until(io, *clock, all(std::move(calls), state));
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : std::vector<http::Response>{};
    }
};

}  // namespace brovand_api::test

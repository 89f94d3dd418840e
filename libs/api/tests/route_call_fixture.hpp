#pragma once
// A router over a temporary root and a test clock, with one call that runs a
// request through the whole router (readers, gates, handler) and hands back
// the answer with any piece-by-piece body collected.

#include "app_state_fixture.hpp"

#include <brovand_api/router/router.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace brovand_api::test {

class RouteCallFixture : public ::testing::Test {
protected:
    RouteCallFixture() : clock(std::make_shared<brovand_common::sim::TestClock>(io)) {
        state = app_state(tmp.root(), {}, clock);
    }

    // An identity whose support tier grants every write capability.
    void grant_capabilities() {
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        info.identification_confidence = "exact";
        info.control_board = "Zynq am2-s17";
        state->hardware_info->set(info);
    }

    http::Response call(http::Method method, std::string path, std::string body = {},
                        std::string content_type = "application/json") {
        http::Request request;
        request.method = method;
        const std::size_t q = path.find('?');
        if (q != std::string::npos) {
            request.query = path.substr(q + 1);
            path.resize(q);
        }
        request.path = path;
        request.headers = headers;
        if (!body.empty() || method == http::Method::Post || method == http::Method::Put) {
            request.headers.add("content-type", std::move(content_type));
        }
        request.body = std::move(body);
        auto match = router().match(method, request.path);
        auto done = brovand_common::sim::run_until(io, *clock, router().dispatch(std::move(match), request, state));
        EXPECT_TRUE(done && *done);
        http::Response response = std::move(**done);
        http::collect_body(response);
        return response;
    }
    http::Response get(std::string path) { return call(http::Method::Get, std::move(path)); }
    http::Response post(std::string path, std::string body) {
        return call(http::Method::Post, std::move(path), std::move(body));
    }

    static const rest::Router& router() {
        static const rest::Router r = rest::build_router();
        return r;
    }

    // Sent with every call (an Authorization header, say).
    http::Headers headers;
    boost::asio::io_context io;
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_common::sim::TestClock> clock;
    std::shared_ptr<AppState> state;
};

}  // namespace brovand_api::test

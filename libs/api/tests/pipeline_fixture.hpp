#pragma once
// A state on a test clock for the mining-pipeline routes, and a caller that
// runs one of their handlers to its answer.

#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brovand_api::test {

class PipelineFixture : public ::testing::Test {
protected:
    PipelineFixture() : clock(std::make_shared<brovand_common::sim::TestClock>(io)) {
        state = app_state(tmp.root(), {}, clock);
    }

    // The wall clock reads `ms` past the Unix epoch (negative: before it).
    void set_wall_ms(std::int64_t ms) {
        clock->set_wall(brovand_common::clock::SystemTime{std::chrono::milliseconds(ms)});
    }

    http::Response get(const http::Handler& handler, std::string path) {
        http::Request request;
        request.method = http::Method::Get;
        request.method_text = "GET";
        request.path = std::move(path);
        auto done = brovand_common::sim::run_until(io, *clock, handler(std::move(request), state));
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : http::Response::empty(599);
    }

    boost::asio::io_context io;
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_common::sim::TestClock> clock;
    std::shared_ptr<AppState> state;
};

}  // namespace brovand_api::test

#pragma once
// A state on a test clock for the mining-pipeline routes, and a caller that
// runs one of their handlers to its answer.

#include <brovand_api/http/types.hpp>

#include "clocked_state_fixture.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brovand_api::test {

class PipelineFixture : public ClockedStateFixture {
protected:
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
};

}  // namespace brovand_api::test

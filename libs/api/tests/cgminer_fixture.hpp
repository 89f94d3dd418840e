#pragma once
// A cgminer API request run against a scripted shared state over a temp
// root, on a test clock whose wall time is 2026-01-01T00:00:00Z.

#include "app_state_fixture.hpp"

#include <brovand_api/cgminer/request.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace brovand_api::test {

inline constexpr std::uint64_t TEST_WALL_S = 1767225600;

struct CgminerFixture {
    explicit CgminerFixture(ApiSettings settings = {}) : state(app_state(tmp.root(), std::move(settings))) {
        state->clock = std::shared_ptr<brovand_common::clock::Clock>(std::shared_ptr<void>(), &clock);
    }

    void set_miner(MinerState miner) { state->runtime_rx = brovand_common::sync::watch::channel(std::move(miner)).second; }

    // The reply's bytes as written on the wire; "<none>" when there is none.
    std::string ask(std::string text, std::string peer = "127.0.0.1") {
        auto task = cgminer::process_request(std::move(text), cgminer::Peer{std::move(peer), 40000}, state);
        auto result = brovand_common::sim::run_until(io, clock, std::move(task));
        if (!result || !result->has_value()) {
            ADD_FAILURE() << "request did not finish";
            return "<none>";
        }
        const std::optional<std::string>& reply = **result;
        return reply ? *reply : std::string("<none>");
    }

    nlohmann::json ask_json(std::string text, std::string peer = "127.0.0.1") {
        const std::string bytes = ask(std::move(text), std::move(peer));
        if (bytes == "<none>") return nullptr;
        return nlohmann::json::parse(bytes);
    }

    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<AppState> state;
};

// The status object of a reply.
inline const nlohmann::json& status_of(const nlohmann::json& reply) { return reply.at("STATUS").at(0); }

}  // namespace brovand_api::test

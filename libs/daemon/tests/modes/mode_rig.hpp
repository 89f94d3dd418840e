#pragma once
// The frame around one run of an FPGA mining mode in its tests: a temp root,
// an io_context on a virtual clock, the config, the shutdown token and the
// pool's channel ends the test plays in place of the router; the seams every
// mode takes from them; and the end of a run (cancel, join, the mode's
// status) within a budget of handlers.

#include <brovand/config/config.hpp>

#include "sim_jobs.hpp"

#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <utility>

namespace brovand::test {

struct ModeRig {
    brovand_common::sim::TempRoot tmp;
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand::config::BrovandConfig config;
    brovand_common::sync::CancellationToken shutdown;
    PoolEnds pool;

    explicit ModeRig(std::string worker) { config.pool.worker = std::move(worker); }

    // A mode's seams with the root, the clocks and the router filled in.
    template <class Seams>
    Seams common_seams() {
        Seams s;
        s.env.root = tmp.root();
        s.env.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        s.clock = clock;
        s.start_router = pool.router();
        return s;
    }

    // Cancels the shutdown token and waits for the mode to end: its status.
    static brovand_common::runtime::Task<brovand_common::Status> stop(
        ModeRig* rig, brovand_common::runtime::JoinHandle<brovand_common::Status> mode) {
        rig->shutdown.cancel();
        auto joined = co_await mode.join();
        if (!joined) co_return brovand_common::fail("mode did not end normally");
        co_return std::move(*joined);
    }

    // Runs `driver` on the virtual clock: its status, or a failure when the
    // budget ran out first.
    brovand_common::Status finish(brovand_common::runtime::Task<brovand_common::Status> driver,
                                  brovand_common::sim::Budget budget = {}) {
        auto result = brovand_common::sim::run_until(io, *clock, std::move(driver), budget);
        if (!result || !*result) return brovand_common::fail("budget spent");
        return std::move(**result);
    }
};

}  // namespace brovand::test

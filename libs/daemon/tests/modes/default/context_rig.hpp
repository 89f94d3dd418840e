#pragma once
// A daemon context over a temporary tree and the test clock, for the tests of
// the start-up steps that take one.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace brovand::daemon::test {

struct ContextRig {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_common::sim::TempRoot tmp;
    brovand_common::sync::CancellationToken shutdown;
    config::BrovandConfig config;
    // Where the context says its configuration came from.
    std::string config_path;

    std::shared_ptr<DaemonContext> context() {
        DaemonSeams seams;
        seams.hw.root = tmp.root();
        seams.clock = clock;
        return DaemonContext::create(config, config_path, shutdown, seams);
    }
};

}  // namespace brovand::daemon::test

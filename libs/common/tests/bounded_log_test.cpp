// The records a simulated device keeps: a long-running unit (brovand-sim)
// must level off, tests must keep what they inspect.
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::BoundedLog;
using brovand_common::sim::keep_newest_in_long_run;
using brovand_common::sim::long_run_capacity;
using brovand_common::sim::long_running_unit;

using LongRun = brovand_common::sim::ScopedLongRun;

TEST(BoundedLog, LongRunCapsLogsAndPlainRecordsAtTheChosenCapacityKeepingTheNewest) {
    struct Case {
        const char* name;
        bool long_run;
        std::size_t log_size;      // of a log asked for 100, after 1000 entries
        std::size_t vector_max;    // the most a plain record ever held
        std::size_t vector_front;  // its oldest entry at the end
    };
    const Case cases[] = {
        {"test process", false, 100, 1000, 0},
        {"long-running unit with a cap of 8", true, 8, 15, 992},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LongRun run(c.long_run, 8);
        BoundedLog<std::size_t> log(100);
        std::vector<std::size_t> plain;
        std::size_t most = 0;
        for (std::size_t i = 0; i < 1000; ++i) {
            log.push_back(i);
            plain.push_back(i);
            keep_newest_in_long_run(plain);
            most = std::max(most, plain.size());
        }
        EXPECT_EQ(log.size(), c.log_size);
        EXPECT_EQ(log.back(), 999u);
        EXPECT_EQ(log.dropped(), 1000u - c.log_size);
        EXPECT_EQ(*log.begin(), 1000u - c.log_size);
        EXPECT_EQ(most, c.vector_max);
        EXPECT_EQ(plain.back(), 999u);
        EXPECT_EQ(plain.front(), c.vector_front);
    }
}

// The fake command runner of a long-running unit records its newest calls
// only (brovand-sim "runs" a few programs for every dashboard refresh).
TEST(BoundedLog, ALongRunningUnitsCommandRunnerKeepsItsNewestCalls) {
    for (const bool long_run : {false, true}) {
        SCOPED_TRACE(long_run);
        const LongRun run(long_run, 8);
        brovand_common::sim::FakeCommandRunner runner;
        std::size_t most = 0;
        for (int i = 0; i < 1000; ++i) {
            (void)runner.run({.program = "ip", .args = {std::to_string(i)}, .stdin_data = {}, .timeout = {}});
            most = std::max(most, runner.calls().size());
        }
        EXPECT_EQ(most, long_run ? 15u : 1000u);
        EXPECT_EQ(runner.calls().back().args, std::vector<std::string>{"999"});
    }
}

}  // namespace

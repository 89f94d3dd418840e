// The records a simulated device keeps: a long-running unit (brovand-sim)
// must level off, tests must keep what they inspect.
#include <brovand_common/sim/bounded_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

using brovand_common::sim::BoundedLog;
using brovand_common::sim::keep_newest_in_long_run;
using brovand_common::sim::long_run_capacity;
using brovand_common::sim::long_running_unit;

// Sets the process's long-run switches for one case and puts them back.
class LongRun {
public:
    LongRun(bool on, std::size_t capacity)
        : m_on(long_running_unit().exchange(on)), m_capacity(long_run_capacity().exchange(capacity)) {}
    ~LongRun() {
        long_running_unit().store(m_on);
        long_run_capacity().store(m_capacity);
    }
    LongRun(const LongRun&) = delete;
    LongRun& operator=(const LongRun&) = delete;

private:
    bool m_on;
    std::size_t m_capacity;
};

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

}  // namespace

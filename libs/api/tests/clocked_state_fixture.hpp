/*
 * Gives a test an application state whose io context, files and clock belong to that test alone.
 * The constructor builds them, run drives one task on them, and the audit helpers read back what
 * was recorded.
 */
#pragma once
// A state over a temporary root on a test clock (in the operating mode
// given, else none), whose tasks run to their end in virtual time.

#include <brovand_api/state.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include "app_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brovand_api::test {

class ClockedStateFixture : public ::testing::Test {
protected:
    explicit ClockedStateFixture(std::optional<brovand_api_types::OperatingMode> mode = std::nullopt)
        : clock(std::make_shared<brovand_common::sim::TestClock>(io)) {
        state = app_state(tmp.root(), {}, clock);
        // Done after app_state has built the state; without a mode the state keeps what app_state
        // gave it.
        if (mode) state->operating_mode = std::make_shared<OperatingModeCell>(*mode);
    }

    template <class T>
    T run(brovand_common::runtime::Task<T> task) {
        // Two layers are unwrapped here: run_until's own result and the task's.
        auto done = brovand_common::sim::run_until(io, *clock, std::move(task));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }

    // Needs the test:: prefix, since the member's own name hides the free function.
    std::vector<brovand_api_types::audit_log::AuditRecord> audit_records() const { return test::audit_records(*state); }
    std::size_t audit_count() const { return test::audit_count(*state); }

    // Declared before clock, which is built from it: members are initialised in declaration order.
    boost::asio::io_context io;
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_common::sim::TestClock> clock;
    std::shared_ptr<AppState> state;
};

}  // namespace brovand_api::test

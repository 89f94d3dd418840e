#pragma once
// What a mode's pool-event task leaves in the run's boot records: the
// first accepted share is the run's milestone, marked once.

#include <brovand/modes/default/boot_records.hpp>

#include <gtest/gtest.h>

#include <cstddef>

namespace brovand::test {

// `count` marks (0 or 1), each the first accepted share at the test
// clock's wall start.
inline void expect_first_share_marks(const brovand::daemon::BootRecords& boot, std::size_t count) {
    namespace bpt = brovand_api::boot_phase_tracker;
    const auto marks = boot.phases->snapshot();
    ASSERT_EQ(marks.size(), count);
    for (const auto& mark : marks) {
        EXPECT_EQ(mark.phase, bpt::BootPhase::FirstShareAccepted);
        EXPECT_EQ(mark.unix_ms, 1767225600000U);
    }
}

}  // namespace brovand::test

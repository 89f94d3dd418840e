/*
 * Checks two separate boot records: a list of numeric stage stamps, and a timeline of named phases
 * with start and end times. Both keep only the first entry into a stage or phase, in the order the
 * entries arrived, but the timeline also closes one phase when the next begins.
 */
#include <brovand_api_types/boot_timeline.hpp>
#include <brovand_api_types/firmware_boot_timeline.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brovand_api_types::firmware_boot_timeline;

TEST(BootTimeline, FirstMarkOfAStageWinsAndMarkOrderIsKept) {
    StampList list;
    EXPECT_TRUE(snapshot(list).empty());

    // The arguments are stage then time, while a BootStamp holds time then stage. Stages 8, 6, 5
    // arrive in falling order and must not be sorted; the second mark of 6, at 2000, is dropped
    // and 1000 stays.
    mark_stage_once(list, 8, 500);
    mark_stage_once(list, 6, 1000);
    mark_stage_once(list, 5, 1500);
    mark_stage_once(list, 6, 2000);

    const StampList expected = {{500, 8}, {1000, 6}, {1500, 5}};
    EXPECT_EQ(snapshot(list), expected);
}

TEST(BootTimeline, EveryStageValueGetsOneStamp) {
    StampList list;
    // The second round repeats all 256 stages with time 1. The list must stay at 256 entries, and
    // both ends still show time 0.
    for (int round = 0; round < 2; ++round) {
        for (int stage = 255; stage >= 0; --stage) {
            mark_stage_once(list, static_cast<std::uint8_t>(stage), static_cast<std::uint64_t>(round));
        }
    }
    ASSERT_EQ(list.size(), 256U);
    EXPECT_EQ(list.front(), (BootStamp{0, 255}));
    EXPECT_EQ(list.back(), (BootStamp{0, 0}));
}

}  // namespace

namespace {

namespace bt = brovand_api_types;

// Copies under the lock, so the comparison works on a list that can no longer change.
std::vector<bt::BootTimelineEntry> entries_of(const bt::BootTimeline& timeline) {
    std::lock_guard lock(timeline.entries_mutex);
    return timeline.entries;
}

// A phase ends when the next begins; re-entering an earlier phase (a run that
// falls back after bring-up) neither adds an entry nor moves the current one.
TEST(BootPhaseTimeline, EachPhaseEnteredOnceEndingTheOneBefore) {
    bt::BootTimeline timeline;
    bt::enter_phase(timeline, bt::GenericBootState::Booting, 100);
    bt::enter_phase(timeline, bt::GenericBootState::Starting, 250);
    // Starting stays open across this call and ends at 400, when Mining begins, not at 300.
    bt::enter_phase(timeline, bt::GenericBootState::Booting, 300);
    bt::enter_phase(timeline, bt::GenericBootState::Mining, 400);
    bt::enter_phase(timeline, bt::GenericBootState::Mining, 500);

    const std::vector<bt::BootTimelineEntry> expected = {
        {bt::GenericBootState::Booting, 100, 250},
        {bt::GenericBootState::Starting, 250, 400},
        {bt::GenericBootState::Mining, 400, std::nullopt},
    };
    EXPECT_EQ(entries_of(timeline), expected);
    EXPECT_EQ(timeline.current, bt::BootPhase(bt::GenericBootState::Mining));
    EXPECT_EQ(timeline.current_started_at_unix_ms, 400U);
}

}  // namespace

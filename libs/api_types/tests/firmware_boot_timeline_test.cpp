#include <brovand_api_types/firmware_boot_timeline.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brovand_api_types::firmware_boot_timeline;

TEST(BootTimeline, FirstMarkOfAStageWinsAndMarkOrderIsKept) {
    StampList list;
    EXPECT_TRUE(snapshot(list).empty());

    mark_stage_once(list, 8, 500);
    mark_stage_once(list, 6, 1000);
    mark_stage_once(list, 5, 1500);
    mark_stage_once(list, 6, 2000);

    const StampList expected = {{500, 8}, {1000, 6}, {1500, 5}};
    EXPECT_EQ(snapshot(list), expected);
}

TEST(BootTimeline, EveryStageValueGetsOneStamp) {
    StampList list;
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

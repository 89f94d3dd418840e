/*
 * Appends a stamp for a boot stage only when the list holds none for that stage, so a repeated
 * stage keeps its first time.
 */
#include <brovand_api_types/firmware_boot_timeline.hpp>

#include <algorithm>

namespace brovand_api_types::firmware_boot_timeline {

void mark_stage_once(StampList& list, std::uint8_t stage, std::uint64_t at_unix_ms) {
    const bool marked =
        std::any_of(list.begin(), list.end(), [stage](const BootStamp& stamp) { return stamp.stage == stage; });
    if (marked) return;
    list.push_back(BootStamp{at_unix_ms, stage});
}

StampList snapshot(const StampList& list) { return list; }

}  // namespace brovand_api_types::firmware_boot_timeline

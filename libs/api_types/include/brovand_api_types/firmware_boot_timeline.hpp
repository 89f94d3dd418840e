#pragma once
// Boot timeline stamps: for each boot stage the daemon reaches, the wall-clock
// time it was first reached. The boot-timeline report is built from them.

#include <cstdint>
#include <vector>

namespace brovand_api_types::firmware_boot_timeline {

struct BootStamp {
    std::uint64_t at_unix_ms = 0;
    std::uint8_t stage = 0;
    friend bool operator==(const BootStamp&, const BootStamp&) = default;
};

// Stamps in the order their stages were first marked; at most one per stage.
// The owner guards the list with its own mutex around both operations.
using StampList = std::vector<BootStamp>;

// Adds a stamp for `stage` unless it already has one: the first time kept.
void mark_stage_once(StampList& list, std::uint8_t stage, std::uint64_t at_unix_ms);

// A copy of the stamps in list order.
[[nodiscard]] StampList snapshot(const StampList& list);

}  // namespace brovand_api_types::firmware_boot_timeline

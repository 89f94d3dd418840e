#pragma once
// Shares per unit of wall energy: the pool-state task's running account of
// accepted shares and integrated wall power, and the record published from
// it (the autotuner reads it to compare operating points).

#include <brovand_api/miner_state.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand::runtime::hardware_info {

struct ShareAccounting {
    // Monotonic milliseconds: when the account started, and up to when
    // energy has been integrated. Never the wall clock, which NTP may step by
    // years on a board without a real-time clock.
    std::uint64_t start_ms = 0;
    std::uint64_t last_ms = 0;
    double energy_kwh = 0.0;
    // Wall watts in effect since last_ms (never negative).
    double power_w = 0.0;
    std::uint64_t accepted_share_count = 0;
    double accepted_difficulty_sum = 0.0;
    double achieved_difficulty_sum = 0.0;
    std::string power_source;
    bool calibrated = false;

    // Integrates power_w up to `now_ms`; a time not after last_ms adds nothing.
    void advance(std::uint64_t now_ms);
};

// The published record lives with the runtime state that stores it.
using ShareEfficiency = brovand_api::ShareEfficiency;

[[nodiscard]] ShareEfficiency share_efficiency_snapshot(const ShareAccounting& account);

}  // namespace brovand::runtime::hardware_info

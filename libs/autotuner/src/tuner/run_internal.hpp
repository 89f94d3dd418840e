#pragma once
// Helpers the run's phases share.

#include <brovand_autotuner/profile.hpp>

#include <cstdint>
#include <vector>

namespace brovand_autotuner::tuner {

// The chips' average, lowest and highest operating frequency and their grade
// counts; every other figure 0 (all of it 0 for no chips).
[[nodiscard]] profile::ProfileStats chip_summary(const std::vector<profile::ChipProfile>& chips);

// Recomputes the profile's average, lowest and highest chip frequency and its
// grade counts; the estimates go to 0 until they are computed again.
void refresh_profile_stats(profile::TuningProfile& p);

// The lowest operating frequency among `chips`; `fallback` for none.
[[nodiscard]] std::uint16_t lowest_operating_mhz(const std::vector<profile::ChipProfile>& chips,
                                                 std::uint16_t fallback);

}  // namespace brovand_autotuner::tuner

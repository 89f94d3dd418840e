#pragma once
// Helpers the run's phases share.

#include <brovand_autotuner/profile.hpp>

namespace brovand_autotuner::tuner {

// Recomputes the profile's average, lowest and highest chip frequency and its
// grade counts; the estimates go to 0 until they are computed again.
void refresh_profile_stats(profile::TuningProfile& p);

}  // namespace brovand_autotuner::tuner

#pragma once
// The bad-chip supervisor's settings. The daemon's [autotune.bad_chip] table
// reads straight into this record, so its defaults are the table's defaults.

#include <cstdint>

namespace brovand_autotuner::bad_chip {

struct BadChipSettings {
    bool enabled = false;
    float degraded_threshold_pct = 85.0F;
    float bad_threshold_pct = 20.0F;
    std::uint32_t min_samples = 120;
    float bad_sigma_threshold = 4.0F;
    // Bad windows in a row before the supervisor acts on a chip.
    std::uint32_t repeated_bad_windows = 2;
    // Windows without readings before a chip counts as missing.
    std::uint32_t missing_grace_windows = 3;
    std::uint16_t per_chip_downclock_mhz = 25;
    std::uint32_t board_reset_budget = 3;
    std::uint8_t min_operational_chips_per_chain = 1;
    float board_profile_step_fraction = 0.5F;

    friend bool operator==(const BadChipSettings&, const BadChipSettings&) = default;
};

}  // namespace brovand_autotuner::bad_chip

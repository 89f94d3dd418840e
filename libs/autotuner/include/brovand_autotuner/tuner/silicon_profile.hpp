#pragma once
// Silicon-profile presets while the monitor runs: the operator's choice of a
// vendor or operator preset table is kept in the tuner, and every monitor
// tick puts the row that fits the current target mode on every chain (a
// chain frequency and, where the family, the voltage controller and the
// SKU's PVT envelope allow it, a chain voltage).

#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brovand_autotuner::tuner {

struct AutoTuner;

using SiliconProfileKey = std::pair<std::string, std::string>;

// What the chain was last given by the preset step: MHz and mV (0: none).
struct SiliconAppliedPoint {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
    friend bool operator==(const SiliconAppliedPoint&, const SiliconAppliedPoint&) = default;
};

// Kept for the life of the tuner; a selection with the same key replaces
// the earlier one.
struct SiliconProfileState {
    std::map<SiliconProfileKey, std::string> selections;
    std::map<SiliconProfileKey, std::vector<SiliconPresetRow>> presets;
    std::map<std::uint8_t, SiliconAppliedPoint> applied;
};

// Set to "1" or "true" (any case): chain-rail presets give frequency only,
// snapped into the SKU's envelope, rather than an envelope violation.
inline constexpr std::string_view AXIS_AWARE_PVT_CLAMP_ENV = "BROVA_AM2_AXIS_AWARE_PVT_CLAMP";

// Stores the selection and its rows, clears the applied points so the next
// tick puts the new point on every chain, publishes the status and gives
// the reply.
[[nodiscard]] SiliconSelectionAck select_silicon_profile(AutoTuner& tuner, SiliconProfileState& state,
                                                           SiliconProfileKey key, std::string value,
                                                           std::vector<SiliconPresetRow> rows);

// The row for `mode`: the largest step for hashrate; the first step 0 (else
// the first row) for power and hashrate target; for the efficiency modes the
// middle row by step with 4 rows or more, else the first step 0 (else the
// lowest step). None without rows.
[[nodiscard]] std::optional<SiliconPresetRow> pick_silicon_preset_row(std::span<const SiliconPresetRow> rows,
                                                                      config::TargetMode mode);

// The tick step: with a selected table, puts its row on every chain whose
// applied point differs, re-bases the chain's chips in `limiters` and records
// the point. A chain whose frequency was not acknowledged is tried again on
// the next tick; a failed voltage does not undo the frequency.
[[nodiscard]] brovand_common::runtime::Task<void> apply_silicon_profile(AutoTuner& tuner, SiliconProfileState& state,
                                                                        CommandSender commands,
                                                                        LimiterTable& limiters);

}  // namespace brovand_autotuner::tuner

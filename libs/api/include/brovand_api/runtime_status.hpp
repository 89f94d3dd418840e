#pragma once
// The small vocabularies around the runtime state: provenance labels, the
// labelled live power view, power-input modes, the boot milestones and the
// hand-off record the API start installs.

#include <brovand_api/live_power.hpp>
#include <brovand_api_types/firmware_boot_timeline.hpp>
#include <brovand_common/sync/once_cell.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api {

// A value no live source has reported yet / a value from the configuration.
[[nodiscard]] std::string label_honest_default();
[[nodiscard]] std::string label_config();

// How a positive live power reading is labelled: its class by source label
// ("pmbus_measured", "adc_measured", "wall_calibrated_estimate" or
// "live_runtime_model" for every other label), whether that is a model, and
// the sentence that explains it.
struct LivePowerProvenance {
    std::string_view kind;
    bool modeled = true;
    std::string_view note;
};
[[nodiscard]] LivePowerProvenance classify_live_power_label(std::string_view label, bool calibrated);

// The label a live power reading goes by: its source as given, or
// "live_power_watch" when the source is white space only.
[[nodiscard]] std::string_view live_power_label(std::string_view source);

// Positive, finite wall and board watts.
[[nodiscard]] bool live_power_available(const LivePowerState& power);

// The labelled view of one live power reading.
struct LivePowerSummary {
    // The reading's calibration multiplier, carried while power is live.
    std::optional<double> calibration_multiplier;
    std::string power_source;
    std::string power_note;
    std::string power_source_detail;
    bool live_power_available = false;
    bool power_modeled = false;
    bool power_calibrated = false;

    friend bool operator==(const LivePowerSummary&, const LivePowerSummary&) = default;
};
[[nodiscard]] LivePowerSummary summarize_live_power(const LivePowerState& power);

// False only for exactly "manual" once trimmed.
[[nodiscard]] bool source_is_not_manual(std::string_view source);

// "manual_runtime" for a trimmed "manual" source; else "telemetry_live" when
// only the first flag is set; else "telemetry_degraded".
[[nodiscard]] std::string_view power_input_mode(std::string_view source, bool live, bool degraded, bool stale);

// Boot milestones: (Unix ms, code), at most one per code, in the order
// first reached; the first time of a code is the one kept.
struct BootMilestones {
    mutable std::mutex mutex;
    brovand_api_types::firmware_boot_timeline::StampList entries;  // guarded by mutex
};
void record_boot_milestone(BootMilestones& milestones, std::uint8_t code, std::uint64_t now_unix_ms);

// Who mines in a hand-off between this daemon and the unit's other miner,
// in the words of the hand-off route.
enum class HandoffMode : std::uint8_t { HandoffMining = 0, BosminerOnly = 1, Idle = 2, Standalone = 3 };

// The hand-off record. In the relay mode the other miner hashes and its
// cgminer-compatible API on this unit is the one to scrape.
struct MiningHandoffState {
    std::uint64_t handoffs = 0;
    std::uint64_t handoff_failures = 0;
    std::optional<std::string> scrape_url;
    std::optional<HandoffMode> mode;
    std::uint64_t last_handoff_ms = 0;
    std::vector<std::string> blockers;
    std::vector<std::string> events;
    bool relay_active = false;

    // Counters and times 0, lists empty; with `relay_active`, the local
    // scrape URL "http://127.0.0.1:4028" and mode HandoffMining.
    [[nodiscard]] static MiningHandoffState initial(bool relay_active);

    friend bool operator==(const MiningHandoffState&, const MiningHandoffState&) = default;
};

struct HandoffStateCell {
    mutable std::mutex mutex;
    MiningHandoffState state;  // guarded by mutex
};
using SharedHandoffState = std::shared_ptr<HandoffStateCell>;

// The process-wide hand-off cell: the first handle installed stays; a later
// one is released.
[[nodiscard]] brovand_common::sync::OnceCell<SharedHandoffState>& handoff_state_slot();
void install_handoff_state(brovand_common::sync::OnceCell<SharedHandoffState>& slot, SharedHandoffState handle);
void install_handoff_state(SharedHandoffState handle);
// A copy of the installed record; MiningHandoffState::initial(false) while
// none is installed.
[[nodiscard]] MiningHandoffState handoff_state(const brovand_common::sync::OnceCell<SharedHandoffState>& slot);
[[nodiscard]] MiningHandoffState handoff_state();

}  // namespace brovand_api

#pragma once
// The running autotuner's answers to its live commands: the reply to a new
// target mode and to a silicon-profile selection, and the preset rows a
// selection carries. Kept apart from the engine's headers so the API, which
// only sends commands and reads answers, includes no engine internals.

#include <brovand_autotuner/config/tuner_mode.hpp>

#include <cstdint>
#include <string>

namespace brovand_autotuner::tuner {

enum class LiveApplyOutcome : std::uint8_t {
    // Applied to the running chains now.
    AppliedLive = 0,
    // Recorded; takes effect later.
    Deferred = 1,
    // Invalid; nothing changed.
    Rejected = 2,
};

// The reply to a target-mode change.
struct LiveTunerAck {
    config::TunerMode mode;
    std::string message;
    // True only when the new operating point reached the running chains.
    bool applied = false;
    LiveApplyOutcome outcome = LiveApplyOutcome::Deferred;
    friend bool operator==(const LiveTunerAck&, const LiveTunerAck&) = default;
};

// One preset of a silicon profile.
struct SiliconPresetRow {
    std::int32_t step = 0;
    std::uint32_t freq_mhz = 0;
    float voltage_v = 0.0F;
    friend bool operator==(const SiliconPresetRow&, const SiliconPresetRow&) = default;
};

// The reply to a silicon-profile selection.
struct SiliconSelectionAck {
    std::string message;
    bool accepted = false;
    friend bool operator==(const SiliconSelectionAck&, const SiliconSelectionAck&) = default;
};

}  // namespace brovand_autotuner::tuner

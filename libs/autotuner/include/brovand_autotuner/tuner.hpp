#pragma once
// The autotuner engine's tuner record and the resume-state file operations
// that work on it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_autotuner/error.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/tuner/resume_state.hpp>
#include <brovand_common/fs.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_autotuner::tuner {

// What the boards tell about a chain's hardware, for the fingerprint.
struct BoardIdentity {
    std::optional<std::string> eeprom_serial;
    std::optional<std::string> eeprom_fingerprint;
    std::optional<std::uint8_t> dspic_fw_byte;
    friend bool operator==(const BoardIdentity&, const BoardIdentity&) = default;
};

// The engine's tuner record, owned by the task that runs the autotuner. Only
// the members the resume state uses are here so far; the engine adds its own.
struct AutoTuner {
    // Where the profile directory is resolved.
    brovand_common::fs::Root root;
    // Wall time of saves; without one the system clock is read.
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // The profile directory (`profile_path`).
    std::string profile_path;
    // Key of the machine's capability profile ("bm1362-voltage-controlled").
    std::string platform;
    // Per chain, ascending chain id.
    std::map<std::uint8_t, profile::TuningProfile> profiles;
    std::map<std::uint8_t, BoardIdentity> board_identities;
    // Set by the limiter summary on every monitor pass: the limiter holding
    // chips back ("sensor_safety", "thermal", "fan_clamp") and the average
    // effective frequency of the chips that count.
    std::optional<std::string> active_limiting_factor;
    std::optional<double> avg_frequency_mhz;
};

// "state.toml" in the profile directory.
[[nodiscard]] std::string resume_state_path(std::string_view profile_dir);

// Writes the last-known-good state of every chain with a profile to
// "state.toml" (through "state.toml.tmp", flushed, renamed). Nothing when no
// chain has a profile. Failures only log "Failed to save autotuner resume
// state" and leave the previous file as it was.
void save_resume_state(const AutoTuner& tuner);

// The state saved at `path`: none when nothing is there, ProfileIo when it
// cannot be read (a directory, not UTF-8), Config "state parse error: ..."
// when it is not a valid state. Never writes.
[[nodiscard]] std::expected<std::optional<AutotunerResumeState>, TunerError> load_resume_state(
    const brovand_common::fs::Root& root, std::string_view path);

}  // namespace brovand_autotuner::tuner

#pragma once
// The autotuner engine's tuner record and the resume-state file operations
// that work on it.

#include <cstdint>
#include <expected>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_autotuner/error.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_autotuner/tuner/dps_schedule.hpp>
#include <brovand_autotuner/tuner/live.hpp>
#include <brovand_autotuner/tuner/monitor.hpp>
#include <brovand_autotuner/tuner/resume_state.hpp>
#include <brovand_autotuner/tuner/silicon_profile.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_autotuner::tuner {

// Snapshots of a chain in a row without a board temperature after which its
// chips are held at the minimum frequency.
inline constexpr std::uint32_t SENSOR_MISSING_LIMIT = 3;

// What the boards tell about a chain's hardware, for the fingerprint.
struct BoardIdentity {
    std::optional<std::string> eeprom_serial;
    std::optional<std::string> eeprom_fingerprint;
    std::optional<std::uint8_t> dspic_fw_byte;
    friend bool operator==(const BoardIdentity&, const BoardIdentity&) = default;
};

// Values the engine shares with other tasks while it runs; the engine gives
// it its fields.
struct EngineSnapshot {
    friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

// The shared side of the engine snapshot: empty until the engine writes one.
struct SharedEngineSnapshot {
    mutable std::shared_mutex lock;
    std::optional<EngineSnapshot> value;
};

// The engine's tuner record, owned by the task that runs the autotuner; the
// engine adds its own members.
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

    // The [autotuner] section as configured, and as the resolved preset
    // adjusted it (what tuning runs on).
    config::AutoTunerConfig configured_settings;
    config::AutoTunerConfig settings;
    config::PresetResolution preset_resolution;
    config::CapabilityProfile capability_profile;
    // "BM1362"; chip_id is its family (0x1387 when the name does not parse)
    // and the chip id of every chain without an override.
    std::string chip_type;
    std::uint16_t chip_id = 0x1387;
    // Per-chain chip id overrides, for machines whose chains differ.
    std::map<std::uint8_t, std::uint16_t> chain_chip_ids;
    // "pic16", "dspic" or "nopic".
    std::string voltage_control;
    // The chips' starting frequency, MHz.
    std::uint16_t current_mhz = 0;
    // The daemon's live wall-meter calibration.
    std::shared_ptr<power_budget::SharedPowerCalibration> calibration;
    // Name of the effective target mode ("power_cap", ...).
    std::string target_mode_name;
    // Hash-board PVT SKU code per chain.
    std::map<std::uint8_t, std::uint8_t> chain_pvt_sku;
    // Attached by the engine; copied here by sync_bm1387_pic16_snapshot.
    std::shared_ptr<SharedEngineSnapshot> shared_snapshot;
    std::optional<EngineSnapshot> snapshot_cache;
    // Profiles kept per (chain id, target watts) for a quick return to a
    // target; target 0 is maximum hashrate.
    std::map<std::pair<std::uint8_t, std::uint32_t>, profile::TuningProfile> profile_cache;
    // The operator's power schedule, walked by the monitor.
    DpsSchedule dps_schedule;
    // Live commands from the API; the first monitor takes the receiver (held
    // by pointer so the tuner record stays copyable).
    std::shared_ptr<LiveCommandReceiver> live_commands;
    // The pool's account of accepted work, read by the post-tune check;
    // none: the check has no efficiency record and defers.
    AcceptedWorkSource accepted_work;

    // ---- what the status and telemetry publish -------------------------------
    // Latest-value senders; without one nothing is published on that channel.
    std::optional<brovand_common::sync::watch::Sender<telemetry::AutotunerStatus>> status_tx;
    std::optional<brovand_common::sync::watch::Sender<telemetry::CharacterizationTelemetry>> telemetry_tx;
    std::optional<brovand_common::sync::watch::Sender<telemetry::ChipHealthSnapshot>> chip_health_tx;
    // The monitor's power and efficiency estimate, every fifth tick.
    std::optional<brovand_common::sync::broadcast::Sender<power_budget::EfficiencySnapshot>> power_snapshot_tx;
    std::optional<brovand_common::sync::watch::Sender<std::optional<power_budget::EfficiencySnapshot>>>
        power_snapshot_watch;
    bool enabled = false;
    TunerPhase phase = TunerPhase::Idle;
    // Chips to be tuned (0 until set) and chains the run was asked to tune.
    std::uint16_t total_chips = 0;
    std::uint32_t target_chains = 0;
    std::set<std::uint8_t> failed_chains;
    // (chain id, chip count) in tuning order.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chain_order;
    std::string active_objective;
    // The safety condition overriding tuning, when one does.
    std::optional<std::string> safety_override;
    // Consecutive reads without a temperature, per chain.
    std::map<std::uint8_t, std::uint32_t> missing_temp_counts;
    // Set once the resume state was judged.
    std::optional<telemetry::ResumeStatus> resume_status;
    // The characterization run being recorded and the completed ones.
    telemetry::TelemetryRecord characterization;
    // Snapshots a statistics wait took off the queue for another chain or a
    // later window, oldest first.
    std::deque<chip_stats::ChipStatsSnapshot> recent_stats;
    // What the background monitor keeps from one monitor to the next, and
    // the chains whose profile backup this tuner wrote itself.
    MonitorState monitor;
    // The operator's silicon-profile selections and what the monitor last
    // put on each chain from them.
    SiliconProfileState silicon_profile;
};

// ---- tuner context ---------------------------------------------------------------

// Name of a target mode in the tuner's reports: "hashrate", "power_cap",
// "efficiency", "hashrate_target", "efficiency_jth".
[[nodiscard]] std::string_view target_mode_name(config::TargetMode mode) noexcept;

// The tuner record for a run: the chip family from `chip_type` ("BM" and hex
// digits, else 0x1387), the capability profile of that family and
// `voltage_control` (with the dsPIC voltage-autotune opt-in of
// BROVA_AM2_VOLTAGE_AUTOTUNE), the preset resolved against it and the
// effective settings it gives. Per-chain collections start empty; root and
// clock are the caller's to set.
[[nodiscard]] AutoTuner build_tuner_context(const config::AutoTunerConfig& config, std::uint16_t current_mhz,
                                            std::string_view chip_type, std::string_view voltage_control,
                                            std::shared_ptr<power_budget::SharedPowerCalibration> calibration);

// Sets the chain's PVT SKU code (overwriting) and returns the entry.
std::uint8_t& set_chain_byte(AutoTuner& tuner, std::uint8_t chain_id, std::uint8_t sku_code);

// The calibrated C_eff every saved profile that has one (positive, finite)
// agrees on within 1e-9; none when none has one, or, with a warning, when
// two disagree.
[[nodiscard]] std::optional<double> reconcile_persisted_c_eff(
    const std::map<std::uint8_t, profile::TuningProfile>& profiles);

// Lowers a target_watts and a total_power_limit_w above the declared circuit
// capacity to it, in both settings copies (a PowerTarget tuner mode's watts
// too), with a warning for each. Nothing without a capacity (or 0).
AutoTuner& clamp_to_circuit_cap(AutoTuner& tuner);

// Whether the chains carry more than one chip family (per-chain overrides).
[[nodiscard]] bool mixed_chip_families(const AutoTuner& tuner);

// True on a single-family BM1387 machine with PIC16 voltage control; then
// also refreshes the cached copy of the engine snapshot when it holds data.
bool sync_bm1387_pic16_snapshot(AutoTuner& tuner);

// One fingerprint per listed chain that has a profile, in the given order:
// the chain's chip id (its override, else its profile's chip type, 0x1387
// when that does not parse), the profile's chip count and the chain's board
// identity.
[[nodiscard]] std::vector<ChainHardwareFingerprint> chain_fingerprints(const AutoTuner& tuner,
                                                                       std::span<const std::uint8_t> chain_ids);

// Keeps a copy of every chain's profile under (chain, target_watts),
// replacing an earlier one.
void store_chain_result(AutoTuner& tuner, std::uint32_t target_watts);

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

#pragma once
// What the autotuner shows of itself: the status and chip-health snapshots
// and the characterization telemetry it publishes on latest-value channels,
// the small helpers around them (phase texts, chip ids, the thermal slope),
// and the hardware fingerprints of the resume state.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/sync/watch.hpp>

namespace brovand_autotuner::telemetry {

// One entry per profile in ascending chain id; the optionals from the
// chain's board identity (none without one); `platform` always set.
[[nodiscard]] tuner::AutotunerHardwareFingerprint build_hardware_fingerprint(
    const std::map<std::uint8_t, profile::TuningProfile>& profiles, std::string platform,
    const std::map<std::uint8_t, tuner::BoardIdentity>& board_identities);

// True when the state is version 1 and its fingerprint equals `current`
// field by field, position by position.
[[nodiscard]] bool fingerprints_match(const tuner::AutotunerResumeState& state,
                                      const tuner::AutotunerHardwareFingerprint& current);

// Closes the open run (nothing when none is) into a shared completed run
// lasting until `now`, and queues it; the queue keeps the 3 newest.
void finish_characterization_run(TelemetryRecord& record, bool completed, TelemetryRecord::Instant now);

// Least-squares slope, degrees Celsius per minute, over the newest 10 of
// (seconds, temperature) samples; 0 with fewer than 2 samples or when their
// times do not spread.
[[nodiscard]] float temperature_slope(std::span<const std::pair<double, float>> samples) noexcept;

// "BM" and an unsigned 16-bit hex number ("BM1397" -> 0x1397, "BM+1362" ->
// 0x1362); 0x1387 for any other text.
[[nodiscard]] std::uint16_t parse_chip_id(std::string_view chip_type) noexcept;

// The chain's chip id: its override, else its profile's chip type, else the
// tuner's default chip id.
[[nodiscard]] std::uint16_t chain_chip_id(const tuner::AutoTuner& tuner, std::uint8_t chain_id);

}  // namespace brovand_autotuner::telemetry

namespace brovand_autotuner::tuner {

// "Idle", "Characterizing", ... : the variant name.
[[nodiscard]] std::string_view phase_text(TunerPhase phase) noexcept;

// The failed-chain set, ascending.
[[nodiscard]] std::vector<std::uint8_t> failed_chain_ids(const AutoTuner& tuner);

// Builds a fresh status from the tuner and publishes it (only when the tuner
// holds a status sender and someone listens). `progress` is given while a
// chain is being characterized.
void publish_status(const AutoTuner& tuner, std::string_view message,
                    const std::optional<telemetry::CharacterizationProgress>& progress);

// Stamps the records the monitor has published (status, characterization
// telemetry, chip health and the efficiency estimate) with the current UNIX
// time, unchanged otherwise: readers call a record stale 15 s after its stamp,
// and a stable monitor publishes nothing new between its ticks. A record not
// yet published, or one not live, keeps its stamp.
void restamp_published(const AutoTuner& tuner);

// Replaces the tuner's resume status; `path` is kept as text.
void set_resume_status(AutoTuner& tuner, std::string status, std::string_view path, bool matched,
                       std::uint32_t matched_chains, std::string message);

// Stores `value` in the handle (when there is one) whether or not anyone
// listens yet, and wakes its waiters.
template <class T>
void notify_status_changed(const std::optional<brovand_common::sync::watch::Sender<T>>& handle, T value) {
    if (handle) (void)handle->send_replace(std::move(value));
}

// Publishes the list with the current UNIX time when a sender is given and
// someone listens; otherwise the list is dropped.
void publish_chip_health(const std::optional<brovand_common::sync::watch::Sender<telemetry::ChipHealthSnapshot>>& tx,
                         std::vector<chip_health::ChipHealth> chips,
                         const brovand_common::clock::Clock* clock = nullptr);

// Appends one sample of the window to the open run (dropped once the run
// holds 10,000) and republishes the telemetry; nothing while no run is open.
void update_chain_telemetry(AutoTuner& tuner, const chip_stats::ChipStatsSnapshot& window);

// Builds and publishes the telemetry snapshot (completed runs only, shared
// with the tuner); nothing without a telemetry sender.
void characterization_telemetry_status(const AutoTuner& tuner);

}  // namespace brovand_autotuner::tuner

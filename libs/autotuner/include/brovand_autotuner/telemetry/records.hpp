#pragma once
// The records the autotuner publishes on its latest-value channels: the
// status, the chip-health snapshot and the characterization telemetry, with
// the tuner's own telemetry record that keeps the runs behind it. Kept apart
// from <brovand_autotuner/telemetry.hpp> so the tuner record and the API can
// hold them without the operations.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/config/presets.hpp>

namespace brovand_autotuner::tuner {

// Where the tuner stands; its text is the variant name exactly.
enum class TunerPhase : std::uint8_t {
    Idle = 0,
    Characterizing = 1,
    Verifying = 2,
    ThermalRefinement = 3,
    Tuned = 4,
    PartiallyTuned = 5,
    Failed = 6,
    BackgroundAdjust = 7,
};

}  // namespace brovand_autotuner::tuner

namespace brovand_autotuner::telemetry {

// Chips graded A to D over all tuned chains.
struct SiliconGradeCounts {
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::uint16_t d = 0;
    friend bool operator==(const SiliconGradeCounts&, const SiliconGradeCounts&) = default;
};

// The preset and safety view of the status.
struct AutotunerPolicyStatus {
    std::optional<std::string> requested_preset;
    std::optional<std::string> effective_preset;
    std::optional<bool> requested_preset_supported;
    std::optional<std::string> requested_preset_display_name;
    std::optional<std::string> effective_preset_display_name;
    std::optional<std::string> requested_preset_reason;
    bool degraded_from_requested = false;
    std::optional<config::CapabilityProfile> capabilities;
    std::optional<std::string> active_objective;
    std::optional<std::string> active_limiting_factor;
    std::optional<std::string> safety_override;
    friend bool operator==(const AutotunerPolicyStatus&, const AutotunerPolicyStatus&) = default;
};

// How the resume state was judged at the start of the run.
struct ResumeStatus {
    // "matched", "invalid", "legacy_no_state" or "error".
    std::string status;
    // The state file, as text; its key is left out when absent.
    std::optional<std::string> path;
    bool matched = false;
    std::uint32_t matched_chains = 0;
    std::string message;
    friend bool operator==(const ResumeStatus&, const ResumeStatus&) = default;
};

// The engine's view of the chain it is characterizing.
struct CharacterizationProgress {
    double elapsed_s = 0.0;
    // The engine's estimate for the active chain.
    double remaining_s = 0.0;
    // The chain's own percentage.
    double percent = 0.0;
    // Chips of the chain not yet finished.
    std::uint32_t chips_pending = 0;
    // "Characterizing".
    std::string label;
    std::uint8_t chain_id = 0;
    std::uint8_t chain_chips = 0;
    friend bool operator==(const CharacterizationProgress&, const CharacterizationProgress&) = default;
};

// Progress and outcome of tuning. Readers recompute age_s and stale.
struct AutotunerStatus {
    bool enabled = false;
    bool live_runtime = false;
    bool stale = false;
    std::uint64_t age_s = 0;
    // "runtime", or "runtime_unavailable" in the seed record.
    std::string source;
    // Text of the shown phase.
    std::string state;
    // The progress label while a chain is characterized, else `state`.
    std::string phase;
    double percent_complete = 0.0;
    std::uint32_t completed_chips = 0;
    std::uint32_t active_chips = 0;
    std::uint16_t total_chips = 0;
    std::optional<std::uint8_t> active_chain_id;
    std::optional<std::uint8_t> active_chain_total_chips;
    std::uint32_t target_chains = 0;
    std::uint32_t tuned_chains = 0;
    std::uint32_t failed_chains = 0;
    std::vector<std::uint8_t> tuned_chain_ids;
    std::vector<std::uint8_t> failed_chain_ids;
    std::optional<double> estimated_remaining_s;
    std::optional<double> avg_frequency_mhz;
    std::optional<double> efficiency_jth;
    std::optional<SiliconGradeCounts> silicon_grades;
    std::optional<AutotunerPolicyStatus> policy;
    std::optional<ResumeStatus> resume_state;
    std::uint64_t last_update_s = 0;
    std::string message;

    // What readers find before an autotuner publishes (or when none runs):
    // source "runtime_unavailable", state and phase "disabled", message
    // "Autotuner runtime unavailable", everything else zero, false or absent.
    [[nodiscard]] static AutotunerStatus runtime_unavailable();

    friend bool operator==(const AutotunerStatus&, const AutotunerStatus&) = default;
};

// The per-chip health list with the time it was published.
struct ChipHealthSnapshot {
    // UNIX seconds, 0 when the clock reads before 1970.
    std::uint64_t updated_at_unix_s = 0;
    std::vector<chip_health::ChipHealth> chips;
    friend bool operator==(const ChipHealthSnapshot&, const ChipHealthSnapshot&) = default;
};

// ---- characterization telemetry ------------------------------------------------

inline constexpr std::size_t MAX_RUN_SAMPLES = 10'000;
inline constexpr std::size_t MAX_COMPLETED_RUNS = 3;

// One chip of a sample, as readers see it.
struct ChipTelemetry {
    std::uint8_t chip_index = 0;
    std::uint64_t nonces = 0;
    std::uint64_t errors = 0;
    std::uint16_t freq_mhz = 0;
    // Not recorded by the tuner; always absent in its samples.
    std::optional<std::string> decision;
    friend bool operator==(const ChipTelemetry&, const ChipTelemetry&) = default;
};

// One window of one chain. A run holds up to 10,000 of these for up to 255
// chips each, so the chips are stored packed (18 bytes each, the chip index
// being the position) and read back through chip().
struct TelemetrySample {
    struct Counts {
        std::uint64_t nonces = 0;
        std::uint64_t errors = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // Seconds since the run began.
    double elapsed_s = 0.0;
    std::uint8_t chain_id = 0;
    std::optional<float> board_temp_c;
    tuner::TunerPhase tuner_state = tuner::TunerPhase::Idle;
    std::uint32_t difficulty = 0;
    // Per chip, same length.
    std::vector<Counts> counts;
    std::vector<std::uint16_t> freq_mhz;

    [[nodiscard]] std::size_t chip_count() const noexcept { return counts.size(); }
    [[nodiscard]] ChipTelemetry chip(std::size_t index) const;

    friend bool operator==(const TelemetrySample&, const TelemetrySample&) = default;
};

// A closed run. Immutable once queued and shared by every snapshot that
// lists it, so publishing copies no samples.
struct CharacterizationRun {
    std::uint64_t started_at = 0;
    double duration_s = 0.0;
    bool completed = false;
    std::vector<TelemetrySample> samples;
    friend bool operator==(const CharacterizationRun&, const CharacterizationRun&) = default;
};

// At most three shared runs, oldest first, held in place: copying the list
// allocates nothing.
class CompletedRuns {
public:
    using value_type = std::shared_ptr<const CharacterizationRun>;

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }
    [[nodiscard]] const CharacterizationRun& operator[](std::size_t i) const { return *m_runs[i]; }
    [[nodiscard]] const value_type* begin() const noexcept { return m_runs.data(); }
    [[nodiscard]] const value_type* end() const noexcept { return m_runs.data() + m_size; }

    // Appends; the oldest run leaves when a fourth arrives.
    void push(value_type run);

    friend bool operator==(const CompletedRuns& a, const CompletedRuns& b) {
        if (a.m_size != b.m_size) return false;
        for (std::size_t i = 0; i < a.m_size; ++i) {
            if (a.m_runs[i] != b.m_runs[i] && !(*a.m_runs[i] == *b.m_runs[i])) return false;
        }
        return true;
    }

private:
    std::array<value_type, MAX_COMPLETED_RUNS> m_runs{};
    std::size_t m_size = 0;
};

// The telemetry snapshot; the completed runs only.
struct CharacterizationTelemetry {
    bool live_runtime = false;
    bool recording = false;
    CompletedRuns runs;
    std::uint64_t last_update_s = 0;
    std::string message;
    friend bool operator==(const CharacterizationTelemetry&, const CharacterizationTelemetry&) = default;
};

// What readers find before an autotuner publishes telemetry: not live, not
// recording, no runs, message "Autotuner runtime telemetry unavailable".
[[nodiscard]] CharacterizationTelemetry unavailable_telemetry();

// The tuner's telemetry record: the run being recorded and the completed runs.
struct TelemetryRecord {
    using Instant = std::chrono::steady_clock::time_point;

    // Absent while no run is open.
    std::optional<Instant> run_started;
    // UNIX seconds when the open run began.
    std::uint64_t run_started_at = 0;
    std::vector<TelemetrySample> samples;
    CompletedRuns completed;

    // Opens a run at `now`, dropping the samples of one still open.
    void open_run(Instant now, std::uint64_t unix_s);
    [[nodiscard]] bool recording() const noexcept { return run_started.has_value(); }
};

// ---- JSON forms --------------------------------------------------------------------

// Generic JSON values of the published records, as readers serve them (keys
// sorted, non-finite numbers null, the status's absent resume_state left out).
[[nodiscard]] nlohmann::json to_json(const AutotunerStatus& status);
[[nodiscard]] nlohmann::json to_json(const chip_health::ChipHealth& health);
[[nodiscard]] nlohmann::json to_json(const CharacterizationTelemetry& telemetry);

}  // namespace brovand_autotuner::telemetry

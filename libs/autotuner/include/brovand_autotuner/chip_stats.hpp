#pragma once
// Per-chip statistics that the work dispatcher keeps while the autotuner
// wants measurements, the measurement windows it hands to the engine, and the
// verdicts the engine draws from windows and from its monitor state.
//
// ChipStats belongs to the dispatcher's task and is touched by it alone; its
// counting calls run for every nonce, so they are inline bounds-checked
// increments that never allocate. Windows (ChipStatsSnapshot) cross to the
// engine by value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_autotuner::tuner {
struct AutoTuner;
}

namespace brovand_autotuner::chip_stats {

using Instant = std::chrono::steady_clock::time_point;

// Chip family whose undecodable responses are credited to a chip.
inline constexpr std::uint16_t BM1387_FAMILY = 0x1387;

// One measurement window of one chain.
struct ChipStatsSnapshot {
    // When the window was closed.
    Instant taken_at{};
    // The chain's measurement epoch when the window was closed.
    std::uint64_t measurement_epoch = 0;
    // Whole seconds plus nanoseconds / 1e9.
    double window_s = 0.0;
    // One element per chip.
    std::vector<std::uint64_t> nonces;
    std::vector<std::uint64_t> errors;
    // Present only when some chip has a non-zero count.
    std::optional<std::vector<std::uint64_t>> stability_errors;
    std::optional<std::vector<std::uint64_t>> duplicate_nonces;
    // The chain's board temperature when it was fresh at closing.
    std::optional<float> board_temp_c;
    // With a board temperature: one element per chip, each equal to it.
    std::optional<std::vector<float>> chip_temp_c;
    std::uint32_t difficulty = 0;
    std::uint8_t chain_id = 0;
    // The machine's measured wall power when a meter reading came with the
    // window, watts.
    std::optional<double> measured_power_w;

    // Folds a later window of the same chain into this one: counters added
    // (saturating), lengths summed, the later closing time, temperatures and
    // non-zero difficulty and a measured power taken over; chain id and epoch
    // kept.
    void merge(const ChipStatsSnapshot& later);

    friend bool operator==(const ChipStatsSnapshot&, const ChipStatsSnapshot&) = default;
};

// Element-wise saturating addition of `source` into `target`, which is first
// extended with zeros to the source's length; elements past the source stay.
void add_counts(std::vector<std::uint64_t>& target, std::span<const std::uint64_t> source);

// The chip's error count in the window: its `errors` element while the window
// carries neither optional list; once either is present (a single duplicate
// anywhere suffices) its `stability_errors` element, 0 when that list is
// absent. Indices past a list read 0.
[[nodiscard]] std::uint64_t window_error_count(const ChipStatsSnapshot& window, std::size_t chip) noexcept;
// The chip's `duplicate_nonces` element, 0 when absent or past the end.
[[nodiscard]] std::uint64_t communication_issues(const ChipStatsSnapshot& window, std::size_t chip) noexcept;

// The counters of every chain the dispatcher collects for. Slots are in the
// order the chains were given and addressed by position, not by chain id.
class ChipStats {
public:
    // (chain id, chip count) pairs in the dispatcher's chain order. Every
    // window starts now on `clock`, which must outlive the record.
    ChipStats(const brovand_common::clock::Clock& clock,
              std::span<const std::pair<std::uint8_t, std::uint8_t>> chains);

    // Kept for the dispatcher; starts at 256.0. Nothing here reads it.
    double work_difficulty = 256.0;
    // Chip difficulty behind expected nonce rates (256 when the dispatcher's
    // setting is 0); copied into every window.
    std::uint32_t difficulty = 256;

    // Counting rules. A missing slot, or a slot or chip out of range, is
    // skipped silently. They are inline: a call would cost about as much as
    // the count.
    // A nonce that passed the job lookup, the age check and the duplicate check.
    void count_nonce(const std::optional<std::size_t>& slot, std::size_t chip) noexcept {
        if (counted(slot, chip)) increment(m_nonces[*slot][chip]);
    }
    // A nonce of an unknown or expired job.
    void count_stale(const std::optional<std::size_t>& slot, std::size_t chip) noexcept {
        if (counted(slot, chip)) increment(m_errors[*slot][chip]);
    }
    // A duplicate nonce: counts as a duplicate and as an error.
    void count_duplicate(const std::optional<std::size_t>& slot, std::size_t chip) noexcept {
        if (!counted(slot, chip)) return;
        increment(m_duplicate_nonces[*slot][chip]);
        increment(m_errors[*slot][chip]);
    }
    // A nonce whose hash misses the ticket difficulty the chip was set to:
    // a hardware error (a stability error) and an error.
    void count_hardware_error(const std::optional<std::size_t>& slot, std::size_t chip) noexcept {
        if (!counted(slot, chip)) return;
        increment(m_stability_errors[*slot][chip]);
        increment(m_errors[*slot][chip]);
    }
    // A response the chip driver could not decode. Only BM1387 chains credit
    // it, to the chip in bits 24..29 of the raw nonce word, as a stability
    // error and an error.
    void count_undecodable(const std::optional<std::size_t>& slot, std::uint16_t chip_family,
                           std::uint32_t raw_nonce) noexcept {
        if (chip_family != BM1387_FAMILY) return;
        count_hardware_error(slot, (raw_nonce >> 24) & 0x3F);
    }

    // Starts a new measurement on the first slot with `chain_id`: its epoch
    // goes up by one (saturating), its counters clear and its window restarts.
    // Gives the new epoch; none when no slot has that chain id.
    [[nodiscard]] std::optional<std::uint64_t> begin_measurement(std::uint8_t chain_id);
    // Clears every counter of the slot (nothing for a slot that does not exist).
    void reset_chain(std::size_t slot) noexcept;
    // The chain's latest board temperature, stamped now; ignored for a slot
    // that does not exist.
    void set_board_temp(std::size_t slot, float temp_c) noexcept;
    // Closes the window of every slot open for at least `min_window_s` whole
    // seconds, in slot order: its copy, then its counters cleared and its
    // window restarted (epoch unchanged). A board temperature older than 30
    // whole seconds is left out.
    [[nodiscard]] std::vector<ChipStatsSnapshot> take_snapshots(std::uint64_t min_window_s);

    // Read access, per slot then per chip.
    [[nodiscard]] const std::vector<std::vector<std::uint64_t>>& nonces() const noexcept { return m_nonces; }
    [[nodiscard]] const std::vector<std::vector<std::uint64_t>>& errors() const noexcept { return m_errors; }
    [[nodiscard]] const std::vector<std::vector<std::uint64_t>>& stability_errors() const noexcept {
        return m_stability_errors;
    }
    [[nodiscard]] const std::vector<std::vector<std::uint64_t>>& duplicate_nonces() const noexcept {
        return m_duplicate_nonces;
    }
    [[nodiscard]] const std::vector<std::uint8_t>& chain_ids() const noexcept { return m_chain_ids; }
    [[nodiscard]] const std::vector<Instant>& window_start() const noexcept { return m_window_start; }
    [[nodiscard]] const std::vector<std::uint64_t>& measurement_epoch() const noexcept { return m_measurement_epoch; }
    [[nodiscard]] const std::vector<std::optional<float>>& board_temp_c() const noexcept { return m_board_temp_c; }
    [[nodiscard]] const std::vector<std::optional<Instant>>& board_temp_at() const noexcept { return m_board_temp_at; }

private:
    // Whether the chain in `slot` and its `chip` exist. Every list has the
    // chains' shape from construction on, so one list's check holds for all;
    // the chain count is the chain ids' (a byte each), whose size takes no
    // division.
    [[nodiscard]] bool counted(const std::optional<std::size_t>& slot, std::size_t chip) const noexcept {
        return slot && *slot < m_chain_ids.size() && chip < m_errors[*slot].size();
    }
    // Saturating: a counter at its top stays there.
    static void increment(std::uint64_t& counter) noexcept {
        counter += counter != std::numeric_limits<std::uint64_t>::max() ? 1 : 0;
    }

    const brovand_common::clock::Clock* m_clock;
    std::vector<std::vector<std::uint64_t>> m_nonces;
    std::vector<std::vector<std::uint64_t>> m_errors;
    std::vector<std::vector<std::uint64_t>> m_stability_errors;
    std::vector<std::vector<std::uint64_t>> m_duplicate_nonces;
    std::vector<std::uint8_t> m_chain_ids;
    std::vector<Instant> m_window_start;
    std::vector<std::uint64_t> m_measurement_epoch;
    std::vector<std::optional<float>> m_board_temp_c;
    std::vector<std::optional<Instant>> m_board_temp_at;
};

// ---- window verdicts -------------------------------------------------------------

enum class WindowVerdict : std::uint8_t {
    Stable = 0,
    Unstable = 1,
    LowConfidence = 2,
    CommunicationFaults = 3,
};

// Judges one window of a chain of `chip_count` chips against `max_error_pct`
// (percent). A window shorter than half of `expected_window_s` is
// LowConfidence; a chip at or above the threshold makes it Unstable at once;
// too few chips with data is CommunicationFaults when some silent chip had
// duplicates, else LowConfidence; a thin (under 8 samples) or silent chip
// leaves it LowConfidence.
[[nodiscard]] WindowVerdict stability_verdict(const ChipStatsSnapshot& window, std::uint8_t chip_count,
                                              double max_error_pct, double expected_window_s) noexcept;

// ---- step-up gate ----------------------------------------------------------------

// Pool acceptance over the rolling window and the worst per-chip hardware
// error rate, written by the engine's monitor.
struct RollingAcceptance {
    // A fraction: 0.02 is 2 %.
    std::optional<double> worst_chip_hw_err_rate;
    // Percent.
    double rolling_acceptance_pct = 0.0;

    friend bool operator==(const RollingAcceptance&, const RollingAcceptance&) = default;
};

// The engine's shared record with its reader-writer lock.
struct SharedRollingAcceptance {
    mutable std::shared_mutex lock;
    RollingAcceptance value;
};

// Whether a chip may be raised to `target_freq_mhz`: always without a record;
// otherwise only while acceptance is at least 99 % and the worst chip error
// rate is absent or below 2 % (NaN blocks). A refusal is logged.
[[nodiscard]] bool check_acceptance_gate(const SharedRollingAcceptance* acceptance, std::uint8_t chain_id,
                                         std::uint8_t chip, std::uint16_t target_freq_mhz);

// ---- limiter summary -------------------------------------------------------------

// The engine's per-chip runtime limits: the caps its limiters hold, the
// frequencies derived from them and the monitor's window counters. The engine
// keeps further fields of its own here.
struct ChipRuntimeLimits {
    std::optional<std::uint16_t> thermal_cap_mhz;
    std::optional<std::uint16_t> fan_clamp_mhz;
    std::optional<std::uint16_t> sensor_safety_cap_mhz;
    // Operating frequency of the chip's tuning profile.
    std::uint16_t profile_mhz = 0;
    // A thermal cap below profile_mhz holds the chip.
    bool thermally_derated = false;
    // After the caps; 0 when not set.
    std::uint16_t effective_mhz = 0;
    // Masked chips count in no average.
    bool excluded = false;
    // Monitor window counters, cleared whenever the limits are re-based.
    std::uint32_t deficit_windows = 0;
    std::uint32_t clean_windows = 0;
    std::uint32_t boost_attempts = 0;
    std::uint32_t error_windows = 0;
    std::uint32_t zero_nonce_windows = 0;
    // What the windows were worth: the nonces the silent run of windows
    // should have brought, and the nonces returned and expected since the
    // hashrate check's last verdict. A chip's nonces come at random, so a
    // verdict waits until there was enough to expect.
    double silent_expected = 0.0;
    std::uint64_t deficit_nonces = 0;
    double deficit_expected = 0.0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip = 0;
    // Chip id of the chain's family (0x1362), which picks its ladder.
    std::uint16_t chip_family = BM1387_FAMILY;
    // The chip's current maximum before the caps: lowered by back-offs,
    // raised by boost-back, re-based on profile_mhz.
    std::uint16_t base_mhz = 0;

    // Starts the hashrate check's count afresh.
    void clear_deficit() {
        deficit_windows = 0;
        deficit_nonces = 0;
        deficit_expected = 0.0;
    }

    friend bool operator==(const ChipRuntimeLimits&, const ChipRuntimeLimits&) = default;
};

// effective_mhz = min(base_mhz, every cap in force); thermally_derated with it.
void recompute_limits(ChipRuntimeLimits& entry) noexcept;

// Keyed by (chain id, chip index).
using ChipLimitsMap = std::map<std::pair<std::uint8_t, std::uint8_t>, ChipRuntimeLimits>;

// The entries of one chain in a map keyed by (chain id, chip index), by chip
// ascending: a walk over one chain that skips the others' entries.
template <class It>
struct ChainEntries {
    It first;
    It last;
    [[nodiscard]] It begin() const { return first; }
    [[nodiscard]] It end() const { return last; }
};
template <class Map>
[[nodiscard]] auto chain_entries(Map& map, std::uint8_t chain_id) {
    using Key = typename std::remove_const_t<Map>::key_type;
    return ChainEntries<decltype(map.begin())>{map.lower_bound(Key{chain_id, 0}), map.upper_bound(Key{chain_id, 0xFF})};
}

// Looks up the chips of one chain in a map keyed by (chain id, chip index)
// by ascending chip index, each lookup going on from where the last one
// stopped: a pass over the chain costs one walk over its entries rather than
// a tree search per chip. The map must keep the entry it stands on.
template <class Map>
class ChainCursor {
public:
    ChainCursor(Map& map, std::uint8_t chain_id) {
        const auto range = chain_entries(map, chain_id);
        m_it = range.first;
        m_end = range.last;
    }

    // The chip's value, or nullptr when the chain has no such chip. `chip`
    // never goes below the one of the previous lookup.
    [[nodiscard]] auto* find(std::uint8_t chip) {
        while (m_it != m_end && m_it->first.second < chip) ++m_it;
        return m_it != m_end && m_it->first.second == chip ? &m_it->second : nullptr;
    }

private:
    decltype(std::declval<Map&>().begin()) m_it;
    decltype(std::declval<Map&>().begin()) m_end;
};

// Re-bases every entry that has a chip in the tuner's profiles on that chip's
// operating frequency, then stores the active limiter (limiter_reason) and
// the average effective frequency of the entries not excluded and not 0
// (none without any) in the tuner.
void evaluate_limiters(tuner::AutoTuner& tuner, ChipLimitsMap& limits);

// "sensor_safety" when any entry has a sensor-safety cap, else "thermal",
// else "fan_clamp", else none.
[[nodiscard]] std::optional<std::string> limiter_reason(const ChipLimitsMap& limits);
// Mean effective_mhz of the entries not excluded and not at 0; none without any.
[[nodiscard]] std::optional<double> average_effective_mhz(const ChipLimitsMap& limits);

// Whether a failed command's error text looks worth another attempt
// (timeouts, dropped replies, I/O, NACK, bus, temporary or busy faults);
// only ASCII letters are case-folded.
[[nodiscard]] bool is_transient_fault_text(std::string_view text) noexcept;

}  // namespace brovand_autotuner::chip_stats

#pragma once
// Chip health after tuning: per chip a smoothed error rate, a smoothed ratio
// of returned to expected nonces and the back-offs the monitor made, turned
// into a score, a trend, the days left before the warning level and a
// five-step class. The engine's monitor feeds it windows and back-offs; the
// API builds one from the saved profiles as a baseline.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/profile.hpp>

namespace brovand_autotuner::chip_health {

// The monitor's retry test for voltage-setting errors lives with the
// statistics; named here too for the callers that reach it through health.
using chip_stats::is_transient_fault_text;

enum class ChipHealthStatus : std::uint8_t { Healthy = 0, Watch = 1, Warning = 2, Critical = 3, Dead = 4 };

// "Healthy", "Watch", "Warning", "Critical", "Dead".
[[nodiscard]] std::string_view status_text(ChipHealthStatus status) noexcept;

struct ChipHealthEntry {
    // Smoothed error fraction, 0 to 1, and its value before the latest window.
    double error_rate = 0.0;
    double prev_error_rate = 0.0;
    // Windows observed.
    std::uint64_t samples = 0;
    // Smoothed returned / expected nonces, each sample capped at 2. A sample
    // is taken once the windows since the last one were worth enough
    // expected nonces to read (silent windows count too); until the first,
    // the ratio stays 1.
    double hashrate_ratio = 1.0;
    std::uint64_t ratio_nonces = 0;
    double ratio_expected = 0.0;
    bool ratio_sampled = false;
    std::uint32_t backoff_count = 0;
    // Current frequency and the one in the chip's tuning profile.
    std::uint16_t freq_mhz = 0;
    std::uint16_t profile_mhz = 0;

    friend bool operator==(const ChipHealthEntry&, const ChipHealthEntry&) = default;
};

// One chip in a snapshot; the field names are the keys of its JSON form.
struct ChipHealth {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
    ChipHealthStatus status = ChipHealthStatus::Healthy;
    double health_score = 1.0;
    // Score change from the latest window; negative is worsening.
    double trend = 0.0;
    // Days until the score reaches 0.5 at the current trend (under a year).
    std::optional<double> estimated_days_to_warning;
    double error_rate_pct = 0.0;
    double hashrate_ratio = 1.0;
    std::uint32_t backoff_count = 0;
    std::uint16_t freq_mhz = 0;

    friend bool operator==(const ChipHealth&, const ChipHealth&) = default;
};

class ChipHealthTracker {
public:
    // One entry per chip of every profile, at the chip's operating frequency;
    // each chain's family from its chip type (0x1387 when it does not read).
    [[nodiscard]] static ChipHealthTracker from_profiles(
        const std::map<std::uint8_t, profile::TuningProfile>& profiles);

    // Folds one window of one chain into the entries of its chips; chips
    // without an entry are skipped.
    void observe_window(const chip_stats::ChipStatsSnapshot& window);

    // The monitor lowered the chip to `new_freq_mhz`; ignored for unknown chips.
    void record_backoff(std::uint8_t chain_id, std::uint8_t chip_index, std::uint16_t new_freq_mhz);

    // The chip now runs at `freq_mhz` (a ceiling moved it); ignored for
    // unknown chips.
    void set_current_freq(std::uint8_t chain_id, std::uint8_t chip_index, std::uint16_t freq_mhz);
    // Every entry's health, by (chain, chip) ascending.
    [[nodiscard]] std::vector<ChipHealth> snapshot() const;

    [[nodiscard]] const std::map<std::pair<std::uint8_t, std::uint8_t>, ChipHealthEntry>& entries() const noexcept {
        return m_entries;
    }
    [[nodiscard]] const std::map<std::uint8_t, std::uint16_t>& chain_families() const noexcept {
        return m_chain_families;
    }
    [[nodiscard]] double last_window_s() const noexcept { return m_last_window_s; }

private:
    std::map<std::pair<std::uint8_t, std::uint8_t>, ChipHealthEntry> m_entries;
    std::map<std::uint8_t, std::uint16_t> m_chain_families;
    double m_last_window_s = 60.0;
};

// The health of one entry, given the length of the latest window.
[[nodiscard]] ChipHealth chip_health_of(const ChipHealthEntry& entry, std::uint8_t chain_id, std::uint8_t chip_index,
                                        double last_window_s);

}  // namespace brovand_autotuner::chip_health

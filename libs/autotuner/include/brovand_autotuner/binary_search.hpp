#pragma once
// Per-chip frequency search: every chip of a chain looks, at once and one
// measurement window per round, for the highest frequency of its family's
// ladder at which its error rate stays below the threshold. Bisection narrows
// the ladder; once a chip has three usable observations a logistic fit of
// error rate against frequency may jump straight to the predicted limit.
// Grading then gives each chip its maximum stable frequency, an operating
// frequency with a safety margin and a grade.
//
// A chip that returns nothing, or too little to judge, keeps its frequency
// and bounds; it is never failed by a round.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/profile.hpp>

namespace brovand_autotuner::tuner {
struct AutoTuner;
}

namespace brovand_autotuner::binary_search {

// The candidate ladder of a chip family, ascending MHz. 0x1372 shares the
// 0x1373 ladder; families without their own (0x1387 included) use the
// default one.
[[nodiscard]] std::span<const std::uint16_t> frequency_grid(std::uint16_t chip_family) noexcept;

// Nonces per second a chip of `chip_family` returns at `freq_mhz` for window
// difficulty `difficulty` (0: the family's ticket difficulty).
[[nodiscard]] double expected_nonce_rate(double freq_mhz, std::uint16_t chip_family,
                                         std::uint32_t difficulty) noexcept;

// Nonces a chip should have returned before its returned / expected ratio is
// read: at 50 a healthy chip's ratio falls below 0.7 about once in 70 by
// chance alone, where a one-second window of an S9 chip (0.3 expected) reads
// 0 or 3.
inline constexpr double RATIO_EVIDENCE_NONCES = 50.0;

// What a round, the window rule and the grading read.
struct SearchSettings {
    double error_threshold_pct = 2.0;
    double safety_margin_pct = 5.0;
    std::uint16_t min_freq_mhz = 200;
    std::uint16_t max_freq_mhz = 750;
    // Read-only view of a static ladder.
    std::span<const std::uint16_t> grid;
    std::uint16_t nominal_mhz = 0;
    std::uint16_t chip_family = 0;

    // From the effective settings, with the family's ladder.
    [[nodiscard]] static SearchSettings from_config(const config::AutoTunerConfig& effective,
                                                    std::uint16_t nominal_mhz, std::uint16_t chip_family);

    // Ladder index of the highest value not above max(max_freq_mhz, 1), 0 when
    // none is.
    [[nodiscard]] std::uint32_t high_index() const noexcept;
    // The lowest index of the configured range, never above high_index().
    [[nodiscard]] std::uint32_t floor_index() const noexcept;
    // The ladder value at floor_index(); 0 for an empty ladder.
    [[nodiscard]] std::uint16_t floor_frequency() const noexcept;
};

struct ChipSearch {
    // Ladder index of the highest frequency found stable so far.
    std::optional<std::uint32_t> best_index;
    std::span<const std::uint16_t> ladder;
    // Valid nonces over all rounds.
    std::uint64_t nonces_counted = 0;
    // Percent, of the last window with samples.
    double error_rate = 0.0;
    // (frequency MHz, error fraction) of every decided window, in order.
    std::vector<std::pair<std::uint16_t, double>> observations;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t current = 0;
    bool done = false;
    std::uint8_t chip_index = 0;

    // The search's starting state: the whole configured range, testing its middle.
    [[nodiscard]] static ChipSearch initial(const SearchSettings& settings, std::uint8_t chip_index);

    // The frequency under test (0 only for an empty ladder).
    [[nodiscard]] std::uint16_t current_freq() const noexcept;
};

// Window length in seconds for about 10 nonces from the slowest chip still
// searching (the nominal frequency when none is), between 1 and 10.
[[nodiscard]] double recommended_window_s(std::uint16_t nominal_mhz, std::uint16_t chip_family,
                                          std::span<const ChipSearch> searches, std::uint32_t difficulty) noexcept;

// Runs one round on the chain's window; true when every search is done
// (also for none).
bool run_search_round(const SearchSettings& settings, std::span<ChipSearch> searches,
                      const chip_stats::ChipStatsSnapshot& window);

// (chip index, MHz) per search, in order: the frequency under test, or once
// done the best stable one (the floor frequency when none was stable).
[[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint16_t>> collect_chip_frequencies(
    const SearchSettings& settings, std::span<const ChipSearch> searches);

// One profile entry per search, in order, graded against the nominal frequency.
[[nodiscard]] std::vector<profile::ChipProfile> grade_chips(const SearchSettings& settings,
                                                            std::span<const ChipSearch> searches);

// Where a chip goes after a back-off: `backoff_step_mhz` below `current_mhz`
// (not below `min_freq_mhz`), snapped down onto the family's ladder, or
// `min_freq_mhz` itself when the ladder has nothing that low.
[[nodiscard]] std::uint16_t step_down_frequency(const config::AutoTunerConfig& effective, std::uint16_t current_mhz,
                                                std::uint16_t chip_family) noexcept;
// The same with the tuner's effective settings.
[[nodiscard]] std::uint16_t step_down_frequency(const tuner::AutoTuner& tuner, std::uint16_t current_mhz,
                                                std::uint16_t chip_family) noexcept;

}  // namespace brovand_autotuner::binary_search

#pragma once
// Aging detection: a long-term moving average of each chip's hardware-error
// fraction. A chip whose average stays above 0.3 % for ten evaluations in a
// row is flagged for re-characterization.

#include <brovand_autotuner/chip_stats.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace brovand_autotuner::aging_tracker {

using ChipKey = std::pair<std::uint8_t, std::uint8_t>;

class AgingTracker {
public:
    // Weight of the newest fraction, the fraction the average must stay
    // above, and for how many evaluations.
    double alpha = 0.01;
    double threshold = 0.003;
    std::uint32_t required_consecutive = 10;

    // Evaluates every chip of the snapshot that has both counters and a
    // result; logs and gives the chips this snapshot flagged.
    std::vector<ChipKey> update(const chip_stats::ChipStatsSnapshot& snapshot);
    // After their re-characterization: out of `flagged`, counts cleared,
    // averages kept.
    void unflag(std::span<const ChipKey> chips);

    [[nodiscard]] const std::vector<ChipKey>& flagged() const noexcept { return m_flagged; }
    [[nodiscard]] const std::map<ChipKey, double>& ema() const noexcept { return m_ema; }
    [[nodiscard]] const std::map<ChipKey, std::uint32_t>& consecutive_high() const noexcept {
        return m_consecutive_high;
    }

private:
    std::map<ChipKey, double> m_ema;
    std::map<ChipKey, std::uint32_t> m_consecutive_high;
    std::vector<ChipKey> m_flagged;
};

}  // namespace brovand_autotuner::aging_tracker

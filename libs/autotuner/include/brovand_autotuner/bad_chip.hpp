#pragma once
// The bad-chip supervisor: watches every chip's nonce output window by
// window, classifies chips as healthy, degraded, bad or missing, and decides
// what a hardware supervisor would do about them (downclock a chip,
// blacklist it, step the board down, reset the board, halt mining). It is a
// plain computation on its own state; the caller decides what, if anything,
// is done with the actions.

#include <brovand_autotuner/bad_chip_settings.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/config/actions.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace brovand_autotuner::bad_chip {

// Cores assumed for a chain whose family the catalogue does not list.
inline constexpr std::uint32_t FALLBACK_CORES = 114;
// Windows kept per chip.
inline constexpr std::size_t KEPT_WINDOWS = 12;

enum class ChipClass : std::uint8_t { Healthy = 0, Degraded = 1, Bad = 2, Missing = 3 };

struct ChipVerdictState {
    ChipClass chip_class = ChipClass::Healthy;
    std::optional<config::BlacklistReason> cause;
};

class BadChipSupervisor {
public:
    // `chain_chip_ids`: the chip family id of every chain; `nominal_mhz`: the
    // chains' nominal frequency.
    BadChipSupervisor(BadChipSettings settings, std::map<std::uint8_t, std::uint16_t> chain_chip_ids,
                      std::uint16_t nominal_mhz);

    // One window of one chain; never empty (NoOp when nothing else).
    [[nodiscard]] std::vector<config::BadChipAction> observe(const chip_stats::ChipStatsSnapshot& window);

    // The chip's class (healthy when never classified).
    [[nodiscard]] ChipVerdictState chip_state(std::uint8_t chain_id, std::uint16_t chip_index) const;

private:
    struct KeptWindow {
        std::uint64_t nonces = 0;
        double expected = 0.0;
        std::uint64_t hw_errors = 0;
    };
    struct ChipRecord {
        std::deque<KeptWindow> windows;
        std::uint32_t bad_verdicts = 0;
        std::uint32_t silent_windows = 0;
        std::uint32_t good_verdicts = 0;
    };
    using ChipKey = std::pair<std::uint8_t, std::uint16_t>;

    [[nodiscard]] double expected_per_window(const chip_stats::ChipStatsSnapshot& window) const;

    BadChipSettings m_settings;
    std::map<std::uint8_t, std::uint16_t> m_chain_chip_ids;
    std::uint16_t m_nominal_mhz;
    std::map<ChipKey, ChipRecord> m_records;
    std::map<ChipKey, ChipVerdictState> m_classes;
    std::map<std::uint8_t, std::uint32_t> m_reset_attempts;
};

}  // namespace brovand_autotuner::bad_chip

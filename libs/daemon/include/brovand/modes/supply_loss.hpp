#pragma once
// The rule every mode uses to tell a lost supply from dead sensors. A supply
// whose output is gone shows only as silence: the hash boards' sensors, their
// chips and the voltage controllers that run off it fall quiet together, and
// the supply itself (where there is anything to ask) fails to answer or
// reports its output down. Dead sensors leave the rest answering. One such
// tick may be a bus hiccup; several in a row are a lost supply, and mining
// stops with the rails off and no automatic restart.

#include <cstdint>

namespace brovand::modes {

// Thermal ticks in a row without any sign of the boards' supply before the
// run takes it for lost.
inline constexpr std::uint8_t SUPPLY_SILENT_TICKS = 2;

class SupplyLossWatch {
public:
    // One tick: whether anything showed the boards' supply is up (a board
    // reading, a chain reply, a controller or the supply answering). True
    // once SUPPLY_SILENT_TICKS ticks in a row showed nothing.
    bool tick(bool powered) {
        if (powered) {
            m_silent = 0;
            return false;
        }
        if (m_silent < UINT8_MAX) ++m_silent;
        return m_silent >= SUPPLY_SILENT_TICKS;
    }
    [[nodiscard]] std::uint8_t silent_ticks() const { return m_silent; }

private:
    std::uint8_t m_silent = 0;
};

}  // namespace brovand::modes

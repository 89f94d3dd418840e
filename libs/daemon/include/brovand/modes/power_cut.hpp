#pragma once
// What a run's stop proved about its hash-board rails, kept for whoever
// parks the fans after the run. A voltage controller that did not take its
// disable, or a supply switch that did not read back off, may leave a board
// powered until the controller's own watchdog acts; the fans must not drop
// to idle on such a board.

#include <atomic>

namespace brovand::modes {

class PowerCutRecord {
public:
    // The latest cut's word stands: one that failed and was then made good
    // leaves the rails off.
    void record(bool confirmed) noexcept { m_unconfirmed.store(!confirmed, std::memory_order_release); }
    // False once the latest cut told was not confirmed.
    [[nodiscard]] bool confirmed() const noexcept { return !m_unconfirmed.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_unconfirmed{false};
};

}  // namespace brovand::modes

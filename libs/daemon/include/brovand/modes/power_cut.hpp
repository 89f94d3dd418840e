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
    // For a stop that runs once: only a failure is told.
    void mark_unconfirmed() noexcept { m_unconfirmed.store(true, std::memory_order_release); }
    // For stops that repeat a cut of the same switch: the latest one's word
    // stands (a cut that failed and was then made good leaves it off).
    void record(bool confirmed) noexcept { m_unconfirmed.store(!confirmed, std::memory_order_release); }
    // True until a stop failed to prove one of its cuts.
    [[nodiscard]] bool confirmed() const noexcept { return !m_unconfirmed.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_unconfirmed{false};
};

}  // namespace brovand::modes

#pragma once
// The one firmware flash a unit may run at a time. Whoever starts a flash of
// the inactive slot holds the guard until the flashing tool has ended, so a
// second request cannot start a second writer on the same slot.

#include <atomic>
#include <memory>
#include <optional>

namespace brovand_api {

// Held while a flash is scheduled or running; released when dropped.
class FlashHold {
public:
    explicit FlashHold(std::shared_ptr<std::atomic<bool>> busy) : m_busy(std::move(busy)) {}
    FlashHold(FlashHold&& other) noexcept : m_busy(std::move(other.m_busy)) {}
    FlashHold& operator=(FlashHold&&) = delete;
    FlashHold(const FlashHold&) = delete;
    FlashHold& operator=(const FlashHold&) = delete;
    ~FlashHold() {
        if (m_busy) m_busy->store(false);
    }

private:
    std::shared_ptr<std::atomic<bool>> m_busy;
};

class FlashGuard {
public:
    // The hold, or none while another flash holds it.
    [[nodiscard]] std::optional<FlashHold> try_hold() const {
        bool expected = false;
        if (!m_busy->compare_exchange_strong(expected, true)) return std::nullopt;
        return std::optional<FlashHold>(std::in_place, m_busy);
    }
    [[nodiscard]] bool busy() const { return m_busy->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(false);
};

// The process's one guard: every API surface that flashes shares it.
[[nodiscard]] inline const FlashGuard& process_flash_guard() {
    static const FlashGuard guard;
    return guard;
}

}  // namespace brovand_api

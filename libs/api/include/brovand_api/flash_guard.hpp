#pragma once
// The one firmware flash a unit may run at a time. Whoever starts a flash of
// the inactive slot holds the guard until the flashing tool has ended, so a
// second request cannot start a second writer on the same slot, and a reboot
// or daemon restart cannot cut the write short.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace brovand_api {

// Who holds the guard: an upgrade's flash of the inactive slot, a restore to
// stock, or a reboot or daemon restart under way, which must neither cut a
// flash short nor have one start behind it.
enum class FlashHolder : std::uint8_t { None = 0, Flash = 1, Restart = 2, Restore = 3 };

// Held while a flash (or a reboot or restart) is scheduled or running;
// released when dropped.
class FlashHold {
public:
    explicit FlashHold(std::shared_ptr<std::atomic<FlashHolder>> holder) : m_holder(std::move(holder)) {}
    FlashHold(FlashHold&& other) noexcept : m_holder(std::move(other.m_holder)) {}
    FlashHold& operator=(FlashHold&&) = delete;
    FlashHold(const FlashHold&) = delete;
    FlashHold& operator=(const FlashHold&) = delete;
    ~FlashHold() {
        if (m_holder) m_holder->store(FlashHolder::None);
    }

private:
    std::shared_ptr<std::atomic<FlashHolder>> m_holder;
};

class FlashGuard {
public:
    // The hold, or none while another flash, reboot or restart holds it.
    [[nodiscard]] std::optional<FlashHold> try_hold(FlashHolder who = FlashHolder::Flash) const {
        FlashHolder expected = FlashHolder::None;
        if (!m_holder->compare_exchange_strong(expected, who)) return std::nullopt;
        return std::optional<FlashHold>(std::in_place, m_holder);
    }
    [[nodiscard]] bool busy() const { return holder() != FlashHolder::None; }
    [[nodiscard]] FlashHolder holder() const { return m_holder->load(); }

private:
    std::shared_ptr<std::atomic<FlashHolder>> m_holder = std::make_shared<std::atomic<FlashHolder>>(FlashHolder::None);
};

// Why a reboot, a daemon restart or a flash cannot start while `holder`
// holds the guard.
inline constexpr std::string_view REFUSED_WHILE_FLASHING =
    "A firmware write is scheduled or running: the unit is neither rebooted nor restarted until it has ended, since "
    "cutting it short could leave the flash half-written.";
inline constexpr std::string_view REFUSED_WHILE_RESTARTING = "A reboot or daemon restart is already under way.";
[[nodiscard]] constexpr std::string_view flash_guard_refusal(FlashHolder holder) {
    return holder == FlashHolder::Restart ? REFUSED_WHILE_RESTARTING : REFUSED_WHILE_FLASHING;
}

// The process's one guard: every API surface that flashes shares it.
[[nodiscard]] inline const FlashGuard& process_flash_guard() {
    static const FlashGuard guard;
    return guard;
}

}  // namespace brovand_api

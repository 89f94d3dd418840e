#pragma once
// A value set at most once, then read without locks from any thread, signal
// handlers included (get() is a single atomic load). A set that loses a race,
// or comes after the first, is ignored and reports failure. The cell neither
// moves nor copies, so readers can keep its address.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace brovand_common::sync {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;
    ~OnceCell() {
        if (m_state.load(std::memory_order_acquire) == SET) {
            std::destroy_at(slot());
        }
    }

    // True when this call stored the value; false (value dropped) when the
    // cell is set or being set already.
    [[nodiscard]] bool set(T value) {
        std::uint8_t expected = EMPTY;
        if (!m_state.compare_exchange_strong(expected, SETTING, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return false;
        }
        std::construct_at(slot(), std::move(value));
        m_state.store(SET, std::memory_order_release);
        return true;
    }

    // The value, or nullptr while unset (also while a set is still storing it).
    [[nodiscard]] const T* get() const noexcept {
        if (m_state.load(std::memory_order_acquire) != SET) {
            return nullptr;
        }
        return std::launder(reinterpret_cast<const T*>(m_storage));
    }

    [[nodiscard]] bool initialized() const noexcept { return get() != nullptr; }

private:
    static constexpr std::uint8_t EMPTY = 0;
    static constexpr std::uint8_t SETTING = 1;
    static constexpr std::uint8_t SET = 2;
    static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

    T* slot() noexcept { return reinterpret_cast<T*>(m_storage); }

    std::atomic<std::uint8_t> m_state{EMPTY};
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace brovand_common::sync

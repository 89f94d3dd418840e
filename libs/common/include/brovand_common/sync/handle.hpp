#pragma once
// The ends of a channel: each holds the channel's shared state and tells it
// when an end goes (destroyed or overwritten), so the other side can see the
// last sender or the receiver leave. A moved-from end holds nothing and tells
// nothing.

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace brovand_common::sync::detail {

// The error of a receive that can only end for want of a sender or by
// cancellation (oneshot and watch).
struct ClosedOrCancelled {
    enum class Kind { closed, cancelled };
    Kind kind = Kind::closed;
    // "channel closed" / "operation cancelled"
    [[nodiscard]] std::string_view message() const noexcept {
        return kind == Kind::closed ? "channel closed" : "operation cancelled";
    }
    friend bool operator==(const ClosedOrCancelled&, const ClosedOrCancelled&) = default;
};

// A move-only end. `Hooks::drop(State&) noexcept` runs once when the end goes
// and takes the state's mutex itself (so that values it takes out can be
// destroyed after the unlock).
template <class State, class Hooks>
class UniqueEnd {
public:
    UniqueEnd(UniqueEnd&&) noexcept = default;
    UniqueEnd& operator=(UniqueEnd&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    UniqueEnd(const UniqueEnd&) = delete;
    UniqueEnd& operator=(const UniqueEnd&) = delete;
    ~UniqueEnd() { drop(); }

protected:
    explicit UniqueEnd(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;

private:
    void drop() noexcept {
        if (m_state) {
            Hooks::drop(*m_state);
        }
    }
};

// A cloneable end whose copies the state counts in `m_senders` under
// `m_mutex`. `Hooks::last_gone(State&)` runs, with the mutex held, when the
// last copy goes.
template <class State, class Hooks>
class CountedEnd {
public:
    CountedEnd(const CountedEnd& other) : m_state(other.m_state) { add(); }
    CountedEnd(CountedEnd&&) noexcept = default;
    CountedEnd& operator=(const CountedEnd& other) {
        if (this != &other) {
            drop();
            m_state = other.m_state;
            add();
        }
        return *this;
    }
    CountedEnd& operator=(CountedEnd&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~CountedEnd() { drop(); }

protected:
    // The state counts the first end itself.
    explicit CountedEnd(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;

private:
    void add() {
        if (m_state) {
            std::lock_guard lock(m_state->m_mutex);
            ++m_state->m_senders;
        }
    }
    void drop() noexcept {
        if (!m_state) {
            return;
        }
        std::lock_guard lock(m_state->m_mutex);
        if (--m_state->m_senders == 0) {
            Hooks::last_gone(*m_state);
        }
    }
};

}  // namespace brovand_common::sync::detail

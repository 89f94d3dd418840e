#pragma once
// An input of the dispatcher's select loop over a channel that may be absent
// or may end (the job and command channels). Once the channel has ended, or
// when there is none, the input is never ready again: a closed channel would
// otherwise win every pass of the loop at once and keep it busy. A receive
// that loses the loop's draw leaves its value in the channel.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace brovand::work_dispatcher {

template <class T>
class Inbox {
public:
    // No channel: never ready.
    Inbox() = default;
    explicit Inbox(std::optional<brovand_common::sync::mpsc::Receiver<T>> receiver)
        : m_receiver(std::move(receiver)) {}

    // The channel exists and has not ended.
    [[nodiscard]] bool is_open() const noexcept { return m_receiver.has_value() && !m_ended; }

    // The next value. Without a channel, or once it has ended, waits until
    // the wait is cancelled. None only when the wait was cancelled.
    [[nodiscard]] brovand_common::runtime::Task<std::optional<T>> next() {
        if (is_open()) {
            auto recv = m_receiver->recv();
            std::optional<T> value = co_await std::move(recv);
            if (value) co_return value;
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
            m_ended = true;
        }
        auto never = m_never.cancelled();
        co_await std::move(never);
        co_return std::nullopt;
    }

    // For a select: completes once a value is held (true), or with false when
    // the wait was cancelled; never while the channel is absent or ended. The
    // value stays in the inbox until take(), so a branch that received it
    // and then lost the draw loses nothing: the next wait completes at once.
    [[nodiscard]] brovand_common::runtime::Task<bool> wait_ready() {
        if (m_held) co_return true;
        if (is_open()) {
            auto recv = m_receiver->recv();
            std::optional<T> value = co_await std::move(recv);
            if (value) {
                m_held = std::move(value);
                co_return true;
            }
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
            m_ended = true;
        }
        auto never = m_never.cancelled();
        co_await std::move(never);
        co_return false;
    }

    // Values waiting: the one held plus those still in the channel.
    [[nodiscard]] std::size_t depth() const {
        return (m_held ? 1 : 0) + (m_receiver ? m_receiver->len() : 0);
    }

    // The value wait_ready() holds, if any.
    [[nodiscard]] std::optional<T> take() { return std::exchange(m_held, std::nullopt); }

private:
    std::optional<T> m_held;
    std::optional<brovand_common::sync::mpsc::Receiver<T>> m_receiver;
    bool m_ended = false;
    // Never cancelled: what an ended input waits on.
    brovand_common::sync::CancellationToken m_never;
};

}  // namespace brovand::work_dispatcher

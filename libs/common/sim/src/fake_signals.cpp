/*
 * Replaces operating system signals with ones a test delivers by hand. listen() creates a stream
 * state that the returned stream owns and the source refers to weakly, so dropping the stream ends
 * the subscription. deliver() reaches each live stream of that signal: it wakes a parked recv() or
 * adds to a count that later recv() calls use up. The source's mutex guards its maps, and each
 * stream state has its own.
 */
#include <brovand_common/sim/fake_signals.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace brovand_common::sim {

namespace {

using runtime::Executor;
using runtime::Signal;
using runtime::Task;

// One stream: deliveries not yet received and the recv waiting, if any.
struct StreamState {
    std::mutex mutex;
    std::size_t pending = 0;
    std::optional<runtime::detail::Parked> waiter;

    void deliver() {
        std::optional<runtime::detail::Parked> woken;
        {
            std::lock_guard lock(mutex);
            if (waiter) {
                // Taken out under the lock, so two deliveries cannot wake the same waiter; the
                // second finds none and is counted. The wake-up itself happens unlocked, because
                // the cancel callback given to park() takes this mutex.
                woken = std::exchange(waiter, std::nullopt);
            } else {
                ++pending;
            }
        }
        if (woken && !runtime::detail::unpark(*woken, {})) {
            // The waiter was gone (cancelled just now): keep the delivery.
            std::lock_guard lock(mutex);
            ++pending;
        }
    }
};

class FakeSignalStream final : public runtime::SignalStream {
public:
    explicit FakeSignalStream(std::shared_ptr<StreamState> state) : m_state(std::move(state)) {}

    Task<void> recv() override { return wait(m_state); }

private:
    // Static with the state passed by value: the coroutine keeps the state alive even if the
    // stream object goes away while it is suspended.
    static Task<void> wait(std::shared_ptr<StreamState> state) {
        const Executor executor = co_await boost::asio::this_coro::executor;
        auto initiate = [state, executor](auto handler) {
            // Held from the check of the count until the waiter is stored; a delivery in between
            // would otherwise be counted while recv() goes to sleep.
            std::unique_lock lock(state->mutex);
            if (state->pending > 0) {
                // Two deliveries before the first recv() leave 2 here: two calls complete without
                // parking and the third one waits.
                --state->pending;
                lock.unlock();
                runtime::detail::complete_later(executor, runtime::detail::WaitHandler(std::move(handler)), {});
                return;
            }
            // Weak, since the state holds the waiter and a strong reference in its callback could
            // keep the state alive through itself.
            std::weak_ptr<StreamState> weak = state;
            state->waiter = runtime::detail::park(executor, runtime::detail::WaitHandler(std::move(handler)), [weak] {
                if (auto s = weak.lock()) {
                    std::lock_guard guard(s->mutex);
                    s->waiter.reset();
                }
            });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                             void(boost::system::error_code)>(std::move(initiate),
                                                                              boost::asio::use_awaitable_t<Executor>{});
    }

    std::shared_ptr<StreamState> m_state;
};

}  // namespace

struct FakeSignalSource::State {
    mutable std::mutex mutex;
    std::map<Signal, Error> failures;
    std::multimap<Signal, std::weak_ptr<StreamState>> streams;

    // Returns strong references gathered under the source's mutex, so callers lock the individual
    // streams after it is released and no stream vanishes meanwhile.
    std::vector<std::shared_ptr<StreamState>> live(Signal signal) const {
        std::vector<std::shared_ptr<StreamState>> out;
        std::lock_guard lock(mutex);
        auto [first, last] = streams.equal_range(signal);
        for (auto it = first; it != last; ++it) {
            if (auto stream = it->second.lock()) out.push_back(std::move(stream));
        }
        return out;
    }
};

FakeSignalSource::FakeSignalSource() : m_state(std::make_shared<State>()) {}

FakeSignalSource::~FakeSignalSource() = default;

Result<std::unique_ptr<runtime::SignalStream>> FakeSignalSource::listen(Signal signal) {
    std::lock_guard lock(m_state->mutex);
    if (auto it = m_state->failures.find(signal); it != m_state->failures.end()) {
        // The entry stays, so later attempts for this signal fail as well.
        return std::unexpected(it->second);
    }
    // Clears out entries of streams already destroyed, for any signal, so repeated listening does
    // not pile them up.
    std::erase_if(m_state->streams, [](const auto& entry) { return entry.second.expired(); });
    auto stream = std::make_shared<StreamState>();
    m_state->streams.emplace(signal, stream);
    return std::make_unique<FakeSignalStream>(std::move(stream));
}

void FakeSignalSource::fail_registration(Signal signal, Error error) {
    std::lock_guard lock(m_state->mutex);
    m_state->failures.insert_or_assign(signal, std::move(error));
}

void FakeSignalSource::deliver(Signal signal) {
    // Without a live stream the signal is lost; a later listen() starts with nothing pending.
    for (const std::shared_ptr<StreamState>& stream : m_state->live(signal)) stream->deliver();
}

std::size_t FakeSignalSource::listeners(Signal signal) const { return m_state->live(signal).size(); }

std::size_t FakeSignalSource::waiting(Signal signal) const {
    std::size_t count = 0;
    for (const std::shared_ptr<StreamState>& stream : m_state->live(signal)) {
        std::lock_guard lock(stream->mutex);
        if (stream->waiter) ++count;
    }
    return count;
}

}  // namespace brovand_common::sim

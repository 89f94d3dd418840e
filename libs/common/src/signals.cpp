/*
 * Turns operating system signals into awaitable streams on Boost.Asio. Listening maps the
 * requested Signal to its platform number, registers a fresh signal_set for it and returns a
 * stream that shares the set, whose recv completes on one delivery. The source holds a reference
 * too, so the registration outlasts a dropped stream.
 */
#include <brovand_common/signals.hpp>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>
#include <vector>

namespace brovand_common::runtime {

int signal_number(Signal signal) {
    switch (signal) {
        case Signal::Interrupt:
            return SIGINT;
        case Signal::Terminate:
            return SIGTERM;
    }
    // Reached only by a value that matches no case, which is then treated as SIGTERM.
    return SIGTERM;
}

std::string_view signal_name(Signal signal) {
    switch (signal) {
        case Signal::Interrupt:
            return "SIGINT";
        case Signal::Terminate:
            return "SIGTERM";
    }
    return "SIGTERM";
}

namespace {

class RealSignalStream final : public SignalStream {
public:
    explicit RealSignalStream(std::shared_ptr<boost::asio::signal_set> set) : m_set(std::move(set)) {}

    Task<void> recv() override { return wait(m_set); }

private:
    // Static with the pointer taken by value, so the coroutine frame co-owns the set and a
    // suspended wait outlives the stream.
    static Task<void> wait(std::shared_ptr<boost::asio::signal_set> set) {
        (void)co_await set->async_wait(boost::asio::use_awaitable_t<Executor>{});
    }

    std::shared_ptr<boost::asio::signal_set> m_set;
};

}  // namespace

struct RealSignalSource::Impl {
    explicit Impl(Executor ex) : executor(std::move(ex)) {}

    Executor executor;
    std::mutex mutex;
    // Each stream has a set of its own, so that each sees every delivery;
    // the source keeps them all registered.
    std::vector<std::shared_ptr<boost::asio::signal_set>> sets;
};

RealSignalSource::RealSignalSource(Executor executor) : m_impl(std::make_unique<Impl>(std::move(executor))) {}

RealSignalSource::~RealSignalSource() = default;

Result<std::unique_ptr<SignalStream>> RealSignalSource::listen(Signal signal) {
    auto set = std::make_shared<boost::asio::signal_set>(m_impl->executor);
    boost::system::error_code ec;
    (void)set->add(signal_number(signal), ec);
    // Returning before the set is stored lets a failed one be destroyed here.
    if (ec) return std::unexpected(detail::error_from(ec));
    {
        std::lock_guard lock(m_impl->mutex);
        // Copies the pointer, since the stream takes over the local one below.
        m_impl->sets.push_back(set);
    }
    return std::make_unique<RealSignalStream>(std::move(set));
}

}  // namespace brovand_common::runtime

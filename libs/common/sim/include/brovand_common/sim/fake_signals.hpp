#pragma once
// A signal source that tests drive: signals arrive when the test delivers
// them, and a registration can be made to fail the way the operating system
// refuses a handler.

#include <brovand_common/error.hpp>
#include <brovand_common/signals.hpp>

#include <cstddef>
#include <memory>

namespace brovand_common::sim {

class FakeSignalSource final : public runtime::SignalSource {
public:
    FakeSignalSource();
    ~FakeSignalSource() override;
    FakeSignalSource(const FakeSignalSource&) = delete;
    FakeSignalSource& operator=(const FakeSignalSource&) = delete;

    [[nodiscard]] Result<std::unique_ptr<runtime::SignalStream>> listen(runtime::Signal signal) override;

    // Later registrations of `signal` fail with `error` (by default the text
    // of EINVAL, "Invalid argument (os error 22)").
    void fail_registration(runtime::Signal signal, Error error = Error::from_errno(22));

    // One delivery of `signal` to every live stream of it: a waiting recv
    // completes, otherwise the stream keeps it for its next recv.
    void deliver(runtime::Signal signal);

    // Live streams of `signal`, and how many of them wait in recv right now.
    [[nodiscard]] std::size_t listeners(runtime::Signal signal) const;
    [[nodiscard]] std::size_t waiting(runtime::Signal signal) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace brovand_common::sim

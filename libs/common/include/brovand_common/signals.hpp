#pragma once
// Streams of the process signals that stop the daemon in order (SIGINT,
// SIGTERM), behind a small interface so that tests deliver signals on demand.

#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string_view>

namespace brovand_common::runtime {

enum class Signal { Interrupt, Terminate };

[[nodiscard]] int signal_number(Signal signal);
// "SIGINT", "SIGTERM".
[[nodiscard]] std::string_view signal_name(Signal signal);

class SignalStream {
public:
    virtual ~SignalStream() = default;
    // Completes at the next delivery; deliveries that came while nobody was
    // waiting are kept for the following calls. Cancelling the wait ends it
    // with operation_aborted the asio way and loses no delivery.
    [[nodiscard]] virtual Task<void> recv() = 0;
};

class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Registers a handler for `signal`; every stream sees every delivery made
    // after it was created. Fails when the operating system refuses.
    [[nodiscard]] virtual Result<std::unique_ptr<SignalStream>> listen(Signal signal) = 0;
};

// The process's signals through asio. Handlers stay registered as long as the
// source or one of its streams lives, so a signal arriving after its stream
// was dropped neither kills the process nor does anything else: keep the
// source for the life of the daemon.
class RealSignalSource final : public SignalSource {
public:
    explicit RealSignalSource(Executor executor);
    ~RealSignalSource() override;
    RealSignalSource(const RealSignalSource&) = delete;
    RealSignalSource& operator=(const RealSignalSource&) = delete;

    [[nodiscard]] Result<std::unique_ptr<SignalStream>> listen(Signal signal) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brovand_common::runtime

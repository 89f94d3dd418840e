#include <brovand/entry/signal_task.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

namespace brovand::main {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Signal;
using brovand_common::runtime::SignalSource;
using brovand_common::runtime::SignalStream;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand::main";

void write_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Waits for SIGINT. A refused handler counts as its arrival: the daemon then
// has no way left to be stopped by the operator except this.
Task<void> wait_interrupt(std::shared_ptr<SignalSource> signals) {
    brovand_common::Result<std::unique_ptr<SignalStream>> stream = signals->listen(Signal::Interrupt);
    if (!stream) co_return;
    std::unique_ptr<SignalStream> interrupt = std::move(*stream);
    co_await interrupt->recv();
}

Task<void> wait_stream(std::shared_ptr<SignalStream> stream) { co_await stream->recv(); }

}  // namespace

Task<void> signal_task(std::shared_ptr<SignalSource> signals, brovand_common::sync::CancellationToken shutdown) {
    brovand_common::Result<std::unique_ptr<SignalStream>> terminate = signals->listen(Signal::Terminate);
    if (!terminate) {
        write_stderr(fmt::format("brovand: SIGTERM handler registration failed ({}) — falling back to SIGINT-only "
                                 "shutdown\n",
                                 terminate.error().display_chain()));
        co_await wait_interrupt(signals);
        BROVAND_INFO(TARGET, "Received SIGINT, initiating graceful shutdown");
    } else {
        std::shared_ptr<SignalStream> term_stream = std::move(*terminate);
        auto first = co_await brovand_common::runtime::select(wait_interrupt(signals), wait_stream(term_stream));
        if (first.index() == 0) {
            BROVAND_INFO(TARGET, "Received SIGINT, initiating graceful shutdown");
        } else {
            BROVAND_INFO(TARGET, "Received SIGTERM, initiating graceful shutdown");
        }
    }
    shutdown.cancel();
}

}  // namespace brovand::main

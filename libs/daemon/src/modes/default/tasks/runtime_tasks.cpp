#include <brovand/modes/default/tasks/runtime_tasks.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <variant>

namespace brovand::daemon {

namespace bsync = brovand_common::sync;
using brovand_common::runtime::select;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// Takes whatever arrives until the token is cancelled or every sender is gone.
template <class T>
Task<void> drain_queue(CancellationToken shutdown, bsync::mpsc::Receiver<T> inputs) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), inputs.recv());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
    }
}

// Follows a latest-value channel until the token is cancelled or the
// channel's sender is gone.
template <class T>
Task<void> follow_channel(CancellationToken shutdown, bsync::watch::Receiver<T> inputs) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), inputs.changed());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
        (void)inputs.borrow_and_update();
    }
}

}  // namespace

}  // namespace brovand::daemon

#pragma once
// The orderly stop on SIGINT or SIGTERM: one task waits for the first of the
// two, logs which one came, cancels the shutdown token and ends.

#include <brovand_common/runtime.hpp>
#include <brovand_common/signals.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <memory>

namespace brovand::main {

// Spawned once by the start-up sequence with a clone of the shutdown token.
// Handles one signal only. The caller keeps `signals` (the process's
// RealSignalSource) alive for the life of the process, so that a second
// SIGINT or SIGTERM after this task ended finds a handler and does nothing.
// When SIGTERM cannot be registered it says so on stderr and waits for
// SIGINT alone.
[[nodiscard]] brovand_common::runtime::Task<void> signal_task(
    std::shared_ptr<brovand_common::runtime::SignalSource> signals, brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::main

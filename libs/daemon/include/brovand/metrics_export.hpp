#pragma once
// The metrics exporter of the mining run: follows the runtime state and the
// power reading for the metrics routes. The run keeps its handle until the
// run ends.

#include <brovand/daemon/power_reading.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

namespace brovand::metrics_export {

// Spawns the exporter into `scope`; it ends when the token is cancelled or
// the runtime-state channel closes.
[[nodiscard]] brovand_common::runtime::JoinHandle<void> spawn_metrics_exporter(
    brovand_common::runtime::TaskScope& scope, brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power);

}  // namespace brovand::metrics_export

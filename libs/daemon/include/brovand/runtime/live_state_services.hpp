#pragma once
// What the modes whose run does not publish it themselves (the serial, hybrid
// and BeagleBone modes, and a unit left in management-only after a failed
// run) serve of their live state beside the API: the "stats" message, which
// the WebSocket stream and the MQTT publisher read, and the gRPC read
// snapshot.

#include <brovand/config/config.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_grpc/control.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <memory>

namespace brovand::runtime {

// Every second until `shutdown` (or until the task's scope stops): the stats
// message of the runtime state the API serves, with the API's live power
// reading when it has one, on the API's stats channel. The uptime is the
// state's own; the energy counts live power only. Needs `state->clock`.
[[nodiscard]] brovand_common::runtime::Task<void> stats_stream_task(std::shared_ptr<brovand_api::AppState> state,
                                                                    brovand_common::sync::CancellationToken shutdown);

// Starts both in `scope` over the API state of a mode's live state: the stats
// stream, and, with [api.grpc] enabled and the read slot of `grpc_slots`
// still empty, the gRPC read-snapshot publisher (no write delegate: gRPC
// writes are the default run's). A slot a run filled before keeps its reader.
void start_live_state_services(brovand_common::runtime::TaskScope& scope, const config::BrovandConfig& config,
                               std::shared_ptr<brovand_api::AppState> state,
                               std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots,
                               brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::runtime

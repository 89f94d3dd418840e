#pragma once
// The live "stats" message for the modes whose run does not publish one (the
// serial, hybrid and BeagleBone modes, and a unit left in management-only
// after a failed run): the WebSocket stream and the MQTT publisher read the
// API's stats channel, which would otherwise stay silent there.

#include <brovand_api/state.hpp>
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

}  // namespace brovand::runtime

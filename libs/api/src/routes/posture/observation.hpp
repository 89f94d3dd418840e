#pragma once
// What the read-only observation routes (fleet, posture, block view) share:
// copies of the state's records taken one lock at a time, the wall clock in
// milliseconds and the sorted-key JSON answer.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>

namespace brovand_api::rest::observation {

using brovand_common::num::saturating_add;

[[nodiscard]] brovand_api_types::OperatingMode current_mode(const AppState& state);
// The latest MinerState, copied under the channel's read lock.
[[nodiscard]] MinerState miner_copy(const AppState& state);
// The latest live power reading; the empty one where the run publishes none.
[[nodiscard]] LivePowerState live_power_copy(const AppState& state);
// Milliseconds since the Unix epoch from the state's clock; 0 before 1970.
[[nodiscard]] std::uint64_t now_ms(const AppState& state);
// The mining-pipeline snapshot as the routes may show it at `now_ms`. The
// state carries no snapshot receiver yet, so this is the disabled snapshot
// stamped with `now_ms`; the publisher's copy replaces it here once the API
// state holds the receiver.
[[nodiscard]] brovand_api_types::MiningPipelineSnapshot pipeline_snapshot(const AppState& state,
                                                                          std::uint64_t now_ms);
// 200 application/json, keys of every object in byte order.
[[nodiscard]] http::Response json_answer(const nlohmann::json& document);

}  // namespace brovand_api::rest::observation

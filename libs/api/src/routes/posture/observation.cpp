#include "observation.hpp"

#include <brovand_api/routes/pipeline/pipeline.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

namespace brovand_api::rest::observation {

brovand_api_types::OperatingMode current_mode(const AppState& state) {
    return state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
}

MinerState miner_copy(const AppState& state) { return *state.runtime_rx.borrow(); }

LivePowerState live_power_copy(const AppState& state) {
    return state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
}

std::uint64_t now_ms(const AppState& state) {
    const auto wall = brovand_common::clock::wall_now_or_system(state.clock);
    return brovand_common::clock::unix_ms(wall);
}

brovand_api_types::MiningPipelineSnapshot pipeline_snapshot(const AppState& state, std::uint64_t now) {
    return read_pipeline_snapshot(state.mining_pipeline_snapshot_rx, now, state.snapshot_stale_after_ms);
}

http::Response json_answer(const nlohmann::json& document) {
    return http::Response::json(200, brovand_common::json::to_string(document));
}

}  // namespace brovand_api::rest::observation

#pragma once
// Helpers shared by the classic command builders.

#include <brovand_api/miner_state.hpp>
#include <brovand_api/state.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace brovand_api::cgminer::detail {

// A real as the replies write it: null when not finite.
[[nodiscard]] inline nlohmann::json real(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The chain's one temperature widened exactly; absent reads as NaN.
[[nodiscard]] inline double chain_temp(const ChainState& chain) {
    return chain.temp_c ? static_cast<double>(*chain.temp_c) : std::nan("");
}

[[nodiscard]] inline std::string chain_name(const ChainState& chain) { return "chain" + std::to_string(chain.id); }

// A copy taken under the read lock, released before anything is built.
[[nodiscard]] inline MinerState miner_state_copy(const AppState& state) { return *state.runtime_rx.borrow(); }

[[nodiscard]] inline std::size_t chain_count(const AppState& state) { return state.runtime_rx.borrow()->chains.size(); }

}  // namespace brovand_api::cgminer::detail

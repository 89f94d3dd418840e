#pragma once
// The pool-configuration save that every pool change ends in: it drops blank
// URLs, refuses an empty list or more than three pools, orders the pools by
// priority, checks the hashrate split and writes the [pool] section.

#include <brovand_api/rest/pool_config.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/runtime.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api::rest {

// The pools as saved, primary first and never empty, or the refusal.
// Not built yet: fails with "save_pool_config is not built yet".
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::vector<PoolRequest>, std::string>> save_pool_config(
    std::shared_ptr<AppState> state, std::vector<PoolRequest> pools, std::optional<HashrateSplitRequest> split);

}  // namespace brovand_api::rest

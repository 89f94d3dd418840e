#pragma once
// The pool-configuration save that every pool change ends in: it drops blank
// URLs, refuses an empty list or more than three pools, orders the pools by
// priority, checks the hashrate split and every entry as the configuration
// loader will, and writes the [pool] section. It records no audit events:
// each caller records them itself.

#include <brovand_api/config/pool_config.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

struct AppliedHashrateSplit {
    std::uint64_t cycle_duration_s = 0;
    std::uint16_t primary_bps = 0;
    std::uint16_t secondary_bps = 0;

    friend bool operator==(const AppliedHashrateSplit&, const AppliedHashrateSplit&) = default;
};

struct SavedPoolConfig {
    // One to three pools in their final order: `priority` is the position,
    // `split_bps` as the save set it.
    std::vector<PoolRequest> pools;
    std::optional<AppliedHashrateSplit> split;

    friend bool operator==(const SavedPoolConfig&, const SavedPoolConfig&) = default;
};

struct PoolSaveError {
    // 400: the request was refused and nothing was written; 500: the write
    // failed and the file is as it was.
    std::uint16_t status = 400;
    std::string message;

    friend bool operator==(const PoolSaveError&, const PoolSaveError&) = default;
};

// The whole save on the calling thread, under the configuration-file lock
// from the load until the write. Blocks on file I/O.
[[nodiscard]] std::expected<SavedPoolConfig, PoolSaveError> save_pool_config_now(
    const brovand_common::fs::Root& root, std::vector<PoolRequest> pools, std::optional<HashrateSplitRequest> split);

// The same on the blocking pool, under the state's root.
[[nodiscard]] brovand_common::runtime::Task<std::expected<SavedPoolConfig, PoolSaveError>> save_pool_config(
    std::shared_ptr<AppState> state, std::vector<PoolRequest> pools, std::optional<HashrateSplitRequest> split);

inline constexpr const char* POOL_SAVE_SUGGESTION =
    "Check the pool URL format, worker name, and failover split settings.";

// The 200 answer of a save (keys in byte order): config_path,
// hashrate_split, message, pool, pools, status. Passwords are never echoed.
[[nodiscard]] nlohmann::json saved_pool_answer(const SavedPoolConfig& saved);

// The error answer of a failed save: 400 "pool_validation" with the
// suggestion, any other status "pool_config_write_failed".
[[nodiscard]] nlohmann::json pool_save_error_body(const PoolSaveError& error);

}  // namespace brovand_api::rest

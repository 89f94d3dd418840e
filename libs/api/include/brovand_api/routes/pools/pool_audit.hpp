#pragma once
// The audit record of a pool save: the pool configuration pictured before
// (from the file) and after (from what was saved) in one comparable form,
// the names of the keys that changed, and the events recorded from them.
// Secret values are compared but never recorded.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/pools/pool_save.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api::rest {

struct PoolEntrySnapshot {
    // Trimmed; never empty.
    std::string url;
    std::string worker;
    // Kept for the comparison only.
    std::string password;
    // Trimmed; absent when missing or blank.
    std::optional<std::string> protocol;
    std::optional<std::string> sv2_url;
    std::optional<std::uint16_t> split_bps;

    friend bool operator==(const PoolEntrySnapshot&, const PoolEntrySnapshot&) = default;
};

struct PoolConfigSnapshot {
    // Slot order: "pool.primary", "pool.failover1", "pool.failover2".
    std::vector<PoolEntrySnapshot> entries;
    std::optional<std::string> routing_mode;
    std::optional<std::uint64_t> split_cycle_duration_s;

    friend bool operator==(const PoolConfigSnapshot&, const PoolConfigSnapshot&) = default;
};

// The configuration file's pools now (the primary file when it exists, else
// the fallback). An unreadable or unusable file is the empty picture. Blocks
// on the file read.
[[nodiscard]] PoolConfigSnapshot read_pool_config_snapshot(const brovand_common::fs::Root& root);

// What the save wrote, in the same form.
[[nodiscard]] PoolConfigSnapshot pool_snapshot_from_request(const std::vector<PoolRequest>& pools,
                                                            std::optional<std::uint64_t> split_cycle_duration_s);

// "pool.primary.url", "pool.failover1.added", "pool.failover2.removed",
// "pool.routing_mode", ... in slot then field order.
[[nodiscard]] std::vector<std::string> diff_pool_config(const PoolConfigSnapshot& before,
                                                        const PoolConfigSnapshot& after);

[[nodiscard]] brovand_api_types::audit_log::PoolConfigWrite pool_config_write_event(
    std::size_t pool_count, std::vector<std::string> changed_fields);

// After a successful save: records `pool_config_write` and, when the saved
// primary URL differs byte for byte from `previous_url` (the URL the pool
// connection used before the save), `pool_switch`, both by
// "rest_dashboard".
[[nodiscard]] brovand_common::runtime::Task<void> record_pool_save_audit(std::shared_ptr<AppState> state,
                                                                        PoolConfigSnapshot before,
                                                                        SavedPoolConfig saved,
                                                                        std::string previous_url);

// The pool change every surface makes once its own gate passed: copies the
// URL in use, pictures the file, saves, logs, records the audit events and
// answers 200 with the saved pools, or the save's error answer (400
// "pool_validation", 500 "pool_config_write_failed").
[[nodiscard]] brovand_common::runtime::Task<http::Response> save_pools_audited(
    std::shared_ptr<AppState> state, std::vector<PoolRequest> pools, std::optional<HashrateSplitRequest> split);

}  // namespace brovand_api::rest

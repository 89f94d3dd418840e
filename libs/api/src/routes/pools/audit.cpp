#include <brovand_api/routes/pools/pool_audit.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/routes/pools/configured_pools.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace brovand_api::rest {

namespace {

namespace audit = brovand_api_types::audit_log;
namespace text = brovand_common::text;

constexpr std::string_view ACTOR = "rest_dashboard";
constexpr std::array<std::string_view, 3> SLOT_NAMES{"pool.primary", "pool.failover1", "pool.failover2"};

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view t = text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> text_of(const TomlValue& table, std::string_view key) {
    const TomlValue* v = table_get(table, key);
    if (v == nullptr || !is_string(*v)) return std::nullopt;
    return v->text;
}

std::optional<PoolEntrySnapshot> entry_of(const TomlValue& table) {
    std::optional<std::string> url = trimmed_text(text_of(table, "url"));
    if (!url) return std::nullopt;
    PoolEntrySnapshot entry;
    entry.url = std::move(*url);
    entry.worker = text_of(table, "worker").value_or(std::string());
    entry.password = text_of(table, "password").value_or(std::string());
    entry.protocol = trimmed_text(text_of(table, "protocol"));
    entry.sv2_url = trimmed_text(text_of(table, "sv2_url"));
    const TomlValue* split = table_get(table, "split_bps");
    if (split != nullptr && is_integer(*split) && split->integer >= 0 &&
        split->integer <= std::numeric_limits<std::uint16_t>::max()) {
        entry.split_bps = static_cast<std::uint16_t>(split->integer);
    }
    return entry;
}

}  // namespace

PoolConfigSnapshot read_pool_config_snapshot(const brovand_common::fs::Root& root) {
    PoolConfigSnapshot out;
    auto raw = brovand_common::fs::read_to_string(root, config_read_path(root));
    if (!raw) return out;
    auto document = parse_config_text(*raw);
    if (!document || !is_table(*document)) return out;
    const TomlValue* pool = table_get(*document, "pool");
    if (pool == nullptr || !is_table(*pool)) return out;
    if (auto entry = entry_of(*pool)) out.entries.push_back(std::move(*entry));
    for (std::string_view key : {"failover1", "failover2"}) {
        const TomlValue* failover = table_get(*pool, key);
        if (failover == nullptr || !is_table(*failover)) continue;
        if (auto entry = entry_of(*failover)) out.entries.push_back(std::move(*entry));
    }
    out.routing_mode = trimmed_text(text_of(*pool, "routing_mode"));
    if (const TomlValue* cycle = table_get(*pool, "split_cycle_duration_s");
        cycle != nullptr && is_integer(*cycle) && cycle->integer >= 0) {
        out.split_cycle_duration_s = static_cast<std::uint64_t>(cycle->integer);
    }
    return out;
}

PoolConfigSnapshot pool_snapshot_from_request(const std::vector<PoolRequest>& pools,
                                              std::optional<std::uint64_t> split_cycle_duration_s) {
    PoolConfigSnapshot out;
    for (const PoolRequest& pool : pools) {
        out.entries.push_back(PoolEntrySnapshot{std::string(text::trim(pool.url)), pool.worker, pool.password,
                                                trimmed_text(pool.protocol), trimmed_text(pool.sv2_url),
                                                pool.split_bps});
    }
    if (split_cycle_duration_s) {
        out.routing_mode = "weighted_split";
        out.split_cycle_duration_s = split_cycle_duration_s;
    }
    return out;
}

std::vector<std::string> diff_pool_config(const PoolConfigSnapshot& before, const PoolConfigSnapshot& after) {
    std::vector<std::string> changed;
    const std::size_t slots = std::max(before.entries.size(), after.entries.size());
    for (std::size_t i = 0; i < slots; ++i) {
        // Pictures hold at most three entries; a longer one names its
        // further slots alike.
        const std::string slot(i < SLOT_NAMES.size() ? SLOT_NAMES[i] : std::string_view("pool.extra"));
        const bool had = i < before.entries.size();
        const bool has = i < after.entries.size();
        if (had && !has) {
            changed.push_back(slot + ".removed");
            continue;
        }
        if (!had) {
            changed.push_back(slot + ".added");
            continue;
        }
        const PoolEntrySnapshot& a = before.entries[i];
        const PoolEntrySnapshot& b = after.entries[i];
        if (a.url != b.url) changed.push_back(slot + ".url");
        if (a.worker != b.worker) changed.push_back(slot + ".worker");
        if (a.password != b.password) changed.push_back(slot + ".password");
        if (a.protocol != b.protocol) changed.push_back(slot + ".protocol");
        if (a.sv2_url != b.sv2_url) changed.push_back(slot + ".sv2_url");
        if (a.split_bps != b.split_bps) changed.push_back(slot + ".split_bps");
    }
    if (before.routing_mode != after.routing_mode) changed.emplace_back("pool.routing_mode");
    if (before.split_cycle_duration_s != after.split_cycle_duration_s) {
        changed.emplace_back("pool.split_cycle_duration_s");
    }
    return changed;
}

audit::PoolConfigWrite pool_config_write_event(std::size_t pool_count, std::vector<std::string> changed_fields) {
    return audit::PoolConfigWrite{static_cast<std::uint8_t>(std::min<std::size_t>(pool_count, 255)),
                                  std::move(changed_fields), {"pool.*.worker", "pool.*.password"}};
}

brovand_common::runtime::Task<void> record_pool_save_audit(std::shared_ptr<AppState> state,
                                                           PoolConfigSnapshot before, SavedPoolConfig saved,
                                                           std::string previous_url) {
    std::optional<std::uint64_t> cycle;
    if (saved.split) cycle = saved.split->cycle_duration_s;
    const PoolConfigSnapshot after = pool_snapshot_from_request(saved.pools, cycle);
    audit::AuditEvent write = pool_config_write_event(saved.pools.size(), diff_pool_config(before, after));
    auto recording = routes::audit_log::record_audit_event(state, std::string(ACTOR), std::move(write));
    co_await std::move(recording);
    const std::string& primary = saved.pools.front().url;
    // A unit mining over Stratum V2 reports the primary's V2 endpoint.
    if (saved_address_runs(primary, saved.pools.front().sv2_url, previous_url)) co_return;
    audit::PoolSwitch change;
    if (!previous_url.empty()) change.from = previous_url;
    change.to = primary;
    auto switching = routes::audit_log::record_audit_event(state, std::string(ACTOR), audit::AuditEvent{std::move(change)});
    co_await std::move(switching);
}

}  // namespace brovand_api::rest

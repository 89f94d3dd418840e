// The pool save: request checks, ordering, the hashrate split, the entry
// checks the configuration loader runs at the next start, and the write of
// the [pool] section.

#include <brovand_api/routes/pools/pool_save.hpp>

#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using brovand_stratum::router::PoolUrlFamily;

constexpr std::string_view TARGET = "brovand_api::rest";
constexpr std::size_t MAX_POOLS = 3;
constexpr std::uint8_t DEFAULT_SECONDARY_PCT = 20;
constexpr std::uint64_t DEFAULT_CYCLE_S = 1800;
constexpr std::uint64_t MIN_CYCLE_S = 120;
constexpr std::uint64_t MAX_CYCLE_S = 86400;
constexpr std::uint64_t TOTAL_BPS = 10000;
// Every route gets at least a minute per cycle: cycle × bps ≥ 60 s × 10000.
constexpr std::uint64_t MIN_WINDOW_PRODUCT = 60 * TOTAL_BPS;
constexpr std::array<std::string_view, 3> SLOT_LABELS{"pool", "pool.failover1", "pool.failover2"};

std::unexpected<PoolSaveError> refuse(std::string message) {
    return std::unexpected(PoolSaveError{400, std::move(message)});
}

std::unexpected<PoolSaveError> write_failed(std::string_view cause) {
    BROVAND_ERROR(TARGET, "Failed to save pool config", blog::text("error", cause));
    return std::unexpected(PoolSaveError{500, fmt::format("Failed to save pool config: {}", cause)});
}

bool blank(const std::optional<std::string>& value) { return !value || text::trim(*value).empty(); }

std::optional<AppliedHashrateSplit> no_split(std::vector<PoolRequest>& pools) {
    for (PoolRequest& pool : pools) pool.split_bps.reset();
    return std::nullopt;
}

std::expected<std::optional<AppliedHashrateSplit>, PoolSaveError> apply_split(
    std::vector<PoolRequest>& pools, const std::optional<HashrateSplitRequest>& split) {
    if (!split || split->enabled != true) return no_split(pools);
    if (pools.size() != 2) {
        return refuse("Hashrate splitting currently supports exactly two configured pools: pool1 and pool2");
    }
    if (split->secondary_pool_index && *split->secondary_pool_index != 1) {
        return refuse("Hashrate splitting currently routes pool1/pool2 only");
    }
    const std::uint8_t pct = split->secondary_pct.value_or(DEFAULT_SECONDARY_PCT);
    if (pct < 1 || pct > 99) return refuse("Hashrate split secondary_pct must be between 1 and 99");
    const std::uint64_t cycle = split->cycle_duration_s.value_or(DEFAULT_CYCLE_S);
    if (cycle < MIN_CYCLE_S || cycle > MAX_CYCLE_S) {
        return refuse("Hashrate split cycle_duration_s must be between 120 and 86400");
    }
    const auto secondary_bps = static_cast<std::uint16_t>(pct * 100U);
    const auto primary_bps = static_cast<std::uint16_t>(TOTAL_BPS - secondary_bps);
    const std::uint64_t product = cycle * std::min(primary_bps, secondary_bps);
    if (product < MIN_WINDOW_PRODUCT) {
        return refuse(fmt::format("Hashrate split route windows must be at least 60s; current smallest window is {}s",
                                  product / TOTAL_BPS));
    }
    if (!brovand_stratum::router::protocol_is_sv1(pools[0].protocol, pools[0].sv2_url) ||
        !brovand_stratum::router::protocol_is_sv1(pools[1].protocol, pools[1].sv2_url)) {
        return refuse("Hashrate splitting is V1-only in this build; remove SV2 URLs and use Stratum V1 pools");
    }
    pools[0].split_bps = primary_bps;
    pools[1].split_bps = secondary_bps;
    return AppliedHashrateSplit{cycle, primary_bps, secondary_bps};
}

// What the configuration loader refuses at the next start must not be
// saved: otherwise the answer says "saved" and the unit comes up
// management-only.
std::expected<void, PoolSaveError> check_like_the_loader(const std::vector<PoolRequest>& pools,
                                                         const std::optional<AppliedHashrateSplit>& split) {
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const PoolRequest& pool = pools[i];
        auto checked = brovand_stratum::router::validate_sv2_endpoint(SLOT_LABELS[i], pool.url, pool.sv2_url,
                                                                      pool.protocol);
        if (!checked) return refuse(std::move(checked.error()));
    }
    if (split && (text::trim(pools[0].worker).empty() || text::trim(pools[1].worker).empty())) {
        return refuse("pool.routing_mode='weighted_split' requires both primary and secondary pool url/worker");
    }
    return {};
}

void set_or_remove_text(TomlValue& table, std::string_view key, const std::optional<std::string>& value) {
    if (blank(value)) {
        table_remove(table, key);
        return;
    }
    table_set(table, key, toml_string(std::string(text::trim(*value))));
}

void write_pool_table(TomlValue& table, const PoolRequest& pool) {
    table_set(table, "url", toml_string(std::string(text::trim(pool.url))));
    table_set(table, "worker", toml_string(pool.worker));
    table_set(table, "password", toml_string(pool.password));
    table_remove(table, "priority");
    set_or_remove_text(table, "protocol", pool.protocol);
    set_or_remove_text(table, "sv2_url", pool.sv2_url);
    if (pool.split_bps) {
        table_set(table, "split_bps", toml_integer(*pool.split_bps));
    } else {
        table_remove(table, "split_bps");
    }
}

nlohmann::json pool_object(const PoolRequest& pool) {
    nlohmann::json out;
    out["priority"] = pool.priority.value_or(0);
    out["protocol"] = optional_or_null(pool.protocol);
    out["split_bps"] = pool.split_bps ? nlohmann::json(*pool.split_bps) : nlohmann::json();
    out["sv2_url"] = optional_or_null(pool.sv2_url);
    out["url"] = pool.url;
    out["worker"] = pool.worker;
    return out;
}

}  // namespace

std::expected<SavedPoolConfig, PoolSaveError> save_pool_config_now(const brovand_common::fs::Root& root,
                                                                   std::vector<PoolRequest> pools,
                                                                   std::optional<HashrateSplitRequest> split) {
    std::erase_if(pools, [](const PoolRequest& pool) { return text::trim(pool.url).empty(); });
    if (pools.empty()) return refuse("At least one pool URL is required");
    if (pools.size() > MAX_POOLS) return refuse("BROVA_OS supports up to 3 dashboard-configured pools");
    if (pools.size() > 1) {
        std::stable_sort(pools.begin(), pools.end(), [](const PoolRequest& a, const PoolRequest& b) {
            return a.priority.value_or(255) < b.priority.value_or(255);
        });
        for (std::size_t i = 0; i < pools.size(); ++i) pools[i].priority = static_cast<std::uint8_t>(i);
    }
    auto applied = apply_split(pools, split);
    if (!applied) return std::unexpected(std::move(applied.error()));
    for (const PoolRequest& pool : pools) {
        auto valid = brovand_stratum::router::validate_pool_url(pool.url, PoolUrlFamily::V1);
        if (!valid) return refuse(valid.error().message());
    }
    if (auto checked = check_like_the_loader(pools, *applied); !checked) return std::unexpected(checked.error());

    BROVAND_INFO(TARGET, "Pool configuration request \u2014 writing to config", blog::field("count", pools.size()),
                 blog::text("primary_url", brovand_stratum::redact_url(pools[0].url)),
                 blog::text("primary_worker", brovand_common::wallet_mask::mask_middle(pools[0].worker)));

    const std::lock_guard lock(config_file_lock());
    auto document = load_config_document(root);
    if (!document) return write_failed(document.error());
    // A `pool` that is no table cannot take the pools; writing the document
    // back unchanged and answering "saved" would lose the change silently.
    auto table = config_root_table(*document, "pool");
    if (!table) return write_failed(table.error());
    TomlValue& pool_table = **table;
    for (std::string_view key : {"failover1", "failover2", "routing_mode", "split_cycle_duration_s"}) {
        table_remove(pool_table, key);
    }
    write_pool_table(pool_table, pools[0]);
    for (std::size_t i = 1; i < pools.size(); ++i) {
        TomlValue failover = toml_table();
        write_pool_table(failover, pools[i]);
        table_set(pool_table, i == 1 ? "failover1" : "failover2", std::move(failover));
    }
    if (*applied) {
        table_set(pool_table, "routing_mode", toml_string("weighted_split"));
        table_set(pool_table, "split_cycle_duration_s", toml_integer(static_cast<std::int64_t>((*applied)->cycle_duration_s)));
    }
    // What the loader refuses in the file with these pools (mining that is on
    // needs a worker on the primary, and every rule above) is the request's
    // fault, not the storage's.
    if (auto refused = loader_refusal(root, *document)) return refuse(std::move(*refused));
    if (auto written = write_config_document(root, *document); !written) return write_failed(written.error());
    return SavedPoolConfig{std::move(pools), *applied};
}

nlohmann::json saved_pool_answer(const SavedPoolConfig& saved) {
    nlohmann::json pools = nlohmann::json::array();
    for (const PoolRequest& pool : saved.pools) pools.push_back(pool_object(pool));
    nlohmann::json split;
    if (saved.split) {
        split["cycle_duration_s"] = saved.split->cycle_duration_s;
        split["enabled"] = true;
        split["primary_bps"] = saved.split->primary_bps;
        split["secondary_bps"] = saved.split->secondary_bps;
        split["secondary_pct"] = static_cast<double>(saved.split->secondary_bps) / 100.0;
    }
    nlohmann::json out;
    out["config_path"] = PRIMARY_CONFIG_PATH;
    out["hashrate_split"] = std::move(split);
    out["message"] =
        "Pool configuration saved to disk with primary and failover pools. Existing mining enable state was "
        "preserved.";
    out["pool"] = pools.empty() ? nlohmann::json() : pools.front();
    out["pools"] = std::move(pools);
    // The running pool client keeps the pools it started with.
    out["restart_required"] = true;
    out["status"] = "ok";
    return out;
}

nlohmann::json pool_save_error_body(const PoolSaveError& error) {
    nlohmann::json out;
    out["error"] = error.message;
    if (error.status == 400) {
        out["code"] = "pool_validation";
        out["suggestion"] = POOL_SAVE_SUGGESTION;
    } else {
        out["code"] = "pool_config_write_failed";
    }
    return out;
}

}  // namespace brovand_api::rest

// Pool checks: URL forms per entry, the weighted split between the primary
// pool and the first fail-over pool, the donation pools, and the queries
// that gate mining on a configured pool.

#include "validate_rules.hpp"

#include <brovand/board/board_identity.hpp>
#include <brovand/config/validate.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/router.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace brovand::config {

namespace {

namespace text = brovand_common::text;
using brovand_common::fail;
using brovand_common::Status;
using brovand_stratum::router::PoolUrlFamily;
using brovand_stratum::router::protocol_is_sv1;
using brovand_stratum::router::validate_pool_url;
using brovand_stratum::router::validate_sv2_endpoint;

// "{what} is invalid: {why}" when the URL is refused for its family.
Status check_url(std::string_view url, PoolUrlFamily family, std::string_view what) {
    auto checked = validate_pool_url(url, family);
    if (!checked) return fail(fmt::format("{} is invalid: {}", what, checked.error().message()));
    return {};
}

// Weights of a weighted split in basis points; unset weights take the 80/20
// default.
constexpr std::uint32_t SPLIT_TOTAL_BPS = 10000;
constexpr std::uint32_t DEFAULT_PRIMARY_BPS = 8000;
constexpr std::uint32_t DEFAULT_SECONDARY_BPS = 2000;
constexpr std::uint64_t SPLIT_CYCLE_MIN_S = 120;
constexpr std::uint64_t SPLIT_CYCLE_MAX_S = 86400;
// Every route must get at least this long per cycle; shorter windows would
// spend the route's whole share reconnecting.
constexpr std::uint64_t SPLIT_MIN_WINDOW_S = 60;

Status check_weighted_split(const PoolConfig& pool) {
    if (!pool.failover1) return fail("pool.routing_mode='weighted_split' requires [pool.failover1]");
    if (pool.failover2) {
        return fail("pool.routing_mode='weighted_split' currently supports pool.url plus pool.failover1 only");
    }
    const PoolEndpoint& secondary = *pool.failover1;
    if (detail::is_blank(pool.url) || detail::is_blank(pool.worker) || detail::is_blank(secondary.url) ||
        detail::is_blank(secondary.worker)) {
        return fail("pool.routing_mode='weighted_split' requires both primary and secondary pool url/worker");
    }
    const std::uint32_t primary_bps = pool.split_bps.value_or(DEFAULT_PRIMARY_BPS);
    const std::uint32_t secondary_bps = secondary.split_bps.value_or(DEFAULT_SECONDARY_BPS);
    if (primary_bps == 0 || secondary_bps == 0) {
        return fail("pool weighted split weights must both be greater than 0 bps");
    }
    if (primary_bps + secondary_bps != SPLIT_TOTAL_BPS) {
        return fail(fmt::format("pool weighted split weights must sum to 10000 bps; got {} + {}", primary_bps,
                                secondary_bps));
    }
    const std::uint64_t cycle = pool.split_cycle_duration_s;
    if (cycle < SPLIT_CYCLE_MIN_S || cycle > SPLIT_CYCLE_MAX_S) {
        return fail(fmt::format("pool.split_cycle_duration_s ({}) must be between 120 and 86400", cycle));
    }
    // The cycle is bounded above, so the product cannot overflow.
    const std::uint64_t smallest = cycle * std::min(primary_bps, secondary_bps);
    if (smallest < SPLIT_MIN_WINDOW_S * SPLIT_TOTAL_BPS) {
        return fail(fmt::format("pool weighted split smallest route window is {} s; increase "
                                "pool.split_cycle_duration_s or route weight so every route is at least 60s",
                                smallest / SPLIT_TOTAL_BPS));
    }
    if (!protocol_is_sv1(pool.protocol, pool.sv2_url) || !protocol_is_sv1(secondary.protocol, secondary.sv2_url)) {
        return fail("pool.routing_mode='weighted_split' is V1-only in this build; remove SV2 URLs and use "
                    "protocol='sv1' or omit protocol");
    }
    return {};
}

}  // namespace

namespace detail {

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

Status check_mining_gate(const BrovandConfig& cfg) {
    if (!cfg.mining.enabled) return {};
    if (!pool_configured(cfg)) {
        return fail("mining.enabled requires both pool.url and pool.worker \u2014 configure a pool before enabling "
                    "mining");
    }
    if (cfg.mining.model) {
        if (auto name = board_identity::display_name_for_model(*cfg.mining.model)) {
            return fail(fmt::format("mining.enabled is blocked for {}: this platform is an Experimental feature / "
                                    "In development and must boot management-only until its platform promotion "
                                    "gates are complete",
                                    *name));
        }
    }
    return {};
}

Status check_pool_entries(const PoolConfig& pool) {
    auto entry = [](std::string_view label, std::string_view url, const std::optional<std::string>& sv2_url,
                    const std::optional<std::string>& protocol) -> Status {
        auto checked = validate_sv2_endpoint(label, url, sv2_url, protocol);
        if (!checked) return fail(std::move(checked.error()));
        return {};
    };
    if (auto s = entry("pool", pool.url, pool.sv2_url, pool.protocol); !s) return s;
    if (pool.failover1) {
        const PoolEndpoint& e = *pool.failover1;
        if (auto s = entry("pool.failover1", e.url, e.sv2_url, e.protocol); !s) return s;
    }
    if (pool.failover2) {
        const PoolEndpoint& e = *pool.failover2;
        if (auto s = entry("pool.failover2", e.url, e.sv2_url, e.protocol); !s) return s;
    }
    // The router walks the list in order and stops at the first gap, so a
    // second fail-over pool without a first would never be connected.
    if (pool.failover2 && !pool.failover1) {
        return fail("pool.failover2 is set without pool.failover1 \u2014 the failover list must have no gaps "
                    "(configure pool.failover1 first, or move this pool to pool.failover1). The failover2 pool "
                    "would otherwise never be connected.");
    }
    return {};
}

Status check_pool_routing(const PoolConfig& pool) {
    const std::string_view mode = text::trim(pool.routing_mode);
    if (mode == "failover") return {};
    if (mode == "weighted_split") return check_weighted_split(pool);
    return fail(fmt::format("pool.routing_mode ('{}') must be 'failover' or 'weighted_split'", pool.routing_mode));
}

Status check_donation_pools(const DonationConfig& d) {
    if (!d.enabled) return {};
    if (is_blank(d.pool_url) || is_blank(d.worker)) {
        return fail("donation.enabled requires both donation.pool_url and donation.worker");
    }
    if (auto s = check_url(d.pool_url, PoolUrlFamily::V1, "donation.pool_url"); !s) return s;
    if (!d.fallback_enabled) return {};
    if (is_blank(d.fallback_pool_url) || is_blank(d.fallback_worker)) {
        return fail("donation.fallback_enabled requires both donation.fallback_pool_url and donation.fallback_worker");
    }
    return check_url(d.fallback_pool_url, PoolUrlFamily::V1, "donation.fallback_pool_url");
}

}  // namespace detail

bool pool_configured(const BrovandConfig& cfg) {
    return !detail::is_blank(cfg.pool.url) && !detail::is_blank(cfg.pool.worker);
}

bool mining_ready(const BrovandConfig& cfg) { return cfg.mining.enabled && pool_configured(cfg); }

}  // namespace brovand::config

#pragma once
// Every pool setting the router and the pool clients read, in one record that
// each mode fills and hands to the router. The router, the V1 client and the
// V2 client each own a copy; it is not changed after it is built.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand_stratum::router {

// One further pool as the router sees it.
struct RouterEndpoint {
    std::string url;
    std::string worker;
    brovand_common::SecretString password;
    std::optional<std::string> sv2_url;
    std::optional<std::string> protocol;
    // This pool's share of a weighted split, in basis points.
    std::optional<std::uint16_t> split_bps;

    friend bool operator==(const RouterEndpoint&, const RouterEndpoint&) = default;
};

// The donation slice: `percent` of every `cycle_duration_s` goes to the
// donation pool, or to the fallback pool when that one cannot be reached.
struct RouterDonationConfig {
    bool enabled = false;
    float percent = 0.0F;
    std::uint64_t cycle_duration_s = 0;
    std::string pool_url;
    std::string worker;
    brovand_common::SecretString password;
    bool fallback_enabled = false;
    std::string fallback_pool_url;
    std::string fallback_worker;
    brovand_common::SecretString fallback_password;

    friend bool operator==(const RouterDonationConfig&, const RouterDonationConfig&) = default;
};

inline constexpr std::uint64_t DEFAULT_PRIMARY_RETURN_STABILITY_SECS = 900;
inline constexpr std::uint64_t DEFAULT_NO_NOTIFY_FAILOVER_SECS = 300;
inline constexpr std::uint64_t DEFAULT_REJECT_RATE_FAILOVER_MIN_SAMPLES = 100;
inline constexpr std::uint32_t SV2_MAX_FRAME_BYTES = 1048576;
inline constexpr std::uint32_t V1_MAX_LINE_BYTES = 65536;

struct StratumRouterConfig {
    // Sent by the V1 session in mining.suggest_difficulty.
    std::optional<std::uint64_t> suggest_difficulty;
    // The primary pool.
    std::string url;
    std::string worker;
    brovand_common::SecretString password;
    // When set, the SV2 paths connect here instead of `url`.
    std::optional<std::string> sv2_url;
    // The primary pool's protocol text, read by the router in Auto.
    std::optional<std::string> protocol;
    std::optional<std::uint16_t> split_bps;
    RouterDonationConfig donation;
    std::optional<RouterEndpoint> failover1;
    std::optional<RouterEndpoint> failover2;
    std::uint64_t split_cycle_duration_s = 0;
    std::uint64_t primary_return_stability_secs = DEFAULT_PRIMARY_RETURN_STABILITY_SECS;
    // 0 switches the no-notify failover off.
    std::uint64_t no_notify_failover_secs = DEFAULT_NO_NOTIFY_FAILOVER_SECS;
    std::uint64_t reject_rate_failover_min_samples = DEFAULT_REJECT_RATE_FAILOVER_MIN_SAMPLES;
    // "weighted_split" in any case selects the weighted split.
    std::string routing_mode;
    // Parsed by the router into its protocol choice.
    std::optional<std::string> router_protocol;
    // Largest inbound SV2 frame payload; 0 would mean no limit.
    std::uint32_t sv2_max_frame_bytes = SV2_MAX_FRAME_BYTES;
    // V1 line cap and connection buffer size; always 65,536.
    std::uint32_t v1_max_line_bytes = V1_MAX_LINE_BYTES;
    // The mask requested from the pool.
    std::uint32_t version_rolling_mask = 0;
    // GH/s; 0.0 means unset.
    float nominal_hashrate_ghs = 0.0F;
    bool smart_failover_enabled = false;
    bool smart_failover_drive = false;
    bool version_rolling = false;
    bool hash_on_disconnect = false;
    bool sv2_extended_channel = false;
    // 0 switches the reject-rate failover off.
    std::uint8_t reject_rate_failover_pct = 0;

    friend bool operator==(const StratumRouterConfig&, const StratumRouterConfig&) = default;
};

}  // namespace brovand_stratum::router

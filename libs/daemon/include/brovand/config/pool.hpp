#pragma once
// [pool]: the primary pool, how work is shared with up to two further pools
// (pool.failover1, pool.failover2), and the smart-failover thresholds.
//
// Texts are stored as written: `protocol` and `routing_mode` are interpreted
// by the pool router and checked by validation, never here. An unset optional
// threshold stays unset; the router supplies its own value for it.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand::config {

// A further pool. It exists only when its table is written, and then always
// carries a `url`.
struct PoolEndpoint {
    std::string url;
    std::string worker;
    brovand_common::SecretString password{"x"};
    std::optional<std::string> sv2_url;
    std::optional<std::string> protocol;
    std::optional<std::uint16_t> split_bps;
    std::optional<std::uint8_t> priority;

    friend bool operator==(const PoolEndpoint&, const PoolEndpoint&) = default;
};

struct PoolConfig {
    std::string url;
    std::string worker;
    brovand_common::SecretString password{"x"};
    std::optional<std::string> sv2_url;
    std::optional<std::string> protocol;
    std::string routing_mode = "failover";
    std::uint64_t split_cycle_duration_s = 1800;
    std::optional<std::uint16_t> split_bps;
    std::optional<std::uint8_t> priority;
    std::optional<PoolEndpoint> failover1;
    std::optional<PoolEndpoint> failover2;
    bool smart_failover_enabled = false;
    // False: smart-failover decisions are only logged.
    bool smart_failover_drive = false;
    std::optional<std::uint64_t> primary_return_stability_secs;
    std::optional<std::uint64_t> no_notify_failover_secs;
    std::optional<std::uint8_t> reject_rate_failover_pct;
    std::optional<std::uint64_t> reject_rate_failover_min_samples;

    friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

const brovand_common::decode::RecordSpec<PoolEndpoint>& decode_spec(std::type_identity<PoolEndpoint>);
const brovand_common::decode::RecordSpec<PoolConfig>& decode_spec(std::type_identity<PoolConfig>);

// Debug forms; passwords print as "***" (quoted, like any text).
std::ostream& operator<<(std::ostream& os, const PoolEndpoint& c);
std::ostream& operator<<(std::ostream& os, const PoolConfig& c);

}  // namespace brovand::config

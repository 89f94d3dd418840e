#pragma once
// The pool router's public surface: its configuration record, the pool URL
// check and the protocol choice. The router task itself is in
// stratum_router.hpp.

#include <brovand_stratum/pool_url.hpp>
#include <brovand_stratum/router_config.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_stratum::router {

enum class PoolProtocol : std::uint8_t { V1 = 0, V2Only = 1, Auto = 2 };

// "v1"/"sv1", "v2"/"sv2", "auto"; exact case, no trimming. Any other text and
// an absent text give nullopt (callers take that as Auto).
[[nodiscard]] std::optional<PoolProtocol> parse_pool_protocol(std::optional<std::string_view> text);

// "v1", "v2", "auto".
[[nodiscard]] std::string_view pool_protocol_name(PoolProtocol protocol);

// The address a Stratum V2 session of the primary pool dials: `sv2_url`
// when set and not blank, else `url` (which the configuration then checks
// as a V2 URL).
[[nodiscard]] std::string sv2_dial_url(const StratumRouterConfig& config);

// What StratumRouter::run speaks first for `config`: the address its
// Stratum V2 loop dials, or none when it runs the V1 client (protocol
// "v1"/"sv1", automatic without a V2 endpoint, or a refused standard
// channel).
[[nodiscard]] std::optional<std::string> sv2_endpoint_url(const StratumRouterConfig& config);

}  // namespace brovand_stratum::router

#pragma once
// The pool router's public surface: its configuration record, the pool URL
// check and the protocol choice. The router task itself is in
// stratum_router.hpp.

#include <brovand_stratum/pool_url.hpp>
#include <brovand_stratum/router_config.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brovand_stratum::router {

enum class PoolProtocol : std::uint8_t { V1 = 0, V2Only = 1, Auto = 2 };

// "v1"/"sv1", "v2"/"sv2", "auto"; exact case, no trimming. Any other text and
// an absent text give nullopt (callers take that as Auto).
[[nodiscard]] std::optional<PoolProtocol> parse_pool_protocol(std::optional<std::string_view> text);

// "v1", "v2", "auto".
[[nodiscard]] std::string_view pool_protocol_name(PoolProtocol protocol);

}  // namespace brovand_stratum::router

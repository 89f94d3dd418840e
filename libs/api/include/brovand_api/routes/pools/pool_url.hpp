#pragma once
// Splits a pool URL into host and port for the routes that show or probe a
// pool: one known stratum scheme prefix is dropped, then the text is split at
// its last colon. The host is not checked further.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_api::rest {

struct PoolHostPort {
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const PoolHostPort&, const PoolHostPort&) = default;
};

// "Pool URL must include host:port", "Pool URL is missing a host" or "Pool
// URL has an invalid port" when the text does not split.
[[nodiscard]] std::expected<PoolHostPort, std::string> parse_pool_url(std::string_view url);

// The authority of a display URL ("scheme://host:port"), without a path after
// it (a Stratum V2 URL carries the pool's authority key there); a text
// without "://" whole.
[[nodiscard]] std::string pool_url_authority(std::string_view url);

}  // namespace brovand_api::rest

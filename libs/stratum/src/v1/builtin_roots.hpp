#pragma once
// The public root authorities compiled into the daemon: the only certificates
// a pool's TLS chain may lead to. Generated at build time from the system's
// Mozilla CA bundle.

#include <span>
#include <string_view>

namespace brovand_stratum::v1::connection::detail {

// One PEM certificate per entry.
[[nodiscard]] std::span<const std::string_view> builtin_root_pems();

}  // namespace brovand_stratum::v1::connection::detail

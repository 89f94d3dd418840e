#pragma once
// The public root authorities compiled into the daemon: the only certificates
// a pool's TLS chain may lead to. Generated at build time from the system's
// Mozilla CA bundle.

#include <string_view>

namespace brovand_stratum::v1::connection::detail {

// The certificates in their binary (DER) form, one after another.
[[nodiscard]] std::string_view builtin_roots_der();

}  // namespace brovand_stratum::v1::connection::detail

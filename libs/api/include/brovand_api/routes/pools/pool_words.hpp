#pragma once
// The three readings of the pool status word every API surface shares. Each
// trims the word and compares whole words, ignoring ASCII letter case.

#include <string_view>

namespace brovand_api::rest {

// "connecting".
[[nodiscard]] bool pool_status_is_connecting(std::string_view status);
// "alive", "active", "mining", "donating", "connected", "authorized".
[[nodiscard]] bool pool_status_is_connected(std::string_view status);
// "alive", "active", "mining", "donating".
[[nodiscard]] bool pool_status_is_hashing(std::string_view status);

}  // namespace brovand_api::rest

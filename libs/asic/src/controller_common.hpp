#pragma once
// Switch readers and log formats shared by the voltage-controller modules.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


#include <brovand_common/env.hpp>

namespace brovand_asic::controller {

[[nodiscard]] inline std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// On for exactly "1".
[[nodiscard]] inline bool switch_exact_one(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    return v && *v == "1";
}

// On for "1" once surrounding white space is removed.
[[nodiscard]] inline bool switch_trimmed_one(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    return v && trim(*v) == "1";
}

// On for exactly one of "1", "true", "TRUE", "yes", "YES", "on", "ON".
[[nodiscard]] inline bool switch_truthy(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    if (!v) return false;
    static constexpr std::string_view on[] = {"1", "true", "TRUE", "yes", "YES", "on", "ON"};
    return std::find(std::begin(on), std::end(on), std::string_view(*v)) != std::end(on);
}

}  // namespace brovand_asic::controller

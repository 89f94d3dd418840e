#pragma once
// Shared by the APW12 session's sources.

#include <string_view>

#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

namespace brovand_hal::psu::detail {

inline constexpr std::string_view TARGET = "brovand_hal::psu";

// On only when set and, trimmed of white space, exactly "1".
[[nodiscard]] inline bool env_trimmed_one(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && brovand_common::text::trim(*value) == "1";
}

}  // namespace brovand_hal::psu::detail

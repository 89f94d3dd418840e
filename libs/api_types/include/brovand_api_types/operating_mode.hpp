#pragma once
// The mode the unit runs in, as chosen in the configuration.

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace brovand_api_types {

enum class OperatingMode : std::uint8_t { Home = 0, Standard = 1, Hacker = 2 };

// Letter case is ignored but nothing is trimmed: "home" and "heater" give
// Home, "hacker" gives Hacker, every other text (empty, misspelt, padded)
// Standard. Never fails, so a bad config value still boots.
[[nodiscard]] OperatingMode parse_operating_mode(std::string_view text);

// The slug: "home", "standard" or "hacker".
[[nodiscard]] std::string_view to_string(OperatingMode mode);

}  // namespace brovand_api_types

template <>
struct fmt::formatter<brovand_api_types::OperatingMode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(brovand_api_types::OperatingMode mode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(brovand_api_types::to_string(mode), ctx);
    }
};

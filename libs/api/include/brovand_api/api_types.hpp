#pragma once
// Shared API records: the operating mode the unit runs in. Lives in the API
// library until a library of shared records exists.

#include <cstdint>
#include <string_view>

namespace brovand_api_types {

enum class OperatingMode : std::uint8_t { Standard, Home, Hacker };

// Letter case ignored: "home" and "heater" give Home, "hacker" gives Hacker,
// every other text (the empty one too) Standard. Never fails.
[[nodiscard]] OperatingMode parse_operating_mode(std::string_view text);

// "standard", "home", "hacker".
[[nodiscard]] std::string_view operating_mode_name(OperatingMode mode);

}  // namespace brovand_api_types

#pragma once
// What the resolved hardware identity allows at run time: its support tier,
// how sure the identification is, and the runtime capabilities it grants.
// Operations that drive the hardware check for one capability and refuse
// with one text when it is missing.

#include <cstdint>
#include <string>
#include <string_view>

namespace brovand_api {

enum class SupportTier : std::uint8_t { Stable, Beta, Experimental, Unsupported, Unknown };
enum class IdentityConfidence : std::uint8_t { Exact, High, Low, Unknown };

// The runtime capabilities, by slug.
enum class Capability : std::uint8_t { PoolsRw, PowerControl, AsicOptions, Reboot, Identify };

// "Stable", "Beta", "Experimental", "Unsupported", "Unknown".
[[nodiscard]] std::string_view display(SupportTier tier);
// "Exact", "High", "Low", "Unknown".
[[nodiscard]] std::string_view display(IdentityConfidence confidence);
// "pools-rw", "power-control", "asic-options", "reboot", "identify".
[[nodiscard]] std::string_view slug(Capability capability);

}  // namespace brovand_api

#pragma once
// What the modes say when they keep their hash boards off because one
// already reads at or above the dangerous temperature before its rail or
// supply is switched on.

#include <string_view>

namespace brovand::modes {

// How each such refusal starts, in the log and in the stop reason the API
// shows.
inline constexpr std::string_view TOO_HOT_TO_ENERGISE = "HASH BOARD TOO HOT TO SWITCH ON";

}  // namespace brovand::modes

#pragma once
// What the modes check just before they switch a hash board on: that it is
// not already at the dangerous temperature, and that the fans turn.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace brovand_hal {
class HwClock;
}
namespace brovand_hal::fan {
struct FanController;
}

namespace brovand::modes {

// How each refusal for a board already at or above the dangerous temperature
// starts, in the log and in the stop reason the API shows.
inline constexpr std::string_view TOO_HOT_TO_ENERGISE = "HASH BOARD TOO HOT TO SWITCH ON";

// The fastest fan (rpm), 0 when none reads.
[[nodiscard]] std::uint32_t max_fan_rpm(const brovand_hal::fan::FanController& fans);

// The fans are sampled every FAN_GATE_STEP for FAN_GATE_WINDOW after they
// were commanded on, which a fan spinning up from rest needs.
inline constexpr std::chrono::milliseconds FAN_GATE_STEP{200};
inline constexpr std::chrono::seconds FAN_GATE_WINDOW{3};

struct FanRpmProof {
    bool cleared = false;
    // The last fastest fan sampled.
    std::uint32_t rpm = 0;
};

// Samples the fans at that cadence on `clock`'s blocking sleeps; the first
// sample whose fastest fan reaches `min_rpm` clears.
[[nodiscard]] FanRpmProof fan_rpm_gate(const brovand_hal::fan::FanController& fans, brovand_hal::HwClock& clock,
                                       std::uint32_t min_rpm);

}  // namespace brovand::modes

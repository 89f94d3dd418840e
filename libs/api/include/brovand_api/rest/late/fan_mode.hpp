#pragma once
// Setting the fan PWM by hand: opens the board's fan block, writes both PWM
// channels (and the front-fan surface when there is one) and reads them back.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace brovand_api::rest::late {

struct FanModeStatus {
    // The two PWM duties read back after the write.
    std::uint32_t pwm0 = 0;
    std::uint32_t pwm1 = 0;
    // The larger of the two.
    std::uint32_t commanded_pwm = 0;

    friend bool operator==(const FanModeStatus&, const FanModeStatus&) = default;
};

// `percent` limited to the controller's maximum and to 100. Fails with
// "open fan-control UIO failed: <cause>" when the block cannot be opened.
[[nodiscard]] std::expected<FanModeStatus, std::string> apply_fan_mode(const brovand_common::fs::Root& root,
                                                                       std::uint8_t percent);

}  // namespace brovand_api::rest::late

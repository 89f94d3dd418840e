#include <brovand_api/rest/late/fan_mode.hpp>

#include <brovand_hal/fan.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brovand_api::rest::late {

std::expected<FanModeStatus, std::string> apply_fan_mode(const brovand_common::fs::Root& root, std::uint8_t percent) {
    auto opened = brovand_hal::fan::FanController::open(root);
    if (!opened) return std::unexpected(fmt::format("open fan-control UIO failed: {}", opened.error()));
    const brovand_hal::fan::FanController& fans = opened->second;
    fans.set_pwm(percent);
    FanModeStatus status;
    status.pwm0 = fans.uio.read32(brovand_hal::fan::REG_PWM0);
    status.pwm1 = fans.uio.read32(brovand_hal::fan::REG_PWM1);
    status.commanded_pwm = std::max(status.pwm0, status.pwm1);
    return status;
}

}  // namespace brovand_api::rest::late

#pragma once
// One-shot fan commands of a stopping am2 unit, straight on the fan-control
// UIO block: the low-idle park and the cap of the hard stops. Both cap the
// duty at 30 % and log what reads back; neither fails its caller. A stop
// that could not prove its rails off keeps the fans at the configured
// maximum instead.

#include <cstdint>
#include <optional>
#include <string_view>

#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/fan.hpp>

namespace brovand::s19j_hybrid_mining {

// A stopping unit is never blasted.
inline constexpr std::uint8_t PARK_PWM_CAP = 30;

// The fan controller when it has the am2 layout; none (with a WARN) otherwise.
[[nodiscard]] std::optional<brovand_hal::fan::FanController> open_am2_fan_controller(
    const brovand_common::fs::Root& root, std::string_view reason);
// The duty the fan-control block holds and what its tach lines read, as the
// other modes report them; nothing when there is no block or it cannot be
// read. Opened without the controller's own set-up writes.
[[nodiscard]] brovand_api::FanState read_am2_fan_state(const brovand_common::fs::Root& root);
// min(idle, max, 30) to both PWM channels (and the secondary surface).
void park_fans_low_idle(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                        std::string_view reason);
// min(cap, 30) to both PWM channels: the fan half of the thermal and
// fan-fault hard stops.
void cap_fans_after_hard_stop(const brovand_common::fs::Root& root, std::uint8_t cap_pwm, std::string_view reason);
// `max_pwm` itself, uncapped, with a WARN: the fans of a stop whose rails are
// not proven off, which may leave a board powered.
void hold_fans_at_max(const brovand_common::fs::Root& root, std::uint8_t max_pwm, std::string_view reason);
// The park once a stop proved its rails off; the hold above otherwise.
void park_fans_after_stop(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                          bool rails_confirmed_off, std::string_view reason);

// One supervision tick's stall sample: every fan at 0 RPM while a duty is
// commanded and the board is at or above the hot threshold. True from the
// third stall sample in a row; any other sample, or a fan block that cannot
// be reached, restarts the count.
[[nodiscard]] bool check_fan_stall(const brovand_common::fs::Root& root, Am2ThermalSupervisor& supervisor,
                                   float temp_c);

}  // namespace brovand::s19j_hybrid_mining

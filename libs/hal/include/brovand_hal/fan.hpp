#pragma once
// The control board's fan block: a UIO device named "fan-control" with the
// tachometers at 0x00.. and the two PWM duties at 0x10 and 0x14. On am2 boards
// a "board-control" block sits beside it; opening the fans there also switches
// that block into the C52 two-PWM fan mode, and an operator may name a second
// PWM register (the front-fan surface) through the environment.
//
// Each caller opens its own controller; nothing is shared or cached, and
// dropping a controller writes nothing (the fans keep their last duty).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_hal/uio.hpp>

namespace brovand_hal::fan {

enum class FanVariant : std::uint8_t { Am1S9 = 0, Am2Uio16 = 1 };

// "Am1S9", "Am2Uio16".
[[nodiscard]] std::string_view variant_name(FanVariant variant);

inline constexpr std::uint32_t REG_PWM0 = 0x10;
inline constexpr std::uint32_t REG_PWM1 = 0x14;
// Board-control register whose low byte selects the fan mode.
inline constexpr std::uint32_t REG_BOARD_CONTROL_FAN_MODE = 0x04;
inline constexpr std::uint8_t C52_FAN_MODE = 0x34;

struct FanControlUio {
    FanVariant variant = FanVariant::Am1S9;
    bool has_board_control = false;
    std::uint8_t uio = 0;
};

struct C52FanMode {
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::uint8_t uio = 0;
};

// One "/sys/class/uio/uioN" entry (N in 0..255) and its trimmed name.
struct UioEntry {
    std::uint8_t number = 0;
    std::string name;
};
// Every readable entry, in directory order. An unreadable directory gives
// nothing; unreadable entries are skipped.
[[nodiscard]] std::vector<UioEntry> scan_uio(const brovand_common::fs::Root& root);

// Lowest-numbered "/sys/class/uio/uioN" whose trimmed name equals `name`.
[[nodiscard]] std::optional<std::uint8_t> find_uio_by_name(const brovand_common::fs::Root& root,
                                                           std::string_view name);
// The "fan-control" block (lowest number), Am2Uio16 when a "board-control"
// block exists too. None when absent or the directory is unreadable.
[[nodiscard]] std::optional<FanControlUio> find_fan_control_uio(const brovand_common::fs::Root& root);

// The C52 switch on an open board-control block (UIO `uio`): register 0x04's
// low byte becomes 0x34, its upper bits are kept as read. The record when
// the low byte reads back 0x34; otherwise none, with the failure logged as a
// warning. Nothing is retried.
[[nodiscard]] std::optional<C52FanMode> apply_c52_fan_mode(const RegisterBlock& block, std::uint8_t uio);

struct FanController {
    std::optional<C52FanMode> c52_mode;
    uio::UioDevice uio;
    std::optional<uio::UioDevice> front_fan;
    std::uint32_t front_fan_pwm_offset = 0;
    FanVariant variant = FanVariant::Am1S9;
    std::uint8_t max_duty = 100;

    // find_fan_control_uio, then open_with_variant. Fan error "no
    // 'fan-control' UIO found under /sys/class/uio" when absent.
    [[nodiscard]] static HalResult<std::pair<FanControlUio, FanController>> open(
        const brovand_common::fs::Root& root);
    // find_fan_control_uio and the block alone, to read it: no C52 fan-mode
    // switch and no front-fan surface (max_duty 100), so nothing is written.
    [[nodiscard]] static HalResult<std::pair<FanControlUio, FanController>> open_for_reading(
        const brovand_common::fs::Root& root);
    // Opens the block with max_duty 100; on am2 switches the C52 fan mode and
    // attaches the front-fan surface. Only the block's own open can fail.
    [[nodiscard]] static HalResult<FanController> open_with_variant(const brovand_common::fs::Root& root,
                                                                    std::uint8_t uio, bool am2);

    // Never fail: the outcome is logged and recorded in c52_mode / front_fan.
    void enable_c52_fan_mode(const brovand_common::fs::Root& root);
    void attach_front_fan_surface(const brovand_common::fs::Root& root);
    [[nodiscard]] HalResult<void> attach_secondary_surface(const brovand_common::fs::Root& root, std::uint8_t uio,
                                                           std::uint32_t offset);

    // The duty set_pwm writes for `percent`: min(percent, max_duty, 100).
    [[nodiscard]] std::uint8_t duty_for(std::uint8_t percent) const;
    // duty_for(percent) to 0x10, 0x14 and the front-fan surface.
    void set_pwm(std::uint8_t percent) const;
    // The duties 0x10 and 0x14 read back (their low 7 bits).
    struct CommandedPwm {
        std::uint8_t pwm0 = 0;
        std::uint8_t pwm1 = 0;
        [[nodiscard]] std::uint8_t highest() const { return pwm0 > pwm1 ? pwm0 : pwm1; }
    };
    [[nodiscard]] CommandedPwm commanded_pwm() const;
    // Raw revolutions per second: two channels (Am1S9) or four (Am2Uio16).
    [[nodiscard]] std::vector<std::uint32_t> read_tachometers() const;
    // (fan index, rpm = reading * 60). Am1S9 leaves fan 0 out when it reads 0.
    [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() const;
};

}  // namespace brovand_hal::fan

#include <brovand_hal/fan.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace brovand_hal::fan {

namespace {

constexpr std::string_view TARGET = "brovand_hal::fan";
constexpr std::string_view REASON = "FanController::open_with_variant";
constexpr std::string_view FRONT_FAN_UIO_ENV = "BROVA_AM2_FRONT_FAN_UIO";
constexpr std::string_view FRONT_FAN_OFFSET_ENV = "BROVA_AM2_FRONT_FAN_PWM_OFFSET";

// "uio7" or "uio+7" -> 7; "uio", "uio256", "uiox" -> none.
std::optional<std::uint8_t> uio_number(std::string_view file_name) {
    if (!file_name.starts_with("uio")) return std::nullopt;
    auto n = text::parse_int<std::uint8_t>(file_name.substr(3));
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace

std::vector<UioEntry> scan_uio(const brovand_common::fs::Root& root) {
    std::vector<UioEntry> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve("/sys/class/uio"), ec);
    if (ec) return found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string file_name = it->path().filename().string();
        const auto number = uio_number(file_name);
        if (!number) continue;
        auto name = brovand_common::fs::read_to_string(root, fmt::format("/sys/class/uio/{}/name", file_name));
        if (!name) continue;
        found.push_back(UioEntry{*number, std::string(text::trim(*name))});
    }
    return found;
}

namespace {

using brovand_common::hex8;

// "0x1c" / "28" as a register offset; the error texts are the integer-parse
// ones, plus "empty offset".
std::expected<std::uint32_t, std::string> parse_offset(std::string_view raw) {
    const std::string_view s = text::trim(raw);
    if (s.empty()) return std::unexpected(std::string("empty offset"));
    if (s.starts_with("0x") || s.starts_with("0X")) {
        std::string_view digits = s.substr(2);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        const auto empty = text::ParseIntError{text::IntErrorKind::Empty};
        const auto invalid = text::ParseIntError{text::IntErrorKind::InvalidDigit};
        const auto overflow = text::ParseIntError{text::IntErrorKind::PosOverflow};
        if (s.substr(2).empty()) return std::unexpected(std::string(empty.message()));
        if (digits.empty()) return std::unexpected(std::string(invalid.message()));
        std::uint64_t value = 0;
        bool too_large = false;
        for (const char c : digits) {
            const int d = brovand_common::hex_digit_value(c);
            if (d < 0) return std::unexpected(std::string(invalid.message()));
            if (!too_large) {
                value = value * 16 + static_cast<std::uint64_t>(d);
                if (value > 0xFFFF'FFFFu) too_large = true;
            }
        }
        if (too_large) return std::unexpected(std::string(overflow.message()));
        return static_cast<std::uint32_t>(value);
    }
    auto value = text::parse_int<std::uint32_t>(s);
    if (!value) return std::unexpected(std::string(value.error().message()));
    return *value;
}

}  // namespace

std::string_view variant_name(FanVariant variant) {
    return variant == FanVariant::Am2Uio16 ? "Am2Uio16" : "Am1S9";
}

std::optional<std::uint8_t> find_uio_by_name(const brovand_common::fs::Root& root, std::string_view name) {
    std::optional<std::uint8_t> best;
    for (const auto& entry : scan_uio(root)) {
        if (entry.name == name && (!best || entry.number < *best)) best = entry.number;
    }
    return best;
}

std::optional<FanControlUio> find_fan_control_uio(const brovand_common::fs::Root& root) {
    std::optional<std::uint8_t> fan;
    bool board_control = false;
    for (const auto& entry : scan_uio(root)) {
        if (entry.name == "fan-control" && (!fan || entry.number < *fan)) fan = entry.number;
        if (entry.name == "board-control") board_control = true;
    }
    if (!fan) return std::nullopt;
    return FanControlUio{board_control ? FanVariant::Am2Uio16 : FanVariant::Am1S9, board_control, *fan};
}

HalResult<std::pair<FanControlUio, FanController>> FanController::open(const brovand_common::fs::Root& root) {
    const auto found = find_fan_control_uio(root);
    if (!found) return std::unexpected(HalError::fan("no 'fan-control' UIO found under /sys/class/uio"));
    auto controller = open_with_variant(root, found->uio, found->has_board_control);
    if (!controller) return std::unexpected(std::move(controller.error()));
    return std::pair<FanControlUio, FanController>{*found, std::move(*controller)};
}

namespace {

// The block alone, max_duty 100: no C52 fan-mode switch, no front-fan surface.
HalResult<FanController> open_block(const brovand_common::fs::Root& root, std::uint8_t uio, FanVariant variant) {
    auto device = uio::UioDevice::open(root, uio);
    if (!device) return std::unexpected(std::move(device.error()));
    return FanController{
        .c52_mode = std::nullopt,
        .uio = std::move(*device),
        .front_fan = std::nullopt,
        .front_fan_pwm_offset = 0,
        .variant = variant,
        .max_duty = 100,
    };
}

}  // namespace

HalResult<std::pair<FanControlUio, FanController>> FanController::open_for_reading(
    const brovand_common::fs::Root& root) {
    const auto found = find_fan_control_uio(root);
    if (!found) return std::unexpected(HalError::fan("no 'fan-control' UIO found under /sys/class/uio"));
    auto controller = open_block(root, found->uio, found->variant);
    if (!controller) return std::unexpected(std::move(controller.error()));
    return std::pair<FanControlUio, FanController>{*found, std::move(*controller)};
}

HalResult<FanController> FanController::open_with_variant(const brovand_common::fs::Root& root, std::uint8_t uio,
                                                          bool am2) {
    auto controller = open_block(root, uio, am2 ? FanVariant::Am2Uio16 : FanVariant::Am1S9);
    if (!controller) return controller;
    if (am2) controller->enable_c52_fan_mode(root);
    controller->attach_front_fan_surface(root);
    return controller;
}

void FanController::enable_c52_fan_mode(const brovand_common::fs::Root& root) {
    if (variant != FanVariant::Am2Uio16) return;
    const auto number = find_uio_by_name(root, "board-control");
    if (!number) {
        BROVAND_WARN(TARGET, "AM2 board-control UIO not found; using primary fan-control without C52 fan mode",
                     blog::text("reason", REASON));
        return;
    }
    auto block = uio::UioDevice::open(root, *number);
    if (!block) {
        BROVAND_WARN(TARGET, "AM2 board-control open failed; using primary fan-control without C52 fan mode",
                     blog::field("uio", *number), blog::text("error", block.error().to_string()),
                     blog::text("reason", REASON));
        return;
    }
    c52_mode = apply_c52_fan_mode(*block, *number);
}

std::optional<C52FanMode> apply_c52_fan_mode(const RegisterBlock& block, std::uint8_t uio_number) {
    const std::uint32_t before = block.read32(REG_BOARD_CONTROL_FAN_MODE);
    // Only the low byte selects the fan mode; the upper bits serve other
    // board-control functions and are kept as read.
    const std::uint32_t desired = (before & 0xFFFF'FF00u) | C52_FAN_MODE;
    block.write32(REG_BOARD_CONTROL_FAN_MODE, desired);
    const std::uint32_t after = block.read32(REG_BOARD_CONTROL_FAN_MODE);
    if ((after & 0xFFu) == C52_FAN_MODE) {
        BROVAND_INFO(TARGET, "AM2 board-control C52 2-PWM fan mode enabled", blog::field("uio", uio_number),
                     blog::display("before", hex8(before)), blog::display("after", hex8(after)),
                     blog::text("reason", REASON));
        return C52FanMode{before, after, uio_number};
    }
    const HalError error = HalError::fan(fmt::format(
        "board-control C52 fan-mode write failed: before=0x{:08X} desired=0x{:08X} after=0x{:08X}", before, desired,
        after));
    BROVAND_WARN(TARGET, "AM2 board-control C52 fan-mode switch failed; using primary fan-control only",
                 blog::field("uio", uio_number), blog::text("error", error.to_string()), blog::text("reason", REASON));
    return std::nullopt;
}

void FanController::attach_front_fan_surface(const brovand_common::fs::Root& root) {
    if (variant != FanVariant::Am2Uio16) return;
    const auto uio_text = brovand_common::env::var(FRONT_FAN_UIO_ENV);
    const auto offset_text = brovand_common::env::var(FRONT_FAN_OFFSET_ENV);
    if (!uio_text || !offset_text) return;

    const auto number = text::parse_int<std::uint8_t>(text::trim(*uio_text));
    if (!number) {
        BROVAND_WARN(TARGET, "AM2 front-fan surface gate has invalid UIO number; using primary fan-control only",
                     blog::text("env", FRONT_FAN_UIO_ENV), blog::text("value", *uio_text),
                     blog::text("reason", REASON));
        return;
    }
    const auto offset = parse_offset(*offset_text);
    if (!offset) {
        BROVAND_WARN(TARGET, "AM2 front-fan surface gate has invalid offset; using primary fan-control only",
                     blog::text("env", FRONT_FAN_OFFSET_ENV), blog::text("value", *offset_text),
                     blog::text("error", offset.error()), blog::text("reason", REASON));
        return;
    }
    const std::string offset_field = fmt::format("0x{:02x}", *offset);
    if (auto attached = attach_secondary_surface(root, *number, *offset); !attached) {
        BROVAND_WARN(TARGET, "AM2 front-fan surface attach failed; using primary fan-control only",
                     blog::field("uio", *number), blog::display("offset", offset_field),
                     blog::text("error", attached.error().to_string()), blog::text("reason", REASON));
        return;
    }
    BROVAND_INFO(TARGET, "AM2 front-fan secondary control surface attached", blog::field("uio", *number),
                 blog::display("offset", offset_field), blog::text("reason", REASON));
}

HalResult<void> FanController::attach_secondary_surface(const brovand_common::fs::Root& root, std::uint8_t uio_number,
                                                        std::uint32_t offset) {
    if (offset % 4 != 0) {
        return std::unexpected(HalError::fan(fmt::format("front-fan pwm_offset 0x{:x} is not 4-byte aligned", offset)));
    }
    if (offset > uio::UIO_MAP_SIZE - 4) {
        return std::unexpected(HalError::fan(
            fmt::format("front-fan pwm_offset 0x{:x} is outside the {}-byte UIO map", offset, uio::UIO_MAP_SIZE)));
    }
    auto device = uio::UioDevice::open(root, uio_number);
    if (!device) return std::unexpected(std::move(device.error()));
    front_fan = std::move(*device);
    front_fan_pwm_offset = offset;
    return {};
}

std::uint8_t FanController::duty_for(std::uint8_t percent) const {
    return std::min<std::uint8_t>(std::min(percent, max_duty), 100);
}

FanController::CommandedPwm FanController::commanded_pwm() const {
    constexpr std::uint32_t LOW_7_BITS = 0x7F;
    return {static_cast<std::uint8_t>(uio.read_reg(REG_PWM0) & LOW_7_BITS),
            static_cast<std::uint8_t>(uio.read_reg(REG_PWM1) & LOW_7_BITS)};
}

void FanController::set_pwm(std::uint8_t percent) const {
    const std::uint8_t duty = duty_for(percent);
    uio.write_reg(REG_PWM0, duty);
    uio.write_reg(REG_PWM1, duty);
    if (front_fan) front_fan->write_reg(front_fan_pwm_offset, duty);
}

std::vector<std::uint32_t> FanController::read_tachometers() const {
    std::vector<std::uint32_t> out{uio.read_reg(0x00), uio.read_reg(0x04)};
    if (variant == FanVariant::Am2Uio16) {
        out.push_back(uio.read_reg(0x08));
        out.push_back(uio.read_reg(0x0C));
    }
    return out;
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> FanController::fan_rpms() const {
    const auto tach = read_tachometers();
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    if (variant == FanVariant::Am2Uio16) {
        for (std::size_t i = 0; i < tach.size(); ++i) {
            out.emplace_back(static_cast<std::uint8_t>(i), tach[i] * 60u);
        }
        return out;
    }
    if (tach[0] != 0) out.emplace_back(0, tach[0] * 60u);
    out.emplace_back(1, tach[1] * 60u);
    return out;
}

}  // namespace brovand_hal::fan

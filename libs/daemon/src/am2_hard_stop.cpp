#include <brovand/am2_hard_stop.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using brovand_common::Error;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::string_view TARGET = "brovand::s19j_hybrid_mining";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::unexpected<Error> fail_with_cause(const brovand_hal::OsError& cause, std::string message) {
    return std::unexpected(Error(cause.to_string()).context(std::move(message)));
}

}  // namespace

bool env_flag(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && text::is_truthy(*value);
}

std::optional<std::uint32_t> parse_pwr_control_gpio(std::optional<std::string_view> spec) {
    if (!spec) return DEFAULT_PWR_CONTROL_GPIO;
    std::string_view s = text::trim(*spec);
    if (s.empty()) return DEFAULT_PWR_CONTROL_GPIO;
    if (iequals(s, "label:PWR_CONTROL") || iequals(s, "PWR_CONTROL")) return DEFAULT_PWR_CONTROL_GPIO;
    if (s.size() >= 5 && s.starts_with("gpio:")) s = text::trim(s.substr(5));
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto n = text::parse_int<std::uint32_t>(s);
    if (!n) return std::nullopt;
    return *n;
}

brovand_common::Status force_pwr_control_off(const brovand_common::fs::Root& root,
                                             std::optional<std::string_view> spec, std::string_view reason,
                                             const brovand_hal::Pause& pause) {
    namespace gpio = brovand_hal::gpio;
    const auto line = parse_pwr_control_gpio(spec);
    if (!line) {
        return brovand_common::fail(
            fmt::format("AM2 home hard-stop could not parse pwr_control_gpio {}; PWR_CONTROL not forced low",
                        text::debug_str(spec.value_or(""))));
    }
    const bool active_low = env_flag("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    const bool active_high = env_flag("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    // The board's own line has no safe default polarity: writing the wrong
    // level would switch the supply on.
    if (*line == DEFAULT_PWR_CONTROL_GPIO && active_low == active_high) {
        return brovand_common::fail(fmt::format(
            "AM2 PWR_CONTROL gpio{} polarity unknown or conflicting; set exactly one of "
            "BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1",
            *line));
    }

    if (!gpio::is_exported(root, *line)) {
        if (auto exported = gpio::export_line(root, *line); !exported) {
            return fail_with_cause(exported.error(), fmt::format("failed to export AM2 PWR_CONTROL gpio{}", *line));
        }
        pause(std::chrono::milliseconds(20));
    }
    if (auto dir = gpio::write_attr(root, *line, "direction", "out"); !dir) {
        BROVAND_WARN(TARGET, "AM2 home hard-stop failed to set PWR_CONTROL direction", blog::field("gpio", *line),
                     blog::text("reason", reason), blog::text("error", dir.error().to_string()));
    }
    const std::string_view off_value = active_low ? "1" : "0";
    if (auto written = gpio::write_attr(root, *line, "value", off_value); !written) {
        return fail_with_cause(written.error(),
                               fmt::format("AM2 home hard-stop failed to force gpio{} PWR_CONTROL to the OFF level",
                                           *line));
    }
    auto readback = gpio::read_value(root, *line);
    if (!readback) {
        return fail_with_cause(readback.error(), "AM2 home hard-stop could not read back PWR_CONTROL after OFF write");
    }
    if (*readback != off_value) {
        return brovand_common::fail(fmt::format(
            "AM2 home hard-stop PWR_CONTROL readback mismatch after OFF write: gpio{} active_low={} expected={} "
            "readback={}",
            *line, active_low, off_value, *readback));
    }
    BROVAND_INFO(TARGET, "AM2 home hard-stop forced PWR_CONTROL to the OFF level (readback confirmed)",
                 blog::field("gpio", *line), blog::text("reason", reason), blog::field("active_low", active_low),
                 blog::text("off_value", off_value), blog::text("readback", *readback));
    return {};
}

void hard_stop_pwr_control(const brovand_common::fs::Root& root, std::optional<std::string_view> spec,
                           std::string_view reason, const brovand_hal::Pause& pause) {
    if (auto r = force_pwr_control_off(root, spec, reason, pause); !r) {
        BROVAND_WARN(TARGET, "AM2 home hard-stop failed to force PWR_CONTROL to the OFF level",
                     blog::Field{"spec", blog::FieldKind::Debug,
                                 spec ? text::debug_some(text::debug_str(*spec)) : std::string(text::DEBUG_NONE)},
                     blog::text("reason", reason), blog::text("error", r.error().message()));
    }
}

std::optional<brovand_hal::fan::FanController> open_am2_fan_controller(const brovand_common::fs::Root& root,
                                                                       std::string_view reason) {
    using brovand_hal::fan::FanVariant;
    auto opened = brovand_hal::fan::FanController::open(root);
    if (!opened) {
        BROVAND_WARN(TARGET, "AM2 fan helper could not discover/open fan-control UIO", blog::text("reason", reason),
                     blog::text("error", opened.error().to_string()));
        return std::nullopt;
    }
    if (opened->second.variant != FanVariant::Am2Uio16) {
        BROVAND_WARN(TARGET, "AM2 fan helper found non-AM2 fan-control layout", blog::text("reason", reason),
                     blog::field("uio", opened->first.uio),
                     blog::display("variant", brovand_hal::fan::variant_name(opened->second.variant)));
        return std::nullopt;
    }
    return std::move(opened->second);
}

void park_fans_low_idle(const brovand_common::fs::Root& root, std::uint8_t idle_pwm, std::uint8_t max_pwm,
                        std::string_view reason) {
    namespace fan = brovand_hal::fan;
    const std::uint8_t pwm = std::min({idle_pwm, max_pwm, PARK_PWM_CAP});
    auto controller = open_am2_fan_controller(root, reason);
    if (!controller) {
        BROVAND_WARN(TARGET,
                     "AM2 low-idle: could not open fan controller — fans left at current state (PIC/PSU watchdog + "
                     "hard-stop guard remain the safety nets; park continues)",
                     blog::field("pwm", pwm), blog::text("reason", reason));
        return;
    }
    controller->set_pwm(std::min(pwm, controller->max_duty));
    const std::uint8_t pwm0 = controller->uio.read_reg(fan::REG_PWM0) & 0x7F;
    const std::uint8_t pwm1 = controller->uio.read_reg(fan::REG_PWM1) & 0x7F;
    std::uint32_t max_rpm = 0;
    for (const auto& [index, rpm] : controller->fan_rpms()) max_rpm = std::max(max_rpm, rpm);
    BROVAND_INFO(TARGET,
                 "AM2 low-idle: parked non-mining unit fans commanded to idle PWM (uio16 mmap; RPM is separate proof)",
                 blog::field("pwm", pwm), blog::field("uio", controller->uio.number()),
                 blog::field("commanded_pwm", std::max(pwm0, pwm1)), blog::field("commanded_pwm0", pwm0),
                 blog::field("commanded_pwm1", pwm1), blog::field("max_rpm", max_rpm),
                 blog::field("idle_pwm", idle_pwm), blog::field("fan_max_pwm", max_pwm),
                 blog::text("reason", reason));
}

}  // namespace brovand::s19j_hybrid_mining

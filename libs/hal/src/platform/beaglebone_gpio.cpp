#include <brovand_hal/platform/beaglebone_cold_boot.hpp>

#include <chrono>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/gpio.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

namespace brovand_hal::platform::beaglebone_cold_boot {

namespace {
constexpr std::string_view TARGET = "brovand_hal::platform::beaglebone_cold_boot";
}  // namespace

HalResult<void> export_gpio(const HwEnv& env, std::uint32_t gpio) {
    if (fs::exists(env.root, gpio::line_dir(gpio))) return {};
    if (auto exported = gpio::export_line(env.root, gpio); !exported) {
        return std::unexpected(
            HalError::gpio(fmt::format("AM335x BB cold-boot export GPIO {}: {}", gpio, exported.error().to_string())));
    }
    // The kernel creates the line's attribute files shortly after export.
    env.clock->sleep(std::chrono::milliseconds(20));
    return {};
}

HalResult<void> set_gpio_direction_out(const HwEnv& env, std::uint32_t gpio) {
    if (auto written = gpio::write_attr(env.root, gpio, "direction", "out"); !written) {
        return std::unexpected(
            HalError::gpio(fmt::format("AM335x BB cold-boot GPIO {} dir: {}", gpio, written.error().to_string())));
    }
    return {};
}

HalResult<void> write_gpio_active_low(const HwEnv& env, std::uint32_t gpio, bool active_low) {
    if (!fs::exists(env.root, gpio::attr_path(gpio, "active_low"))) {
        BROVAND_DEBUG(TARGET, "AM335x BB cold-boot: no active_low sysfs node — skipping", blog::field("gpio", gpio));
        return {};
    }
    if (auto written = gpio::write_attr(env.root, gpio, "active_low", active_low ? "1" : "0"); !written) {
        return std::unexpected(HalError::gpio(
            fmt::format("AM335x BB cold-boot GPIO {} active_low: {}", gpio, written.error().to_string())));
    }
    return {};
}

HalResult<void> write_gpio_value(const HwEnv& env, std::uint32_t gpio, bool high) {
    if (auto written = gpio::write_attr(env.root, gpio, "value", high ? "1" : "0"); !written) {
        return std::unexpected(
            HalError::gpio(fmt::format("AM335x BB cold-boot GPIO {}: {}", gpio, written.error().to_string())));
    }
    return {};
}

}  // namespace brovand_hal::platform::beaglebone_cold_boot

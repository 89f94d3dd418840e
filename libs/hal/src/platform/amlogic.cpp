#include <brovand_hal/platform/amlogic.hpp>

#include <fmt/format.h>

#include <brovand_common/log.hpp>

namespace brovand_hal::platform::amlogic {

namespace {
constexpr std::string_view TARGET = "brovand_hal::platform::amlogic";
}

bool psu_gpio_reads_high(const brovand_common::fs::Root& root) {
    auto value = gpio::read_value(root, PSU_ENABLE_GPIO);
    return value && *value == "1";
}

HalResult<void> AmlogicPlatform::psu_disable(const brovand_common::fs::Root& root, const Pause& pause) {
    if (auto written = gpio::write_attr(root, PSU_ENABLE_GPIO, "value", "0"); !written) {
        return std::unexpected(HalError::platform(fmt::format("PSU GPIO disable: {}", written.error().to_string())));
    }
    pause(std::chrono::milliseconds(50));
    if (psu_gpio_reads_high(root)) {
        BROVAND_WARN(TARGET, "PSU GPIO {} readback stayed HIGH after disable", PSU_ENABLE_GPIO);
        return std::unexpected(
            HalError::platform(fmt::format("PSU GPIO {} readback stayed HIGH after disable", PSU_ENABLE_GPIO)));
    }
    BROVAND_INFO(TARGET, "PSU GPIO {} driven LOW and read back LOW (PSU disabled)", PSU_ENABLE_GPIO);
    return {};
}

}  // namespace brovand_hal::platform::amlogic

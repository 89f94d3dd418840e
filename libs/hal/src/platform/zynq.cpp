#include <brovand_hal/platform/zynq.hpp>

#include <fmt/format.h>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::platform::zynq {

namespace {
constexpr std::string_view TARGET = "brovand_hal::platform::zynq";
constexpr std::uint32_t GATE = PSU_OUTPUT_GATE_GPIO;
}  // namespace

HalResult<void> ZynqPlatform::write_psu_output_gate(const brovand_common::fs::Root& root, bool enable,
                                                    const Pause& pause) {
    if (!gpio::is_exported(root, GATE)) {
        if (auto exported = gpio::export_line(root, GATE); !exported) {
            return std::unexpected(
                HalError::platform(fmt::format("failed to export GPIO {}: {}", GATE, exported.error().to_string())));
        }
        // The kernel creates the line's attribute files shortly after export.
        pause(std::chrono::milliseconds(50));
    }
    if (auto dir = gpio::write_attr(root, GATE, "direction", "out"); !dir) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} direction: {}", GATE, dir.error().to_string())));
    }
    if (auto value = gpio::write_attr(root, GATE, "value", enable ? "1" : "0"); !value) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} value: {}", GATE, value.error().to_string())));
    }
    return {};
}

HalResult<void> ZynqPlatform::disable_psu_output_gate(const brovand_common::fs::Root& root, const Pause& pause) {
    if (auto written = write_psu_output_gate(root, false, pause); !written) return written;
    BROVAND_INFO(TARGET, "am2-s17 PSU output gate disabled", blog::field("gpio", GATE));
    return {};
}

}  // namespace brovand_hal::platform::zynq

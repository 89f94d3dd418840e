#include <brovand/modes/beaglebone/gpio.hpp>

#include <brovand/modes/beaglebone/events.hpp>
#include <brovand_common/ascii_case.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace gpio = brovand_hal::gpio;

using detail::trim;
}  // namespace

std::string_view direction_text(OutputLevel level) { return level == OutputLevel::High ? "high" : "low"; }

brovand_common::Status export_gpio_output(const brovand_common::fs::Root& root, std::uint32_t line, bool active_low,
                                          OutputLevel initial, const brovand_hal::Pause& pause) {
    if (!gpio::is_exported(root, line)) {
        if (auto exported = gpio::export_line(root, line); !exported) {
            return std::unexpected(
                brovand_common::Error(exported.error().to_string()).context(fmt::format("am3-bb: export gpio{} failed", line)));
        }
        // The kernel creates the line's attribute files shortly after export.
        pause(std::chrono::milliseconds(10));
    }
    if (auto dir = write_gpio_attr(root, line, "direction", direction_text(initial)); !dir) return dir;
    if (auto low = write_gpio_attr(root, line, "active_low", active_low ? "1" : "0"); !low) {
        events::active_low_write_failed(line, active_low, low.error());
    }
    return {};
}

brovand_common::Status write_gpio_attr(const brovand_common::fs::Root& root, std::uint32_t line, std::string_view attr,
                                       std::string_view value) {
    if (auto written = gpio::write_attr(root, line, attr, value); !written) {
        return std::unexpected(brovand_common::Error(written.error().to_string())
                                   .context(fmt::format("am3-bb: write gpio{} {}={} failed", line, attr, value)));
    }
    return {};
}

brovand_common::Status write_gpio_value(const brovand_common::fs::Root& root, std::uint32_t line, bool assert) {
    if (auto written = gpio::write_attr(root, line, "value", assert ? "1" : "0"); !written) {
        return std::unexpected(brovand_common::Error(written.error().to_string())
                                   .context(fmt::format("am3-bb: write {} to {} failed", assert ? "assert" : "release",
                                                        gpio::attr_path(line, "value"))));
    }
    return {};
}

std::string_view board_enable_off_level(bool active_high) { return active_high ? "0" : "1"; }

OutputLevel board_enable_off_output(bool active_high) { return active_high ? OutputLevel::Low : OutputLevel::High; }

bool board_enable_active_high(std::string_view board_enable_active) {
    return !brovand_common::ascii_case::equals_ignoring_case(trim(board_enable_active), "low");
}

}  // namespace brovand::am3_bb_mining

#include <brovand/am3_bb_gpio.hpp>

#include <fmt/format.h>

namespace brovand::am3_bb_mining {

brovand_common::Status export_gpio_output(const brovand_common::fs::Root& root, std::uint32_t gpio, bool active_low,
                                          const brovand_hal::Pause& pause) {
    if (!brovand_hal::gpio::is_exported(root, gpio)) {
        if (auto exported = brovand_hal::gpio::export_line(root, gpio); !exported) {
            return brovand_common::fail(fmt::format("am3-bb: export gpio{}: {}", gpio, exported.error().to_string()));
        }
        // The kernel creates the line's attribute files shortly after export.
        pause(std::chrono::milliseconds(10));
    }
    if (auto dir = write_gpio_attr(root, gpio, "direction", "out"); !dir) return dir;
    return write_gpio_attr(root, gpio, "active_low", active_low ? "1" : "0");
}

brovand_common::Status write_gpio_attr(const brovand_common::fs::Root& root, std::uint32_t gpio,
                                       std::string_view attr, std::string_view value) {
    if (auto written = brovand_hal::gpio::write_attr(root, gpio, attr, value); !written) {
        return brovand_common::fail(
            fmt::format("am3-bb: write gpio{}/{}={}: {}", gpio, attr, value, written.error().to_string()));
    }
    return {};
}

}  // namespace brovand::am3_bb_mining

/*
 * Builds a predicate that reads a GPIO's sysfs value file afresh on every call and answers true
 * only when the text, stripped of surrounding blanks, is exactly "1"; an unreadable file counts as
 * low.
 */
#include <brovand_hal/sim/gated_target.hpp>

#include <string>
#include <string_view>

namespace brovand_hal::sim {

std::function<bool()> sysfs_line_high(brovand_common::fs::Root root, std::uint32_t gpio) {
    return [root = std::move(root), path = "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value"] {
        const auto text = brovand_common::fs::read_to_string(root, path);
        if (!text) return false;
        std::string_view v = *text;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
        return v == "1";
    };
}

}  // namespace brovand_hal::sim

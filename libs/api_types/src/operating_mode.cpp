/*
 * Converts operating modes to and from text and recognises one board target name, ignoring ASCII
 * case throughout.
 */
#include "brovand_api_types/operating_mode.hpp"

#include <brovand_common/ascii_case.hpp>

#include "brovand_api_types/board_target.hpp"
#include "brovand_common/text.hpp"

namespace brovand_api_types {

namespace {

namespace ascii_case = brovand_common::ascii_case;

}  // namespace

// "heater" is an alias of "home", so it reads back as "home" from to_string. The text is not
// trimmed first.
OperatingMode parse_operating_mode(std::string_view text) {
    if (ascii_case::equals_ignoring_case(text, "home") || ascii_case::equals_ignoring_case(text, "heater")) {
        return OperatingMode::Home;
    }
    if (ascii_case::equals_ignoring_case(text, "hacker")) return OperatingMode::Hacker;
    // Empty or unrecognised text ends up here too, so a caller cannot tell it from an explicit
    // "standard".
    return OperatingMode::Standard;
}

std::string_view to_string(OperatingMode mode) {
    switch (mode) {
        case OperatingMode::Home:
            return "home";
        case OperatingMode::Standard:
            return "standard";
        case OperatingMode::Hacker:
            return "hacker";
    }
    return "standard";
}

bool is_am1_s9_board_target(std::string_view target) {
    return ascii_case::equals_ignoring_case(brovand_common::text::trim(target), "am1-s9");
}

}  // namespace brovand_api_types

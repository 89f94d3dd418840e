#include "brovand_api_types/operating_mode.hpp"

#include <brovand_common/ascii_case.hpp>

#include "brovand_api_types/board_target.hpp"
#include "brovand_common/text.hpp"

namespace brovand_api_types {

namespace {

namespace ascii_case = brovand_common::ascii_case;

// `lower` must already be lower case.
bool equals_ignore_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_case::lower(text[i]) != lower[i]) return false;
    }
    return true;
}

}  // namespace

OperatingMode parse_operating_mode(std::string_view text) {
    if (equals_ignore_ascii_case(text, "home") || equals_ignore_ascii_case(text, "heater")) return OperatingMode::Home;
    if (equals_ignore_ascii_case(text, "hacker")) return OperatingMode::Hacker;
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
    return equals_ignore_ascii_case(brovand_common::text::trim(target), "am1-s9");
}

}  // namespace brovand_api_types

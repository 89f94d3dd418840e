/*
 * Converts operating modes to and from text. Parsing ignores ASCII letter case and has no failure
 * result, and each mode's name parses back to the same mode, while the alias "heater" comes back
 * as "home".
 */
#include <brovand_api/api_types.hpp>

namespace brovand_api_types {

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

OperatingMode parse_operating_mode(std::string_view text) {
    if (equals_ignore_ascii_case(text, "home") || equals_ignore_ascii_case(text, "heater")) return OperatingMode::Home;
    if (equals_ignore_ascii_case(text, "hacker")) return OperatingMode::Hacker;
    // Unknown or empty text becomes Standard, so a caller cannot tell a misspelt mode from an
    // explicit "standard".
    return OperatingMode::Standard;
}

std::string_view operating_mode_name(OperatingMode mode) {
    switch (mode) {
        case OperatingMode::Standard:
            return "standard";
        case OperatingMode::Home:
            return "home";
        case OperatingMode::Hacker:
            return "hacker";
    }
    return "standard";
}

}  // namespace brovand_api_types

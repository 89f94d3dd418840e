#include "rest/core_words.hpp"

#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace brovand_api::rest::core_words {

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_one_of(std::string_view status, std::initializer_list<std::string_view> words) {
    const std::string_view word = brovand_common::text::trim(status);
    return std::any_of(words.begin(), words.end(), [word](std::string_view w) { return equals_ignore_case(word, w); });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool pool_is_hashing(std::string_view status) { return is_one_of(status, {"alive", "active", "mining", "donating"}); }

bool pool_is_connected(std::string_view status) {
    return is_one_of(status, {"alive", "active", "mining", "donating", "connected", "authorized"});
}

bool pool_is_connecting(std::string_view status) { return is_one_of(status, {"connecting"}); }

std::string_view platform_family(std::string_view control_board) {
    if (control_board.starts_with("AML")) return "antminer-amlogic";
    if (control_board.find("am2") != std::string_view::npos) return "antminer-zynq-am2";
    return "antminer-zynq-am1";
}

std::string board_version(std::string_view control_board) {
    static constexpr std::array<std::string_view, 7> FAMILIES{"am2", "xil", "am3-bb", "beaglebone",
                                                             "am335", "am3", "aml"};
    const std::string folded = lower(control_board);
    const bool known = control_board.starts_with("AML") ||
                       std::any_of(FAMILIES.begin(), FAMILIES.end(),
                                   [&folded](std::string_view f) { return folded.find(f) != std::string::npos; });
    return known ? std::string(control_board) : std::string("am1-s9");
}

std::optional<std::uint16_t> chip_id(std::string_view chip_type) {
    struct Known {
        std::string_view name;
        std::uint16_t id;
    };
    static constexpr std::array<Known, 7> KNOWN{{{"BM1387", 0x1387},
                                                 {"BM1397", 0x1397},
                                                 {"BM1398", 0x1398},
                                                 {"BM1362", 0x1362},
                                                 {"BM1366", 0x1366},
                                                 {"BM1368", 0x1368},
                                                 {"BM1370", 0x1370}}};
    const std::string_view trimmed = brovand_common::text::trim(chip_type);
    for (const auto& k : KNOWN) {
        if (equals_ignore_case(trimmed, k.name)) return k.id;
    }
    return std::nullopt;
}

}  // namespace brovand_api::rest::core_words

#include <brovand/board_identity.hpp>

#include <brovand_common/text.hpp>

#include <utility>

namespace brovand::board_identity {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view S17 = "Antminer S17 / S17 Pro";
constexpr std::string_view S17_PLUS = "Antminer S17+";
constexpr std::string_view T17_PLUS = "Antminer T17+";

constexpr std::pair<std::string_view, std::string_view> DISPLAY_NAMES[] = {
    {"s15", "Antminer S15"},
    {"antminers15", "Antminer S15"},
    {"t15", "Antminer T15"},
    {"antminert15", "Antminer T15"},
    {"s17", S17},
    {"s17pro", S17},
    {"antminers17", S17},
    {"antminers17pro", S17},
    {"s17+", S17_PLUS},
    {"s17plus", S17_PLUS},
    {"antminers17+", S17_PLUS},
    {"antminers17plus", S17_PLUS},
    {"s17e", "Antminer S17e"},
    {"antminers17e", "Antminer S17e"},
    {"t17", "Antminer T17"},
    {"antminert17", "Antminer T17"},
    {"t17+", T17_PLUS},
    {"t17plus", T17_PLUS},
    {"antminert17+", T17_PLUS},
    {"antminert17plus", T17_PLUS},
    {"t17e", "Antminer T17e"},
    {"antminert17e", "Antminer T17e"},
    {"t19", "Antminer T19"},
    {"antminert19", "Antminer T19"},
    {"s19xp", "Antminer S19 XP"},
    {"antminers19xp", "Antminer S19 XP"},
};

}  // namespace

std::string normalize_model_key(std::string_view text) {
    std::string key;
    for (char c : brovand_common::text::trim(text)) {
        if (c == '+' || is_ascii_alnum(c)) key.push_back(ascii_lower(c));
    }
    return key;
}

std::optional<std::string_view> display_name_for_model(std::string_view model) {
    const std::string key = normalize_model_key(model);
    if (key.empty()) return std::nullopt;
    for (const auto& [k, name] : DISPLAY_NAMES) {
        if (k == key) return name;
    }
    return std::nullopt;
}

std::optional<ModelChipInfo> chip_label_for_model(std::string_view /*model*/) { return std::nullopt; }

}  // namespace brovand::board_identity

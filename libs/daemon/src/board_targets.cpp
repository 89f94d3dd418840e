#include <brovand/board_targets.hpp>

#include <brovand/board_identity.hpp>

#include <array>
#include <string>
#include <utility>

namespace brovand::board_identity {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Keys of the experimental / in-development targets and their display names.
constexpr std::array<Entry, 22> EXPERIMENTAL_TARGETS = {{
    {"am1s15", "Antminer S15"},
    {"am1t15", "Antminer T15"},
    {"am1s17", "Antminer S17"},
    {"am2s17", "Antminer S17"},
    {"am2s17p", "Antminer S17 Pro"},
    {"am2s17pro", "Antminer S17 Pro"},
    {"am2s17plus", "Antminer S17+"},
    {"am2t17", "Antminer T17"},
    {"am2t17plus", "Antminer T17+"},
    {"x17t17", "Antminer T17"},
    {"x17s17edspicplanned", "Antminer S17e"},
    {"x17t17epic16planned", "Antminer T17e"},
    {"am2t19", "Antminer T19"},
    {"x19t19", "Antminer T19"},
    {"am3t19", "Antminer T19"},
    {"cv1835t19", "Antminer T19"},
    {"cv183xt19", "Antminer T19"},
    {"am2s19xp", "Antminer S19 XP"},
    {"am3s19xp", "Antminer S19 XP"},
    {"cv1835s19xp", "Antminer S19 XP"},
    {"cv183xs19xp", "Antminer S19 XP"},
    {"amlogicxps19", "Antminer S19 XP"},
}};

}  // namespace

std::optional<std::string_view> display_name_for_board_target(std::string_view board_target) {
    const std::string key = normalize_model_key(board_target);
    for (const auto& [target, name] : EXPERIMENTAL_TARGETS) {
        if (key == target) return name;
    }
    return std::nullopt;
}

std::optional<std::string_view> chip_label_for_board_target(std::string_view board_target) {
    (void)board_target;
    return std::nullopt;
}

}  // namespace brovand::board_identity

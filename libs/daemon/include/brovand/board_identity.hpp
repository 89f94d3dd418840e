#pragma once
// Identity tables: what a configured model text or a baked board-target text
// means to the rest of the daemon. Pure lookups over static data; every
// lookup first reduces its argument with normalize_model_key, so callers pass
// the raw text as configured.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::board_identity {

// Trimmed of Unicode white space, ASCII letters lower-cased, then everything
// but "+", ASCII digits and ASCII letters dropped: " Antminer S17+ " and
// "antminer-s17+" both give "antminers17+".
[[nodiscard]] std::string normalize_model_key(std::string_view text);

// Marketing name of a configured model that is not yet promoted (the S15,
// T15, S17 and T17 families, T19 and S19 XP, with or without an "antminer"
// prefix); none for every other text, promoted models included.
[[nodiscard]] std::optional<std::string_view> display_name_for_model(std::string_view model);

enum class PicType : std::uint8_t { DsPic33EP, Pic16F1704, NoPic };

// Chip family and constants of a configured model.
struct ModelChipInfo {
    std::optional<std::uint16_t> chip_id;
    std::string_view model_key;
    std::string_view chip_key;
    std::string_view chip_label;
    std::optional<std::vector<std::uint8_t>> pic_addresses;
    // Only when set is chips_per_chain meaningful.
    bool exact = false;
    std::uint8_t chips_per_chain = 0;
    std::optional<PicType> pic_type;

    friend bool operator==(const ModelChipInfo&, const ModelChipInfo&) = default;
};

// The chip table is not filled in yet: every model answers none, which the
// callers treat as an unknown model.
[[nodiscard]] std::optional<ModelChipInfo> chip_label_for_model(std::string_view model);

}  // namespace brovand::board_identity

#pragma once
// Identity tables: what a configured model text or a baked board-target text
// means to the rest of the daemon. Pure lookups over static data; every
// lookup first reduces its argument with normalize_model_key, so callers pass
// the raw text as configured. Keys match whole (no prefix matching); the
// empty key matches nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_asic/pic_type.hpp>

namespace brovand::board_identity {

using PicType = brovand_asic::PicType;

// Trimmed of Unicode white space, ASCII letters lower-cased, then everything
// but "+", ASCII digits and ASCII letters dropped: " Antminer S17+ " and
// "antminer-s17+" both give "antminers17+".
[[nodiscard]] std::string normalize_model_key(std::string_view text);

// Marketing name of a configured model of the in-development families (S15,
// T15, S17 and T17 families, T19, S19 XP, with or without an "antminer"
// prefix); none for every other text.
[[nodiscard]] std::optional<std::string_view> display_name_for_model(std::string_view model);

// Marketing name of an in-development board target ("am2-s17pro"); none for
// every other target, the empty text included.
[[nodiscard]] std::optional<std::string_view> display_name_for_board_target(std::string_view board_target);

// Chip family and constants of a configured model.
struct ModelChipInfo {
    // Absent for the S15/T15, S17e/T17e and S23/T23 entries.
    std::optional<std::uint16_t> chip_id;
    // The canonical key the entry stands for ("s21+" gives "s21pro").
    std::string_view model_key;
    // Lower-case family name ("bm1362", "bm13xx-next").
    std::string_view chip_key;
    // Upper-case label shown to operators ("BM1362", "BM1387P", "BM13??").
    std::string_view chip_label;
    // Voltage-controller addresses per chain index; absent when the model
    // declares none, empty when it has no per-chain controller.
    std::optional<std::vector<std::uint8_t>> pic_addresses;
    // Only when set is chips_per_chain meaningful.
    bool exact = false;
    std::uint8_t chips_per_chain = 0;
    // Absent: the caller decides from the chip family's catalogue row.
    std::optional<PicType> pic_type;

    friend bool operator==(const ModelChipInfo&, const ModelChipInfo&) = default;
};

[[nodiscard]] std::optional<ModelChipInfo> chip_label_for_model(std::string_view model);

// The six-character chip label ("BM1362") a board target pins.
[[nodiscard]] std::optional<std::string_view> chip_label_for_board_target(std::string_view board_target);

enum class X17Variant : std::uint8_t { S17, T17, S17Plus, T17Plus, S17e, T17e };

// Which S17/T17 board family a configured model names ("s17pro" names none).
[[nodiscard]] std::optional<X17Variant> x17_variant_for_model(std::string_view model);

}  // namespace brovand::board_identity

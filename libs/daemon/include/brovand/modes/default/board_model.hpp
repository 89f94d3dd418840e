#pragma once
// The board-model questions the default run asks before and during bring-up:
// may this board be written to at all (the TD-003 destructive-write gate),
// which marker files name it, how many chips a chain of the configured model
// carries and which voltage controller drives its chains. Pure reads: nothing
// here writes, and file errors count as absent text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand/config/config.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::daemon {

using brovand_asic::PicType;

// Marker files, in the order they are consulted.
inline constexpr std::array<std::string_view, 1> BOARD_TARGET_MARKERS{"/etc/brovaos/board_target"};
inline constexpr std::array<std::string_view, 4> PLATFORM_MARKERS{
    "/etc/rur_platform",
    "/etc/brovaos/platform",
    "/etc/brovaos-platform",
    "/proc/device-tree/model",
};
inline constexpr std::array<std::string_view, 1> SUBTYPE_MARKERS{"/etc/subtype"};

// Where the gate found the model it names.
inline constexpr std::string_view GATE_SOURCE_CONFIG_MODEL = "config-model";
inline constexpr std::string_view GATE_SOURCE_BOARD_TARGET = "board-target";
inline constexpr std::string_view GATE_SOURCE_PLATFORM_MARKER = "platform-marker";
inline constexpr std::string_view GATE_SOURCE_SUBTYPE = "subtype";
inline constexpr std::string_view GATE_SOURCE_GENERIC_AM2 = "platform-marker+board-target";
inline constexpr std::string_view GENERIC_AM2_MODEL = "generic AM2 platform without exact board target";

// Chain count handed to the EEPROM controller check when no chip family
// row (profile) is known.
inline constexpr std::uint8_t DEFAULT_PROFILE_CHAIN_COUNT = 3;

// The first of `paths[0..count)` whose content, trimmed of white space, is
// not empty; the empty text when none is. Missing and unreadable files are
// skipped. `count` larger than the list is cut to it.
[[nodiscard]] std::string read_platform_markers(const brovand_common::fs::Root& root,
                                                std::span<const std::string_view> paths, std::size_t count);

// Display name of the few platform-marker and subtype spellings that name an
// in-development board ("s19xp", "s19jxp", "t19", "t17", "s17"); none else.
[[nodiscard]] std::optional<std::string_view> normalize_model_name(std::string_view model);

// A board that must not be written to: its display name (or
// GENERIC_AM2_MODEL) and where it was found (one of GATE_SOURCE_*).
struct GatedBoard {
    std::string model;
    std::string_view source;

    friend bool operator==(const GatedBoard&, const GatedBoard&) = default;
};

// The TD-003 gate: names the board when it is an experimental /
// in-development model, or an AM2 platform without an exact board target.
// Reads the marker files under `root`; writes nothing, never fails.
[[nodiscard]] std::optional<GatedBoard> gated_board_model(const brovand_common::fs::Root& root,
                                                          const brovand::config::BrovandConfig& config);

// Chips per chain of the configured mining.model: fixed for the S17, T17,
// S17+ and T17+; none for the S17e and T17e; else the board-identity entry's
// exact count; none without a model.
[[nodiscard]] std::optional<std::uint8_t> chips_per_chain_for_model(const std::optional<std::string>& model);

// What the resolved chip family contributes to the controller decision.
struct ProfileControllers {
    PicType pic_type;
    std::uint8_t chain_count;

    friend bool operator==(const ProfileControllers&, const ProfileControllers&) = default;
};

[[nodiscard]] ProfileControllers profile_controllers(const brovand_asic::drivers::ChipSpec& row);

// The controller kind the model declares before any EEPROM check: T17, S17+,
// T17+, T17e: Pic16F1704; S17, S17e: DsPic33EP; another model: its
// board-identity entry's kind when it names one; else the profile's kind,
// Pic16F1704 without one.
[[nodiscard]] PicType declared_pic_type_for_model(const std::optional<std::string>& model,
                                                  std::optional<PicType> profile_pic_type);

// The declared kind passed through the chain-EEPROM check
// (BROVA_AM2_EEPROM_PIC_DETECT) with the profile's chain count, 3 without a
// profile. May read EEPROMs through `env` when that switch is on.
[[nodiscard]] PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                                         std::optional<ProfileControllers> profile);
[[nodiscard]] PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                                         const std::optional<brovand_asic::drivers::ChipSpec>& row);
// `row` may be null (no chip family detected).
[[nodiscard]] PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                                         const brovand_asic::drivers::ChipSpec* row);

// BROVA_AM2_SKU_AWARE_CEILING: "1", "on", "yes" or "true" once trimmed and
// lower-cased.
[[nodiscard]] bool sku_aware_ceiling_enabled();

}  // namespace brovand::daemon

#include <brovand/modes/default/board_model.hpp>

#include <algorithm>

#include <brovand/board/board_identity.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

namespace brovand::daemon {

namespace bi = brovand::board_identity;

std::string read_platform_markers(const brovand_common::fs::Root& root, std::span<const std::string_view> paths,
                                  std::size_t count) {
    const std::size_t n = std::min(count, paths.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto content = brovand_common::fs::read_to_string(root, paths[i]);
        if (!content) continue;
        const std::string_view trimmed = brovand_common::text::trim(*content);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

std::optional<std::string_view> normalize_model_name(std::string_view model) {
    const std::string key = bi::normalize_model_key(model);
    if (key == "s19xp" || key == "s19jxp") return "Antminer S19 XP";
    if (key == "t19") return "Antminer T19";
    if (key == "t17") return "Antminer T17";
    if (key == "s17") return "Antminer S17 / S17 Pro";
    return std::nullopt;
}

namespace {

// An AM2 board is generic when its board target pins no chip family.
bool generic_am2_board_target(std::string_view board_target) {
    const std::string key = bi::normalize_model_key(board_target);
    if (key.empty() || key == "am2" || key == "zynqbm3am2" || key == "unknown") return true;
    return !bi::chip_label_for_board_target(board_target).has_value();
}

}  // namespace

std::optional<GatedBoard> gated_board_model(const brovand_common::fs::Root& root,
                                            const brovand::config::BrovandConfig& config) {
    const std::string board_target = read_platform_markers(root, BOARD_TARGET_MARKERS, BOARD_TARGET_MARKERS.size());
    const std::string platform = read_platform_markers(root, PLATFORM_MARKERS, PLATFORM_MARKERS.size());
    const std::string subtype = read_platform_markers(root, SUBTYPE_MARKERS, SUBTYPE_MARKERS.size());

    if (const auto& model = config.mining.model) {
        if (const auto name = bi::display_name_for_model(*model)) {
            return GatedBoard{std::string(*name), GATE_SOURCE_CONFIG_MODEL};
        }
    }
    if (const auto name = bi::display_name_for_board_target(board_target)) {
        return GatedBoard{std::string(*name), GATE_SOURCE_BOARD_TARGET};
    }
    if (const auto name = normalize_model_name(platform)) {
        return GatedBoard{std::string(*name), GATE_SOURCE_PLATFORM_MARKER};
    }
    if (const auto name = normalize_model_name(subtype)) {
        return GatedBoard{std::string(*name), GATE_SOURCE_SUBTYPE};
    }
    const std::string platform_key = bi::normalize_model_key(platform);
    if (platform_key != "am2" && platform_key != "zynqbm3am2") return std::nullopt;
    if (generic_am2_board_target(board_target)) {
        return GatedBoard{std::string(GENERIC_AM2_MODEL), GATE_SOURCE_GENERIC_AM2};
    }
    return std::nullopt;
}

std::optional<std::uint8_t> chips_per_chain_for_model(const std::optional<std::string>& model) {
    if (!model) return std::nullopt;
    if (const auto variant = bi::x17_variant_for_model(*model)) {
        switch (*variant) {
            case bi::X17Variant::S17: return 48;
            case bi::X17Variant::T17: return 30;
            case bi::X17Variant::S17Plus: return 65;
            case bi::X17Variant::T17Plus: return 44;
            case bi::X17Variant::S17e:
            case bi::X17Variant::T17e: return std::nullopt;
        }
    }
    const auto entry = bi::chip_label_for_model(*model);
    if (entry && entry->exact) return entry->chips_per_chain;
    return std::nullopt;
}

ProfileControllers profile_controllers(const brovand_asic::drivers::ChipSpec& row) {
    return ProfileControllers{.pic_type = row.pic_type, .chain_count = row.chain_count};
}

PicType declared_pic_type_for_model(const std::optional<std::string>& model,
                                    std::optional<PicType> profile_pic_type) {
    const PicType fallback = profile_pic_type.value_or(PicType::Pic16F1704);
    if (!model) return fallback;
    if (const auto variant = bi::x17_variant_for_model(*model)) {
        switch (*variant) {
            case bi::X17Variant::T17:
            case bi::X17Variant::S17Plus:
            case bi::X17Variant::T17Plus:
            case bi::X17Variant::T17e: return PicType::Pic16F1704;
            case bi::X17Variant::S17:
            case bi::X17Variant::S17e: return PicType::DsPic33EP;
        }
    }
    const auto entry = bi::chip_label_for_model(*model);
    if (entry && entry->pic_type) return *entry->pic_type;
    return fallback;
}

PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                           std::optional<ProfileControllers> profile) {
    const PicType declared =
        declared_pic_type_for_model(model, profile ? std::optional(profile->pic_type) : std::nullopt);
    const std::uint8_t chains = profile ? profile->chain_count : DEFAULT_PROFILE_CHAIN_COUNT;
    return brovand::runtime::hardware_info::resolve_chain_pic_type(env, declared, chains);
}

PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                           const std::optional<brovand_asic::drivers::ChipSpec>& row) {
    return pic_type_for_model(env, model, row ? std::optional(profile_controllers(*row)) : std::nullopt);
}

PicType pic_type_for_model(const brovand_hal::HwEnv& env, const std::optional<std::string>& model,
                           const brovand_asic::drivers::ChipSpec* row) {
    return pic_type_for_model(env, model, row ? std::optional(profile_controllers(*row)) : std::nullopt);
}

bool sku_aware_ceiling_enabled() {
    const auto value = brovand_common::env::var("BROVA_AM2_SKU_AWARE_CEILING");
    return value && brovand_autotuner::config::is_truthy(*value);
}

}  // namespace brovand::daemon

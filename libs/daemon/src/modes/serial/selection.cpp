#include <brovand/modes/serial/selection.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/env.hpp>

#include <fmt/format.h>

namespace brovand::serial_mining {

namespace {
namespace bi = brovand::board_identity;
using brovand_asic::PicType;

constexpr std::uint8_t DEFAULT_CHIP_COUNT = 126;

std::uint16_t catalogue_id(std::uint16_t chip_id) { return chip_id == 0x1372 ? 0x1373 : chip_id; }

std::uint16_t inferred_chip_id(std::uint8_t chip_count) {
    switch (chip_count) {
        case 65: return 0x1370;
        case 77:
        case 110: return 0x1366;
        case 108: return 0x1368;
        case 114: return 0x1398;
        default: return 0x1362;
    }
}

// S17, T17, S17+ and T17+ have a fixed chain geometry; S17e and T17e
// count as other models.
bool is_fixed_x17(std::string_view model) {
    const auto variant = bi::x17_variant_for_model(model);
    return variant && *variant != bi::X17Variant::S17e && *variant != bi::X17Variant::T17e;
}

}  // namespace

std::uint8_t serial_chip_count(const brovand::config::BrovandConfig& config) {
    if (config.mining.serial_chip_count) return *config.mining.serial_chip_count;
    return brovand::daemon::chips_per_chain_for_model(config.mining.model).value_or(DEFAULT_CHIP_COUNT);
}

std::uint16_t chip_id_for_serial_chain(const std::optional<std::string>& model, std::uint8_t chip_count) {
    if (model) {
        const auto info = bi::chip_label_for_model(*model);
        if (info && info->chip_id) return *info->chip_id;
    }
    return inferred_chip_id(chip_count);
}

bool board_is_nopic(const brovand_hal::HwEnv& env, const brovand::config::BrovandConfig& config) {
    PicType declared = PicType::DsPic33EP;
    std::uint8_t chain_count = 3;
    if (config.mining.model) {
        const std::string& model = *config.mining.model;
        const auto info = bi::chip_label_for_model(model);
        const bool variant_nopic = !bi::x17_variant_for_model(model) && info && info->pic_type == PicType::NoPic;
        const bool s21_family = info && info->chip_id && (*info->chip_id == 0x1368 || *info->chip_id == 0x1370);
        if (variant_nopic || s21_family) declared = PicType::NoPic;
        if (info && info->chip_id) {
            if (const auto* spec = brovand_asic::drivers::chip_spec_for(catalogue_id(*info->chip_id))) {
                chain_count = spec->chain_count;
            }
        }
    }
    return brovand::runtime::hardware_info::resolve_chain_pic_type(env, declared, chain_count) == PicType::NoPic;
}

brovand_common::Result<SerialSelection> select(const brovand_hal::HwEnv& env,
                                               const brovand::config::BrovandConfig& config) {
    const auto& mining = config.mining;
    SerialSelection s;
    s.chip_count = serial_chip_count(config);
    s.chip_id = chip_id_for_serial_chain(mining.model, s.chip_count);
    s.nopic = board_is_nopic(env, config);

    std::optional<bi::ModelChipInfo> info;
    if (mining.model) info = bi::chip_label_for_model(*mining.model);
    if (mining.model && !mining.serial_chip_count && !is_fixed_x17(*mining.model) && info && !info->exact &&
        info->chip_key == "bm1398") {
        return brovand_common::fail(fmt::format(
            "model={} requires explicit mining.serial_chip_count on the serial BM1398 path; the catalog has no safe "
            "default geometry for this variant",
            *mining.model));
    }
    const bool id_from_catalogue = info && info->chip_id.has_value();
    if (s.nopic && !id_from_catalogue && s.chip_id != 0x1368 && s.chip_id != 0x1370 && s.chip_id != 0x1373) {
        return brovand_common::fail(fmt::format(
            "Refusing to dispatch a NoPic S21-class chain to the PIC-family driver inferred from chip_count={} "
            "(chip_id=0x{:04X}). A BM1370 (S21 Pro / S21+ / S21 XP) or BM1368 (S21/T21) unit cannot be safely "
            "disambiguated by chip count alone here — set `mining.model` (e.g. s21pro / s21 / s21xp) so the "
            "BM1370-vs-BM1368 driver split is explicit. A wrong driver on a live chain is worse than a clean stop "
            "(carry-forward F-E3).",
            s.chip_count, s.chip_id));
    }

    s.is_bm1398 = s.chip_id == 0x1398;
    s.is_bm1368 = s.chip_id == 0x1368;
    s.is_bm1366 = s.chip_id == 0x1366;
    s.is_bm1370 = s.chip_id == 0x1370;
    s.is_bm1362 = s.chip_id == 0x1362;
    if (const auto* spec = brovand_asic::drivers::chip_spec_for(catalogue_id(s.chip_id))) {
        s.nonce_difficulty = spec->ticket_difficulty;
    }
    s.response_len = s.is_bm1398 ? 7 : 9;
    s.job_id_step = s.is_bm1398 ? 4 : (s.is_bm1366 ? 8 : 24);
    s.work_queue_capacity = s.is_bm1362 ? 512 : 16;
    return s;
}

void log_banner(const SerialSelection& s) {
    if (s.is_bm1366) events::bm1366_experimental();
    if (s.is_bm1370) events::bm1370_experimental();
    if (s.is_bm1398) {
        events::banner_bm1398(s.chip_count);
    } else if (s.is_bm1366) {
        events::banner_bm1366(s.chip_count);
    } else if (s.is_bm1370) {
        events::banner_bm1370(s.chip_count);
    } else if (s.is_bm1368) {
        events::banner_bm1368(s.chip_count);
    } else {
        events::banner_bm1362(s.chip_count);
    }
}

std::optional<std::uint8_t> pic_addr_for_serial_device(std::string_view device) {
    if (device == "/dev/ttyS1") return 0x20;
    if (device == "/dev/ttyS2") return 0x21;
    if (device == "/dev/ttyS3") return 0x22;
    return std::nullopt;
}

brovand_common::Error unmapped_pic_slot_error(std::string_view device) {
    return brovand_common::Error(
        fmt::format("BM1362 serial device {} does not map to a known am2 PIC address", device));
}

bool skip_post_power_reset_enabled() {
    return brovand_common::env::var_bytes("BROVA_BM1362_SKIP_POST_POWER_RESET").has_value();
}

std::string serial_device(const brovand::config::BrovandConfig& config) {
    return config.mining.serial_device ? *config.mining.serial_device : std::string(DEFAULT_SERIAL_DEVICE);
}

}  // namespace brovand::serial_mining

#include <brovand/modes/default/hashboard_sku.hpp>

#include <fmt/format.h>

#include <brovand_common/log.hpp>

#include "hashboard_eeprom.hpp"

namespace brovand::daemon {

namespace blog = brovand_common::log;
using Kind = HashboardSku::Kind;

namespace {
// Two bytes are enough to read the preamble.
constexpr std::size_t PREAMBLE_MIN_BYTES = 2;
}  // namespace

std::optional<HashboardSku> sku_from_preamble(const Preamble& preamble) {
    if (preamble == Preamble{0x04, 0x11}) return HashboardSku(Kind::Bhb42601);
    if (preamble == Preamble{0x05, 0x11}) return HashboardSku(Kind::Bhb56902);
    return std::nullopt;
}

std::optional<std::uint8_t> silicon_profile_sku_index(const HashboardSku& sku) {
    switch (sku.kind()) {
        case Kind::Bhb42601: return 0;
        case Kind::Bhb42603: return 1;
        case Kind::Bhb42621: return 2;
        case Kind::Bhb42641: return 3;
        case Kind::Bhb42631: return 4;
        case Kind::Bhb42632: return 5;
        case Kind::Bhb42651: return 6;
        case Kind::Bhb42801: return 7;
        case Kind::Bhb42811: return 8;
        case Kind::Bhb42821: return 9;
        case Kind::Bhb42831: return 10;
        case Kind::Bhb42803: return 11;
        case Kind::Bhb42611: return 12;
        case Kind::Bhb42701: return 13;
        case Kind::Bhb42841:
        case Kind::Bhb56902:
        case Kind::BhbS9:
        case Kind::BhbS11:
        case Kind::BhbS17:
        case Kind::BhbT15: return std::nullopt;
    }
    return std::nullopt;
}

ChainSkuMap classify_hashboard_skus(const brovand_common::fs::Root& root, brovand_asic::PicType pic_type,
                                    std::span<const std::uint8_t> chain_ids) {
    ChainSkuMap map;
    if (pic_type != brovand_asic::PicType::NoPic) return map;
    for (std::size_t slot = 0; slot < chain_ids.size() && slot < detail::FIRST_SLOT_WITHOUT_EEPROM; ++slot) {
        const auto image = detail::read_hashboard_eeprom(root, slot, PREAMBLE_MIN_BYTES);
        if (!image) {
            BROVAND_INFO("brovand::daemon", "Wave K: hashboard EEPROM preamble unavailable — SKU unclassified",
                         blog::field("slot", slot));
            continue;
        }
        const Preamble preamble{image->bytes[0], image->bytes[1]};
        const auto sku = sku_from_preamble(preamble);
        BROVAND_INFO("brovand::daemon",
                     "Wave K: hashboard SKU classified from EEPROM preamble (telemetry only — no profile "
                     "selection, no voltage change)",
                     blog::field("slot", slot),
                     blog::display("preamble", fmt::format("0x{:02x} 0x{:02x}", preamble[0], preamble[1])),
                     blog::display("sku", sku ? brovand_hal::eeprom::debug(*sku) : std::string("none")));
        if (!sku) continue;
        if (const auto index = silicon_profile_sku_index(*sku)) map[chain_ids[slot]] = *index;
    }
    return map;
}

}  // namespace brovand::daemon

#include <brovand/modes/default/chain_handover.hpp>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_common/sha256.hpp>

#include "hashboard_eeprom.hpp"

namespace brovand::daemon {

namespace blog = brovand_common::log;

namespace {
// A fingerprint needs at least this much of the image.
constexpr std::size_t FINGERPRINT_MIN_BYTES = 16;
constexpr std::size_t FINGERPRINT_DIGEST_BYTES = 16;
}  // namespace

std::uint32_t log_cold_boot_work_time(std::uint8_t chain_id, const brovand_hal::RegisterBlock& block) {
    const std::uint32_t value = block.read32(WORK_TIME_REGISTER);
    BROVAND_INFO("brovand::daemon", "Cold boot WORK_TIME: 0x{:08x}", value, blog::field("chain_id", chain_id),
                 blog::field("work_time", value));
    return value;
}

std::string eeprom_fingerprint(std::uint8_t bus, std::uint8_t address, std::span<const std::uint8_t> image) {
    const brovand_common::Sha256Digest digest = brovand_common::sha256(image);
    std::string out = fmt::format("i2c{}-0x{:02x}:sha256:", bus, address);
    for (std::size_t i = 0; i < FINGERPRINT_DIGEST_BYTES; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
    return out;
}

std::vector<std::optional<std::string>> collect_eeprom_fingerprints(const brovand_common::fs::Root& root,
                                                                    brovand_asic::PicType pic_type,
                                                                    std::size_t chain_count) {
    std::vector<std::optional<std::string>> fingerprints;
    if (pic_type != brovand_asic::PicType::NoPic || chain_count == 0) return fingerprints;
    fingerprints.resize(chain_count);
    for (std::size_t slot = 0; slot < chain_count && slot < detail::FIRST_SLOT_WITHOUT_EEPROM; ++slot) {
        const auto image = detail::read_hashboard_eeprom(root, slot, FINGERPRINT_MIN_BYTES);
        if (!image) continue;
        std::string fingerprint = eeprom_fingerprint(image->bus, image->address, image->bytes);
        BROVAND_INFO("brovand::daemon", "Hashboard EEPROM fingerprint collected from sysfs",
                     blog::field("slot", slot), blog::field("bus", image->bus),
                     blog::display("addr", fmt::format("0x{:02x}", image->address)),
                     blog::text("fingerprint", fingerprint));
        fingerprints[slot] = std::move(fingerprint);
    }
    return fingerprints;
}

}  // namespace brovand::daemon

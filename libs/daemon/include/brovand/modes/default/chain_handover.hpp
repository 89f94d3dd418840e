#pragma once
// What the default run records when it takes the chains over from bring-up:
// each FPGA chain's cold-boot work-time register, and on boards whose chains
// have no voltage controller a fingerprint of every slot's hash-board EEPROM
// as identity evidence. Reads only; nothing here changes hardware state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brovand_asic/pic_type.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand::daemon {

// Byte offset of the work-time register in a chain's FPGA register block.
inline constexpr std::uint32_t WORK_TIME_REGISTER = 0x14;

// Reads the chain's work-time register (0 when the block refuses the read)
// and logs INFO "Cold boot WORK_TIME: 0x" with eight lower-case hex digits.
std::uint32_t log_cold_boot_work_time(std::uint8_t chain_id, const brovand_hal::RegisterBlock& block);

// "i2c{bus}-0x{addr:02x}:sha256:" and the first 16 digest bytes of `image`
// in lower-case hex.
[[nodiscard]] std::string eeprom_fingerprint(std::uint8_t bus, std::uint8_t address,
                                             std::span<const std::uint8_t> image);

// One optional fingerprint per chain slot (bus 1 first, then bus 0; an image
// counts with at least 16 bytes that are neither all 0x00 nor all 0xFF),
// each collected one logged. Empty unless `pic_type` is NoPic and there is
// at least one chain. Slots from 176 on get none.
[[nodiscard]] std::vector<std::optional<std::string>> collect_eeprom_fingerprints(
    const brovand_common::fs::Root& root, brovand_asic::PicType pic_type, std::size_t chain_count);

}  // namespace brovand::daemon

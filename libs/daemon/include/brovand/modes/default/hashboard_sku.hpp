#pragma once
// Hash-board SKU of each slot on boards without voltage controllers, read
// from the first two bytes of the slot's EEPROM. Telemetry only: the result
// selects no profile and changes no voltage; the tuning start-up reads the
// per-chain SKU index map it yields.

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include <brovand_asic/pic_type.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/eeprom.hpp>

namespace brovand::daemon {

using brovand_hal::eeprom::HashboardSku;
using brovand_hal::eeprom::Preamble;

// Chain id to silicon-profile SKU index.
using ChainSkuMap = std::map<std::uint8_t, std::uint8_t>;

// 0x04 0x11: Bhb42601; 0x05 0x11: Bhb56902; any other preamble none.
[[nodiscard]] std::optional<HashboardSku> sku_from_preamble(const Preamble& preamble);

// The silicon-profile SKU index of a board model; none for Bhb42841,
// Bhb56902 and the S9/S11/S17/T15 boards.
[[nodiscard]] std::optional<std::uint8_t> silicon_profile_sku_index(const HashboardSku& sku);

// For each slot s (chain_ids[s] is the id of the chain in that slot, and only
// while 0x50 + s fits a byte) reads the EEPROM on bus 1, then bus 0, and logs
// the preamble's SKU, or that none was readable. Returns the chains whose SKU
// has an index. Nothing is read unless `pic_type` is NoPic.
[[nodiscard]] ChainSkuMap classify_hashboard_skus(const brovand_common::fs::Root& root,
                                                  brovand_asic::PicType pic_type,
                                                  std::span<const std::uint8_t> chain_ids);

}  // namespace brovand::daemon

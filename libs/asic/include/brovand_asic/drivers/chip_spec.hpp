#pragma once
// The static chip catalogue: one immutable record of per-model constants per
// chip family, looked up by the 16-bit chip identifier that enumeration reads
// from the chips.

#include <cstdint>
#include <span>
#include <string_view>

#include <brovand_asic/pic_type.hpp>

namespace brovand_asic::drivers {

struct ChipSpec {
    // Watts per chip per (MHz x volt^2).
    double power_coeff;
    // Fixed watts per chain in power estimates.
    double chain_overhead_w;
    // Fixed watts per machine in power estimates.
    double system_overhead_w;
    // Hashrate of one chip in GH/s per MHz.
    double ghs_per_mhz;
    // The miner model the family belongs to ("Antminer S19j Pro").
    std::string_view model;
    // The model's chain numbers, in board order.
    std::span<const std::uint8_t> chain_ids;
    // Voltage-controller address of each chain, in chain_ids order; empty
    // when the model has none.
    std::span<const std::uint8_t> pic_addrs;
    // A second per-chain byte list, in chain_ids order.
    std::span<const std::uint8_t> chain_slots;
    // Cores of one chip, as the family's driver reports them.
    std::uint32_t core_count;
    // Hashes per clock of one chip (expected nonce rate).
    std::uint32_t nonce_cores;
    // Chip nonce difficulty assumed when no other is known.
    std::uint32_t default_difficulty;
    std::uint32_t aux_code_a;
    std::uint32_t aux_code_b;
    std::uint16_t chip_id;
    std::uint16_t default_freq_mhz;
    // Used by power estimates while a chain's voltage is unmeasured.
    std::uint16_t default_voltage_mv;
    std::uint16_t upper_freq_mhz;
    std::uint8_t chips_per_chain;
    std::uint8_t chain_count;
    PicType pic_type;
};

// The catalogue row of a chip family, or null. 0x1372 is looked up as
// 0x1373; every identifier without a row (0x1396, 0x1391, ...) gives null.
[[nodiscard]] const ChipSpec* chip_spec_for(std::uint16_t chip_id);

}  // namespace brovand_asic::drivers

#pragma once
// The static chip catalogue: one immutable record of per-model constants per
// chip family, looked up by the 16-bit chip identifier that enumeration reads
// from the chips.

#include <cstdint>
#include <span>
#include <string_view>

#include <brovand_asic/pic_type.hpp>

namespace brovand_asic::drivers {

using brovand_asic::PicType;

struct ChipSpec {
    // The family's chip identifier.
    std::uint16_t chip_id;
    // The miner model the family belongs to ("Antminer S19j Pro").
    std::string_view model;
    // Watts per chip per (MHz x volt^2).
    double power_coeff;
    // Fixed watts per powered chain in power estimates.
    double chain_overhead_w;
    // Fixed watts once per machine in power estimates.
    double base_overhead_w;
    // Hashrate of one chip in GH/s per MHz.
    double ghs_per_mhz;
    // The model's chain numbers, in board order.
    std::span<const std::uint8_t> chain_ids;
    // Voltage-controller address of each chain, in chain_ids order; empty
    // when the model has none.
    std::span<const std::uint8_t> pic_addrs;
    // First UIO device number of each chain's FPGA engine, in chain_ids
    // order (PIC-era rows only).
    std::span<const std::uint8_t> uio_bases;
    // Cores of one chip, as the family's driver reports them.
    std::uint32_t core_count;
    // Cores behind the expected hash and nonce rate.
    std::uint32_t hash_cores;
    // Share difficulty of the chips' default ticket mask.
    std::uint32_t ticket_difficulty;
    // sysfs GPIO numbers from which the boards' plug-detect and reset lines
    // are counted; 0 = none.
    std::uint32_t plug_detect_gpio_base;
    std::uint32_t asic_reset_gpio_base;
    // Default chip frequency, MHz.
    std::uint16_t default_freq;
    // Used by power estimates while a chain's voltage is unmeasured.
    std::uint16_t default_voltage_mv;
    // Upper frequency of the family, MHz.
    std::uint16_t max_freq_mhz;
    std::uint8_t chips_per_chain;
    std::uint8_t chain_count;
    PicType pic_type;
};

// The hashes one chip makes per clock cycle, as its hash rate gives them
// (ghs_per_mhz x 1000): what its nonces come at. `hash_cores` counts cores,
// which on several families (BM1362, BM1398, BM1370) is far from it.
[[nodiscard]] inline double hashes_per_clock(const ChipSpec& spec) { return spec.ghs_per_mhz * 1000.0; }

// The catalogue row of a chip family, or null. 0x1372 is looked up as
// 0x1373; every identifier without a row (0x1396, 0x1391, ...) gives null.
[[nodiscard]] const ChipSpec* chip_spec_for(std::uint16_t chip_id);

}  // namespace brovand_asic::drivers

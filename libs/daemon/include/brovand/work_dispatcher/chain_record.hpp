#pragma once
// The fields of one hash chain that the dispatcher's per-nonce and
// per-frequency decisions read and write. The dispatcher's chain entry holds
// one; tests build them over simulated FPGA engines.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <brovand_asic/pic_type.hpp>

namespace brovand_hal::fpga_chain {
class FpgaChain;
}

namespace brovand::work_dispatcher {

struct ChainRecord {
    // The chain's FPGA work engine; null only in tests that touch no register.
    const brovand_hal::fpga_chain::FpgaChain* fpga = nullptr;
    std::uint16_t chip_id = 0;
    // Highest applied chip frequency.
    std::uint16_t frequency_mhz = 0;
    // Board voltage as last applied or verified; 0 = not set.
    std::uint16_t voltage_mv = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    // Midstate-count shift; above 3 counts as 3.
    std::uint8_t midstate_bits = 0;
    bool active = false;
    // Position among the active chains; none for an inactive chain.
    std::optional<std::size_t> active_index;
    // I2C address of the board's voltage controller; none without one.
    std::optional<std::uint8_t> pic_address;
    brovand_asic::PicType pic_type = brovand_asic::PicType::NoPic;
};

}  // namespace brovand::work_dispatcher

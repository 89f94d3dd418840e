#pragma once
// One hash chain as the work dispatcher drives it. The enumeration view
// carries the chain's number, its FPGA work engine, its optional serial link
// and what enumeration found (chip count and family); the rest is what the
// dispatcher itself tracks about the chain.

#include <algorithm>
#include <cstdint>
#include <optional>

#include <brovand_asic/chain.hpp>
#include <brovand_asic/pic_type.hpp>

namespace brovand::work_dispatcher {

struct DispatchChain {
    explicit DispatchChain(brovand_asic::chain::ChainView chain_view) : view(chain_view) {}

    brovand_asic::chain::ChainView view;
    std::optional<std::uint8_t> pic_address;
    // Last applied chain frequency.
    std::uint16_t frequency_mhz = 0;
    // Last applied or verified board voltage.
    std::uint16_t voltage_mv = 0;
    // Only active chains get work, flushes and nonce polls.
    bool active = false;
    brovand_asic::PicType pic_type = brovand_asic::PicType::NoPic;
    // Midstate-count shift of the chain's engine; use midstate_shift().
    std::uint8_t midstate_bits = 0;

    [[nodiscard]] std::uint8_t chain_id() const { return view.chain_id; }
    [[nodiscard]] std::uint16_t chip_id() const { return view.chip_id; }
    [[nodiscard]] std::uint8_t chip_count() const { return view.chip_count; }
    [[nodiscard]] const brovand_hal::fpga_chain::FpgaChain& fpga() const { return view.fpga; }
    // midstate_bits with values above 3 counted as 3.
    [[nodiscard]] std::uint8_t midstate_shift() const { return std::min<std::uint8_t>(midstate_bits, 3); }
};

}  // namespace brovand::work_dispatcher

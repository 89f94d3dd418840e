#pragma once
// One hash chain as the work dispatcher drives it. The enumeration view is
// the chain itself: its number, its FPGA work engine, its optional serial
// link and what enumeration found (chip count and family). The rest is what
// the dispatcher tracks about the chain.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <brovand_asic/chain.hpp>
#include <brovand_asic/pic_type.hpp>

namespace brovand_hal::fpga_chain {
class FpgaChain;
}
namespace brovand_hal::serial_chain {
class SerialChainBackend;
}

namespace brovand::work_dispatcher {

// A 32-bit cell shared with other tasks (f32 bits, whole seconds or mV).
using SharedCell = std::shared_ptr<std::atomic<std::uint32_t>>;

struct DispatchChain : brovand_asic::chain::ChainView {
    // Over an engine (and link) the caller keeps alive for the chain's life.
    explicit DispatchChain(brovand_asic::chain::ChainView chain_view) : ChainView(chain_view) {}
    // Owning the engine and the link; copies share them.
    DispatchChain(std::uint8_t id, std::shared_ptr<const brovand_hal::fpga_chain::FpgaChain> engine,
                  std::shared_ptr<brovand_hal::serial_chain::SerialChainBackend> link = nullptr)
        : ChainView(id, *engine, link.get()), m_engine(std::move(engine)), m_link(std::move(link)) {}

    DispatchChain(const DispatchChain&) = default;
    DispatchChain(DispatchChain&&) = default;
    // The view refers to its engine: a chain is built, never reassigned.
    DispatchChain& operator=(const DispatchChain&) = delete;
    DispatchChain& operator=(DispatchChain&&) = delete;
    ~DispatchChain() = default;

    // Last applied chain frequency (highest applied chip frequency).
    std::uint16_t frequency_mhz = 0;
    // Last applied or verified board voltage; 0 = not set.
    std::uint16_t voltage_mv = 0;
    // A voltage applied outside the dispatcher (the reduction bring-up
    // deferred, a thermal restart's or a wake's), taken into voltage_mv
    // once; 0 or null: none is pending.
    SharedCell applied_mv_cell;
    // Midstate-count shift of the chain's engine; use midstate_shift().
    std::uint8_t midstate_bits = 0;
    // Only active chains get work, flushes and nonce polls.
    bool active = false;
    // The thermal protection holds the chain's board off (its rail is cut):
    // it gets no work and the power model counts it at nothing until it is
    // back.
    bool board_off = false;
    // Position among the active chains; none for an inactive chain. The
    // dispatcher sets it at start from the active flags.
    std::optional<std::size_t> active_index;
    // I2C address of the board's voltage controller; none without one.
    std::optional<std::uint8_t> pic_address;
    brovand_asic::PicType pic_type = brovand_asic::PicType::NoPic;

    // midstate_bits with values above 3 counted as 3.
    [[nodiscard]] std::uint8_t midstate_shift() const { return std::min<std::uint8_t>(midstate_bits, 3); }

private:
    std::shared_ptr<const brovand_hal::fpga_chain::FpgaChain> m_engine;
    std::shared_ptr<brovand_hal::serial_chain::SerialChainBackend> m_link;
};

}  // namespace brovand::work_dispatcher

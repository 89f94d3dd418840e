#include <brovand_asic/chain_address.hpp>
#include <brovand_asic/drivers/bm1387.hpp>

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand_asic::chain {
namespace {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "brovand_asic::chain";

}  // namespace

drivers::AsicResult<void> assign_addresses(const ChainView& chain) {
    const std::uint8_t chain_id = chain.chain_id;
    const std::uint8_t chips = chain.chip_count;
    if (chips == 0) return std::unexpected(AsicError::no_chips_detected(chain_id));

    const brovand_hal::RegisterBlock& cmd = chain.fpga.cmd_rx();
    brovand_hal::HwClock& clock = chain.fpga.clock();

    const bool later_family = chain.chip_id != 0 && chain.chip_id != drivers::bm1387::CHIP_ID;
    BROVAND_DEBUG(TARGET, "Sending Chain Inactive broadcast x3 (BM1387: no response expected)",
                  blog::field("chain_id", chain_id));
    for (std::uint32_t iteration = 1; iteration <= 3; ++iteration) {
        chain.fpga.reset_fifos();
        cmd.write32(fc::CMD_TX_FIFO, CHAIN_INACTIVE_BM1387_WORD);
        if (later_family) cmd.write32(fc::CMD_TX_FIFO, CHAIN_INACTIVE_BM139X_WORD);
        clock.sleep(100ms);
        BROVAND_DEBUG(TARGET, "Chain Inactive sent ({}/3)", iteration, blog::field("chain_id", chain_id),
                      blog::field("iteration", iteration));
    }

    // Nothing should have answered; empty the receive FIFO all the same.
    // The bound keeps an engine that never reports empty from holding the
    // bring-up: a chain carries at most 255 chips.
    for (std::uint32_t popped = 0; (cmd.read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) == 0; ++popped) {
        if (popped >= 2 * MAX_CHIP_REPLIES) break;
        (void)cmd.read32(fc::CMD_RX_FIFO);
    }

    chain.fpga.reset_fifos();
    // 4 x 114 would not fit in a byte: a later family's chain of more than
    // 64 chips is addressed as its per-chip writes reach it.
    const std::uint32_t spacing = later_family ? serial_address_spacing(chips) : FPGA_ADDRESS_SPACING;
    for (std::uint32_t i = 0; i < chips; ++i) {
        const std::uint32_t addr = (spacing * i) & (later_family ? 0xFF : 0xFC);
        cmd.write32(fc::CMD_TX_FIFO, SET_ADDRESS_BM1387_WORD | addr << 16);
        if (later_family) cmd.write32(fc::CMD_TX_FIFO, SET_ADDRESS_BM139X_WORD | addr << 16);
        clock.sleep(5ms);
    }

    const std::uint32_t last = spacing * chips - spacing;
    BROVAND_INFO(TARGET, "Chain {} addresses assigned: {} chips, spacing {} (0x00 to 0x{:02X})", chain_id, chips,
                 spacing, last, blog::field("chain_id", chain_id), blog::field("chips", chips),
                 blog::field("addr_spacing", spacing), blog::display("first_addr", "0x00"),
                 blog::display("last_addr", fmt::format("0x{:02X}", last)));
    return {};
}

drivers::AsicResult<void> assign_addresses_serial(const ChainView& chain,
                                                  brovand_hal::serial_chain::SerialChainBackend& link) {
    const std::uint8_t chain_id = chain.chain_id;
    const std::uint8_t chips = chain.chip_count;
    if (chips == 0) return std::unexpected(AsicError::no_chips_detected(chain_id));

    brovand_hal::HwClock& clock = chain.fpga.clock();

    BROVAND_DEBUG(TARGET, "Serial: sending Chain Inactive broadcast x3", blog::field("chain_id", chain_id));
    for (std::uint32_t iteration = 1; iteration <= 3; ++iteration) {
        if (auto sent = link.send_command(CHAIN_INACTIVE_BM1387); !sent) {
            BROVAND_WARN(TARGET, "Serial Chain Inactive (BM1387) send failed", blog::field("chain_id", chain_id),
                         blog::display("error", sent.error().to_string()), blog::field("iteration", iteration));
        }
        if (auto sent = link.send_command(CHAIN_INACTIVE_BM139X); !sent) {
            BROVAND_WARN(TARGET, "Serial Chain Inactive (BM1397+) send failed", blog::field("chain_id", chain_id),
                         blog::display("error", sent.error().to_string()), blog::field("iteration", iteration));
        }
        clock.sleep(100ms);
    }
    (void)link.flush_input();

    const std::uint16_t spacing = serial_address_spacing(chips);
    for (std::uint32_t i = 0; i < chips; ++i) {
        const auto addr = static_cast<std::uint8_t>(i * spacing);
        const auto chip = static_cast<std::uint8_t>(i);
        if (auto sent = link.send_command(set_address_payload(SET_ADDRESS_BM1387, addr)); !sent) {
            BROVAND_WARN(TARGET, "Serial SetAddress (BM1387) failed", blog::field("chain_id", chain_id),
                         blog::field("chip", chip), blog::field("addr", addr),
                         blog::display("error", sent.error().to_string()));
        }
        if (auto sent = link.send_command(set_address_payload(SET_ADDRESS_BM139X, addr)); !sent) {
            BROVAND_WARN(TARGET, "Serial SetAddress (BM1397+) failed", blog::field("chain_id", chain_id),
                         blog::field("chip", chip), blog::field("addr", addr),
                         blog::display("error", sent.error().to_string()));
        }
        if (i % 16 == 15) clock.sleep(5ms);
    }

    BROVAND_INFO(TARGET, "Serial addresses assigned: {} chips, spacing {}", chips, spacing,
                 blog::field("chain_id", chain_id), blog::field("chips", chips),
                 blog::field("addr_spacing", spacing));
    return {};
}

}  // namespace brovand_asic::chain

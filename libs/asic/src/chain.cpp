#include <brovand_asic/chain.hpp>

#include <chrono>

#include <fmt/format.h>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand_asic::chain {
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using drivers::AsicResult;

namespace {

constexpr std::string_view TARGET = "brovand_asic::chain";
constexpr auto PROBE_WAIT = std::chrono::milliseconds(500);
constexpr std::uint64_t REPLY_WINDOW_MS = 500;

std::string_view yes_no(std::uint32_t stat, std::uint32_t bit) { return (stat & bit) != 0 ? "yes" : "NO"; }

blog::Field chain_field(const ChainView& chain) {
    return blog::field("chain_id", static_cast<unsigned>(chain.chain_id));
}

using brovand_common::hex2;
using brovand_common::hex4;
using brovand_common::hex8;

AsicResult<Enumeration> no_chips(const ChainView& chain) {
    return std::unexpected(AsicError::no_chips_detected(chain.chain_id));
}

AsicResult<Enumeration> serial_probe(ChainView& chain) {
    auto& link = *chain.serial_link;
    for (const BaudProbeRow& row : BAUD_PROBE) {
        if (auto set = link.set_baud(row.rate); !set) {
            BROVAND_WARN(TARGET, "Serial set_baud failed", chain_field(chain), blog::text("baud", row.label),
                         blog::text("error", set.error().to_string()));
            continue;
        }
        if (auto flushed = link.flush_io(); !flushed) {
            BROVAND_WARN(TARGET, "Serial flush_io failed", chain_field(chain),
                         blog::text("error", flushed.error().to_string()));
        }
        BROVAND_INFO(TARGET, "Serial: sending GetAddress (BM1387 + BM1397+) at {} baud", row.label, chain_field(chain),
                     blog::text("baud", row.label));
        if (auto sent = link.send_command(GET_ADDRESS_BM1387); !sent) {
            BROVAND_WARN(TARGET, "Serial GetAddress (BM1387) send failed", chain_field(chain),
                         blog::text("error", sent.error().to_string()));
        }
        if (auto sent = link.send_command(GET_ADDRESS_BM139X); !sent) {
            BROVAND_WARN(TARGET, "Serial GetAddress (BM1397+) send failed", chain_field(chain),
                         blog::text("error", sent.error().to_string()));
            continue;
        }
        chain.fpga.clock().sleep(PROBE_WAIT);
        auto bodies = link.read_all_responses(REPLY_WINDOW_MS);
        if (!bodies) {
            BROVAND_WARN(TARGET, "Serial read_all_responses failed", chain_field(chain),
                         blog::text("error", bodies.error().to_string()));
            continue;
        }
        std::uint32_t count = 0;
        std::uint16_t id = 0;
        for (const auto& body : *bodies) {
            if (body.size() < 2) continue;
            if (count == 0) id = chip_id_from_reply(body[0], body[1]);
            ++count;
        }
        if (count == 0) {
            BROVAND_WARN(TARGET, "No chips at {} baud via serial", row.label, chain_field(chain),
                         blog::text("baud", row.label));
            continue;
        }
        if (count > MAX_CHIP_REPLIES) {
            BROVAND_ERROR(TARGET, "REJECTED: {} replies at {} baud exceed the {} chips a chain can hold -- likely "
                          "noise on UART", count, row.label, MAX_CHIP_REPLIES, chain_field(chain),
                          blog::text("baud", row.label), blog::field("replies", count));
            continue;
        }
        const auto chip_count = static_cast<std::uint8_t>(count);
        if (!is_production_chip_id(id)) {
            BROVAND_WARN(TARGET, "Serial: ChipID 0x{:04X} is not a known ASIC type -- trying next baud", id,
                         chain_field(chain), blog::text("baud", row.label), blog::text("chip_id", hex4(id)),
                         blog::field("chip_count", static_cast<unsigned>(chip_count)));
            continue;
        }
        chain.chip_count = chip_count;
        chain.chip_id = id;
        BROVAND_INFO(TARGET, "Serial enumeration: {} chips at {} baud, ChipID 0x{:04X}", chip_count, row.label, id,
                     chain_field(chain), blog::text("baud", row.label), blog::text("chip_id", hex4(id)),
                     blog::field("chip_count", static_cast<unsigned>(chip_count)));
        return Enumeration{chip_count, id};
    }
    return no_chips(chain);
}

AsicResult<Enumeration> fpga_probe(ChainView& chain) {
    if (auto r = try_enumerate_fpga_at_baud(chain, BAUD_PROBE[0].divisor, BAUD_PROBE[0].label)) return r;
    BROVAND_INFO(TARGET,
                 "No response at 115200 baud -- trying 1.5 Mbaud (ASICs may retain baud from previous firmware)",
                 chain_field(chain));
    if (auto r = try_enumerate_fpga_at_baud(chain, BAUD_PROBE[1].divisor, BAUD_PROBE[1].label)) {
        BROVAND_WARN(TARGET,
                     "ASICs responded at 1.5 Mbaud -- previous firmware left them at this rate (voltage cycle did not "
                     "fully power-cycle ASICs)",
                     chain_field(chain));
        return r;
    }
    BROVAND_INFO(TARGET, "No response at 1.5 Mbaud either -- trying 3.125 Mbaud", chain_field(chain));
    auto last = try_enumerate_fpga_at_baud(chain, BAUD_PROBE[2].divisor, BAUD_PROBE[2].label);
    if (last) {
        BROVAND_WARN(TARGET, "ASICs responded at 3.125 Mbaud -- previous firmware left them at max speed",
                     chain_field(chain));
        return last;
    }
    chain.fpga.common().write32(fc::BAUD_REG, BAUD_PROBE[0].divisor);
    BROVAND_WARN(TARGET, "No chips responded at any baud rate (115200, 1.5M, 3.125M) -- chain is dead",
                 chain_field(chain));
    return last;
}

}  // namespace

bool is_production_chip_id(std::uint16_t chip_id) {
    return drivers::DriverRegistry::with_production_drivers().contains(chip_id);
}

AsicResult<Enumeration> try_enumerate_fpga_at_baud(ChainView& chain, std::uint32_t divisor, std::string_view label) {
    const fc::FpgaChain& fpga = chain.fpga;
    const auto& cmd = fpga.cmd_rx();
    fpga.common().write32(fc::BAUD_REG, divisor);
    fpga.reset_fifos();

    const std::uint32_t before = cmd.read32(fc::CMD_STAT_REG);
    BROVAND_INFO(TARGET, "Sending GetAddress (BM1387 + BM1397+) at {} baud -- CMD_STAT: 0x{:02X}", label, before,
                 chain_field(chain), blog::text("baud", label),
                 blog::text("cmd_stat", hex2(before)));
    cmd.write32(fc::CMD_TX_FIFO, GET_ADDRESS_BM1387_WORD);
    cmd.write32(fc::CMD_TX_FIFO, GET_ADDRESS_BM139X_WORD);

    const std::uint32_t sent = cmd.read32(fc::CMD_STAT_REG);
    BROVAND_INFO(TARGET, "CMD_STAT after write: TX_EMPTY={}, RX_EMPTY={}", yes_no(sent, fc::STAT_TX_EMPTY),
                 yes_no(sent, fc::STAT_RX_EMPTY), chain_field(chain), blog::text("baud", label),
                 blog::text("cmd_stat", hex2(sent)));
    fpga.clock().sleep(PROBE_WAIT);
    const std::uint32_t waited = cmd.read32(fc::CMD_STAT_REG);
    BROVAND_INFO(TARGET, "CMD_STAT after 500ms wait: TX_EMPTY={}, RX_EMPTY={}", yes_no(waited, fc::STAT_TX_EMPTY),
                 yes_no(waited, fc::STAT_RX_EMPTY), chain_field(chain), blog::text("baud", label),
                 blog::text("cmd_stat", hex2(waited)));

    // Replies are counted until the FIFO first reports empty; a reply of
    // which only the first word is there counts once. A 256th reply cannot
    // come from chips, and it also ends the drain of an engine whose FIFO
    // never reports empty.
    std::uint32_t count = 0;
    std::uint16_t id = 0;
    std::uint32_t stat = waited;
    while ((stat & fc::STAT_RX_EMPTY) == 0) {
        if (count == MAX_CHIP_REPLIES) {
            BROVAND_ERROR(TARGET,
                          "REJECTED: more than {} replies at {} baud -- likely noise on UART or a stuck reply FIFO",
                          MAX_CHIP_REPLIES, label, chain_field(chain), blog::text("baud", label));
            return no_chips(chain);
        }
        std::uint32_t first = 0;
        if ((cmd.read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) == 0) {
            first = cmd.read32(fc::CMD_RX_FIFO);
            if ((cmd.read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) == 0) (void)cmd.read32(fc::CMD_RX_FIFO);
        }
        if (count == 0) {
            id = chip_id_from_reply(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8));
            BROVAND_DEBUG(TARGET, "First chip responded at {} baud -- ChipID extracted", label, chain_field(chain),
                          blog::text("baud", label), blog::text("raw_word0", hex8(first)),
                          blog::text("chip_id", hex4(id)));
        }
        ++count;
        stat = cmd.read32(fc::CMD_STAT_REG);
    }
    if (count == 0) return no_chips(chain);
    const auto chip_count = static_cast<std::uint8_t>(count);
    if (!is_production_chip_id(id)) {
        BROVAND_ERROR(TARGET,
                      "REJECTED: ChipID 0x{:04X} is not a known ASIC type -- likely noise on UART. Known types: "
                      "BM1387, BM1397, BM1398, BM1362, BM1366, BM1368, BM1370",
                      id, chain_field(chain), blog::text("baud", label), blog::text("chip_id", hex4(id)),
                      blog::field("chip_count", static_cast<unsigned>(chip_count)));
        return no_chips(chain);
    }
    chain.chip_count = chip_count;
    chain.chip_id = id;
    BROVAND_INFO(TARGET, "Chain {} enumeration: {} chips at {} baud, ChipID 0x{:04X}",
                 static_cast<unsigned>(chain.chain_id), static_cast<unsigned>(chip_count), label, id,
                 chain_field(chain), blog::text("baud", label), blog::text("chip_id", hex4(id)),
                 blog::field("chip_count", static_cast<unsigned>(chip_count)));
    return Enumeration{chip_count, id};
}

AsicResult<Enumeration> enumerate_with_baud_probe(ChainView& chain) {
    if (chain.serial_link != nullptr) return serial_probe(chain);
    return fpga_probe(chain);
}

}  // namespace brovand_asic::chain

#pragma once
// Chain enumeration: finds out whether any chip on a hash chain answers, how
// many there are and which family they belong to. The GetAddress broadcast
// (register 0 of every chip) goes out in both command dialects at up to
// three baud rates, since chips keep whatever rate an earlier firmware left
// them at when a voltage cycle did not fully power them off. The first rate
// at which a production family answers wins.
//
// A chain is reached over its serial link when it has one, otherwise over
// the command FIFO of its FPGA engine. Enumeration blocks its caller (the
// waits sleep on the chain's HwClock) and needs exclusive use of the chain.

#include <array>
#include <cstdint>
#include <string_view>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_hal::serial_chain {
class SerialChainBackend;
}

namespace brovand_asic::chain {

// One rate of the probe: the link rate, its label in messages and the `baud`
// log field, and the FPGA BAUD_REG divisor.
struct BaudProbeRow {
    std::uint32_t rate;
    std::string_view label;
    std::uint32_t divisor;
};
inline constexpr std::array<BaudProbeRow, 3> BAUD_PROBE = {{
    {115200, "115200", 108},
    {1562500, "1.5625M", 7},
    {3125000, "3.125M", 3},
}};

// GetAddress without preamble and CRC, BM1387 dialect and the dialect of the
// BM1397 and later families.
inline constexpr std::array<std::uint8_t, 4> GET_ADDRESS_BM1387 = {0x54, 0x05, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 4> GET_ADDRESS_BM139X = {0x52, 0x05, 0x00, 0x00};
// The same commands as CMD_TX_FIFO words (little-endian command bytes).
inline constexpr std::uint32_t GET_ADDRESS_BM1387_WORD = 0x554;
inline constexpr std::uint32_t GET_ADDRESS_BM139X_WORD = 0x552;

// A chain holds at most this many chips; one more reply at a rate means the
// line is carrying noise, not chips.
inline constexpr std::uint32_t MAX_CHIP_REPLIES = 255;

// What enumeration needs of a chain record, and where it leaves its result.
// The record's owner keeps the engine and the link alive for the call.
struct ChainView {
    ChainView(std::uint8_t id, const brovand_hal::fpga_chain::FpgaChain& engine,
              brovand_hal::serial_chain::SerialChainBackend* link = nullptr)
        : chain_id(id), fpga(engine), serial_link(link) {}

    std::uint8_t chain_id;
    const brovand_hal::fpga_chain::FpgaChain& fpga;
    // When set, enumeration runs over this link instead of the FPGA.
    brovand_hal::serial_chain::SerialChainBackend* serial_link;
    // Written only when an enumeration succeeds.
    std::uint8_t chip_count = 0;
    std::uint16_t chip_id = 0;
};

struct Enumeration {
    std::uint8_t chip_count = 0;
    std::uint16_t chip_id = 0;
    friend bool operator==(const Enumeration&, const Enumeration&) = default;
};

// The three-rate probe over the chain's serial link, or its FPGA when it has
// none. Failure: NoChipsDetected. On success the engine or link stays at the
// rate the chips answered at.
[[nodiscard]] drivers::AsicResult<Enumeration> enumerate_with_baud_probe(ChainView& chain);

// One FPGA attempt at a BAUD_REG divisor, `label` naming the rate in logs.
[[nodiscard]] drivers::AsicResult<Enumeration> try_enumerate_fpga_at_baud(ChainView& chain, std::uint32_t divisor,
                                                                          std::string_view label);

// The chip identifier of a reply's first two data bytes in arrival order:
// big-endian when the second is not zero, the first alone otherwise.
[[nodiscard]] constexpr std::uint16_t chip_id_from_reply(std::uint8_t b0, std::uint8_t b1) {
    return b1 != 0 ? static_cast<std::uint16_t>(b0 << 8 | b1) : b0;
}

// Whether an identifier belongs to a production driver family.
[[nodiscard]] bool is_production_chip_id(std::uint16_t chip_id);

}  // namespace brovand_asic::chain

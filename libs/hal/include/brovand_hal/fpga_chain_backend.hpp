#pragma once
// The chain backend of the am2 (S19j-class) BM1362 path: finds the engine of
// bitstream chain 1 by its UIO device names, checks that the four blocks are
// consecutive devices, opens it with the Am2Uio16 layout and puts it in the
// state the BM1362 chain initialisation expects.

#include <cstdint>
#include <string_view>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::fpga_chain_backend {

// The bitstream chain whose blocks open_am2_uio looks up.
inline constexpr std::uint8_t BITSTREAM_CHAIN = 1;
// BUILD word of the baseline am2 bitstream.
inline constexpr std::uint32_t EXPECTED_BUILD_ID = 0x63848B7B;
// am2 control value for BM1362 chains (IP_ENABLE set).
inline constexpr std::uint32_t BM1362_DEFAULT = 0x00901002;
inline constexpr std::uint32_t BM1362_BAUD_DIVISOR = fpga_chain::BAUD_115200_CLASS;
inline constexpr std::size_t RX_BUFFER_CAPACITY = 256;

class FpgaChainBackend {
public:
    // Looks up chain1-common, chain1-cmd-rx, chain1-work-rx, chain1-work-tx
    // under /sys/class/uio, requires consecutive numbers and opens the engine
    // with FpgaChain::open_am2 (chain_id 0).
    [[nodiscard]] static HalResult<FpgaChainBackend> open_am2_uio(const HwEnv& env);

    // A backend around an engine opened elsewhere; chain_id is the engine's.
    explicit FpgaChainBackend(fpga_chain::FpgaChainTransport transport);

    // BUILD_ID compared with the baseline (a warning only), CTRL set to
    // BM1362_DEFAULT unless it reads so already, BAUD_REG = 0x6C, FIFOs reset
    // (UIO form; the /dev/mem form leaves them and warns). Always succeeds.
    [[nodiscard]] HalResult<void> initialize_chain_for_bm1362() const;

    [[nodiscard]] const fpga_chain::FpgaChainTransport& transport() const { return m_transport; }
    [[nodiscard]] std::uint8_t chain_id() const { return m_chain_id; }

    // Backend state that later chip paths use; set here only to its start.
    [[nodiscard]] std::uint32_t setting() const { return m_setting; }
    [[nodiscard]] std::uint32_t counter() const { return m_counter; }
    [[nodiscard]] std::uint8_t flag() const { return m_flag; }
    [[nodiscard]] const std::vector<std::uint8_t>& rx_buffer() const { return m_rx_buffer; }

private:
    fpga_chain::FpgaChainTransport m_transport;
    std::uint32_t m_setting = 7;
    std::uint32_t m_counter = 0;
    std::uint8_t m_flag = 0;
    std::vector<std::uint8_t> m_rx_buffer;
    std::uint8_t m_chain_id = 0;
};

}  // namespace brovand_hal::fpga_chain_backend

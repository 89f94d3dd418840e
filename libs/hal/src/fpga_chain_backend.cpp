#include <brovand_hal/fpga_chain_backend.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::fpga_chain_backend {

namespace {

constexpr std::string_view TARGET = "brovand_hal::fpga_chain_backend";

using brovand_common::hex8;

}  // namespace

HalResult<FpgaChainBackend> FpgaChainBackend::open_am2_uio(const HwEnv& env) {
    constexpr std::array<std::string_view, 4> SUFFIXES = {"-common", "-cmd-rx", "-work-rx", "-work-tx"};
    std::array<std::uint8_t, 4> numbers{};
    for (std::size_t i = 0; i < SUFFIXES.size(); ++i) {
        const std::string name = fmt::format("chain{}{}", BITSTREAM_CHAIN, SUFFIXES[i]);
        const std::optional<std::uint8_t> number = fan::find_uio_by_name(env.root, name);
        if (!number) {
            if (i == 0) {
                return std::unexpected(HalError::other(
                    fmt::format("UIO device named '{}' not found under /sys/class/uio (BraiinsOS bitstream required "
                                "— see Wave-26 plan §3)",
                                name)));
            }
            return std::unexpected(HalError::other(fmt::format("UIO device named '{}' not found", name)));
        }
        numbers[i] = *number;
    }
    const std::uint8_t c = numbers[0];
    const bool contiguous = numbers[1] == static_cast<std::uint8_t>(c + 1) &&
                            numbers[2] == static_cast<std::uint8_t>(c + 2) &&
                            numbers[3] == static_cast<std::uint8_t>(c + 3);
    if (!contiguous) {
        return std::unexpected(HalError::other(
            fmt::format("chain{} UIO devices not contiguous: common=uio{} cmd-rx=uio{} work-rx=uio{} work-tx=uio{} — "
                        "FpgaChain::open requires 4 consecutive UIO numbers",
                        BITSTREAM_CHAIN, c, numbers[1], numbers[2], numbers[3])));
    }
    auto chain = fpga_chain::FpgaChain::open_am2(env, 0, c);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return FpgaChainBackend(fpga_chain::FpgaChainTransport(std::move(*chain)));
}

FpgaChainBackend::FpgaChainBackend(fpga_chain::FpgaChainTransport transport)
    : m_transport(std::move(transport)), m_chain_id(m_transport.blocks().chain_id()) {
    m_rx_buffer.reserve(RX_BUFFER_CAPACITY);
}

HalResult<void> FpgaChainBackend::initialize_chain_for_bm1362() const {
    const fpga_chain::ChainBlocks& chain = m_transport.blocks();
    const std::uint32_t build = chain.read_build_id();
    if (build != EXPECTED_BUILD_ID) {
        BROVAND_WARN(TARGET, "FPGA BUILD_ID mismatch — bitstream may differ from the .25 baseline",
                     blog::field("chain_id", m_chain_id), blog::display("build", hex8(build)),
                     blog::display("expected", hex8(EXPECTED_BUILD_ID)));
    }
    const std::uint32_t offset = fpga_chain::ctrl_offset(chain.layout());
    const std::uint32_t pre = chain.common().read32(offset);
    if (pre != BM1362_DEFAULT) {
        BROVAND_INFO(TARGET, "Writing CTRL to BM1362_DEFAULT (am2 layout)", blog::field("chain_id", m_chain_id),
                     blog::display("pre_ctrl", hex8(pre)), blog::display("target", hex8(BM1362_DEFAULT)));
        if (const auto* devmem = m_transport.devmem()) {
            devmem->write_reg(0, offset, BM1362_DEFAULT);
        } else {
            chain.common().write32(offset, BM1362_DEFAULT);
        }
    }
    chain.common().write32(fpga_chain::BAUD_REG, BM1362_BAUD_DIVISOR);
    if (const auto* uio = m_transport.uio()) {
        uio->reset_fifos();
    } else {
        BROVAND_WARN(TARGET, "FIFO reset not implemented for devmem transport in Phase 2 — UIO transport is the "
                             "canonical path",
                     blog::field("chain_id", m_chain_id));
    }
    return {};
}

}  // namespace brovand_hal::fpga_chain_backend

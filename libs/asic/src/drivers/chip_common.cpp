#include "chip_common.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::drivers::detail {

void write_pll0(const Chain& chain, WriteCommands commands, std::uint8_t chip_addr, std::uint32_t word) {
    if (chip_addr == 0xFF) {
        write_register(chain, commands.all, 0, 0x08, word);
    } else {
        write_register(chain, commands.one, chip_addr, 0x08, word);
    }
    chain.clock().sleep(std::chrono::milliseconds(10));
}

AsicResult<std::optional<std::uint16_t>> read_back_frequency(const Chain& chain, std::string_view family,
                                                             std::uint8_t chip_addr, std::uint16_t expected_mhz,
                                                             std::uint32_t expected_word, unsigned attempts,
                                                             PllWordDecoder decode) {
    const std::uint8_t addr = chip_addr == 0xFF ? 0 : chip_addr;
    std::optional<std::uint32_t> last;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        auto read = read_pll0_register(chain, addr);
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read) {
            last = *read;
            if ((**read & 0x7FFFFFFFu) == (expected_word & 0x7FFFFFFFu)) {
                return std::optional<std::uint16_t>(expected_mhz);
            }
            const auto mhz = decode(**read);
            if (mhz && *mhz == expected_mhz) return mhz;
        }
        chain.clock().sleep(std::chrono::milliseconds(10));
    }
    if (!last) {
        return std::unexpected(AsicError::fifo_timeout(
            chain.chain_id(), fmt::format("{} PLL0 readback timed out for chip 0x{:02X}", family, addr)));
    }
    if (const auto mhz = decode(*last)) return mhz;
    return std::unexpected(AsicError::invalid_parameter(
        fmt::format("{} PLL0 readback 0x{:08X} did not map to a known frequency", family, *last)));
}

std::uint32_t banded_hash_counting_number(std::uint8_t chip_count) {
    if (chip_count <= 8) return 0xFFFFFF1F;
    if (chip_count <= 16) return 0xFFFFFF0F;
    if (chip_count <= 32) return 0xFFFFFF07;
    if (chip_count <= 64) return 0xFFFFFF03;
    return 0x00001381;
}

bool env_switch_on(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    return v && *v == "1";
}

}  // namespace brovand_asic::drivers::detail

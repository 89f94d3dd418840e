#include <brovand_asic/drivers/driver.hpp>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <brovand_asic/pic/pic.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::drivers {
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;

namespace {
constexpr std::string_view TARGET = "brovand_asic::drivers";
}  // namespace

AsicResult<std::uint32_t> AsicDriver::open_cores(const Chain& /*chain*/) const { return 0u; }

AsicResult<std::optional<std::uint16_t>> AsicDriver::read_chip_frequency(const Chain& /*chain*/,
                                                                         std::uint8_t /*chip_addr*/,
                                                                         std::uint16_t /*expected_mhz*/) const {
    return std::optional<std::uint16_t>{};
}

std::uint32_t AsicDriver::fpga_baud_divisor(std::uint32_t baud, std::uint32_t clock) const {
    return baud_divisor_wrapping(baud, clock);
}

std::uint32_t AsicDriver::fpga_ctrl_value() const { return 12; }

std::optional<float> AsicDriver::read_board_temperature(const Chain& /*chain*/) const { return std::nullopt; }

std::uint32_t baud_divisor_wrapping(std::uint32_t baud, std::uint32_t clock) {
    std::uint32_t sixteen_baud = 16u * baud;
    // A zero divisor would trap: count it as baud 1.
    if (sixteen_baud == 0) sixteen_baud = 16;
    return clock / sixteen_baud - 1u;
}

void write_register(const Chain& chain, std::uint8_t command, std::uint8_t chip, std::uint8_t reg,
                    std::uint32_t value) {
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, fc::command_word(command, 0x09, chip, reg));
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, fc::value_word(value));
}

bool drain_reply_fifo(const Chain& chain, std::string_view target) {
    // Two words per reply.
    constexpr std::uint32_t MAX_WORDS = 2 * REPLY_DRAIN_CAP;
    for (std::uint32_t n = 0; n < MAX_WORDS; ++n) {
        if ((chain.cmd_rx().read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return true;
        (void)chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    }
    if ((chain.cmd_rx().read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return true;
    BROVAND_WARN(target, "Command reply FIFO never reported empty; drain stopped after {} words", MAX_WORDS,
                 blog::field("chain_id", static_cast<unsigned>(chain.chain_id())));
    return false;
}

AsicResult<std::optional<std::uint32_t>> read_pll0_register(const Chain& chain, std::uint8_t chip_addr) {
    if (!drain_reply_fifo(chain, TARGET)) return std::optional<std::uint32_t>{};
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, 0x08000542u | static_cast<std::uint32_t>(chip_addr) << 16);
    chain.clock().sleep(std::chrono::milliseconds(20));
    if ((chain.cmd_rx().read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return std::optional<std::uint32_t>{};
    const std::uint32_t first = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    (void)chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    return std::optional<std::uint32_t>{fc::value_word(first)};
}

std::uint8_t pic16_voltage_code(std::uint16_t millivolts) {
    const double code = std::round(1608.420446 + (static_cast<double>(millivolts) / -1000.0) * 170.423497);
    if (std::isnan(code) || code <= 0.0) return 0;
    if (code >= 255.0) return 255;
    return static_cast<std::uint8_t>(code);
}

AsicResult<void> pic16_set_voltage_mv(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) {
    return pic::set_voltage(pic, pic16_voltage_code(millivolts));
}

}  // namespace brovand_asic::drivers

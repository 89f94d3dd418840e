#include <brovand_asic/drivers/bm1398_relay.hpp>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial.hpp>

namespace brovand_asic::drivers::bm1398 {
namespace {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace serial = brovand_hal::serial;

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1398";

std::string reg_text() { return fmt::format("0x{:02X}", UART_RELAY_REG); }
std::string value_text() { return fmt::format("0x{:08X}", UART_RELAY_VALUE); }

// Every byte into THR once LSR shows it empty; false when THRE does not come
// within the poll bound for some byte (the rate is then given up).
bool send_frame(const serial::DevmemUart& uart) {
    for (const std::uint8_t byte : UART_RELAY_FRAME) {
        bool ready = false;
        for (std::uint32_t poll = 0; poll < UART_RELAY_THRE_POLLS; ++poll) {
            if ((uart.read_reg(serial::UART_LSR) & serial::LSR_THRE) != 0) {
                ready = true;
                break;
            }
            serial::cpu_relax();
        }
        if (!ready) return false;
        uart.write_reg(serial::UART_RBR_THR, byte);
    }
    return true;
}

void write_via_host_uart(const brovand_hal::HwEnv& env, std::uint8_t chain_id) {
    const std::string_view path = uart_relay_serial_path(chain_id);
    for (const std::uint32_t baud : UART_RELAY_BAUDS) {
        auto uart = serial::DevmemUart::open(env, path, baud);
        if (!uart) {
            BROVAND_DEBUG(TARGET, "ttyS open failed, trying next baud", blog::field("chain_id", chain_id),
                          blog::field("baud", baud), blog::display("error", uart.error().to_string()));
            continue;
        }
        // A rate whose transmitter never empties is dropped without a word;
        // the mapping goes with `uart`.
        if (!send_frame(*uart)) continue;
        BROVAND_INFO(TARGET, "BM1398: UART relay written via ttyS (FPGA↔hashboard active)",
                     blog::field("chain_id", chain_id), blog::display("serial_path", path),
                     blog::field("baud", baud), blog::display("reg", reg_text()),
                     blog::display("value", value_text()));
        return;
    }
    BROVAND_ERROR(TARGET, "BM1398: UART relay write FAILED at all baud rates", blog::field("chain_id", chain_id),
                  blog::display("serial_path", path));
}

}  // namespace

std::string_view uart_relay_serial_path(std::uint8_t chain_id) {
    switch (chain_id) {
        case 2:
            return "/dev/ttyS2";
        case 3:
            return "/dev/ttyS3";
        default:
            return "/dev/ttyS1";
    }
}

void write_uart_relay(const brovand_hal::HwEnv& env, const chain::ChainView& chain, bool model_configured) {
    if (model_configured) {
        write_via_host_uart(env, chain.chain_id);
        return;
    }
    // The same broadcast write as the host-UART frame, as two CMD_TX_FIFO
    // words: the engine adds preamble and CRC.
    const brovand_hal::RegisterBlock& cmd = chain.fpga.cmd_rx();
    cmd.write32(fc::CMD_TX_FIFO, fc::command_word(0x51, 0x09, 0x00, UART_RELAY_REG));
    cmd.write32(fc::CMD_TX_FIFO, fc::value_word(UART_RELAY_VALUE));
    BROVAND_INFO(TARGET, "BM1398: UART relay via FPGA CMD (S9 path)", blog::field("chain_id", chain.chain_id),
                 blog::display("reg", reg_text()), blog::display("value", value_text()));
}

}  // namespace brovand_asic::drivers::bm1398

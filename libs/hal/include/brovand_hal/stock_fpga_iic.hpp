#pragma once
// The I2C relay of the vendor bitstream: one command word per byte written to
// IIC_COMMAND, then polls of the same register until bit 31 (done), and the
// PIC voltage-controller operations built on it.
//
// The FPGA has one IIC_COMMAND register for all chains and every window, so
// each PIC operation holds one process-wide lock for its whole run (the stock
// mode, its heartbeat thread and the panic hook each use their own window).
// A thread waits for it at most about 2 s, then warns and goes on; a thread
// that holds it already (the panic hook on a thread that failed mid-
// operation) goes on at once.

#include <cstdint>

#include <brovand_hal/error.hpp>
#include <brovand_hal/stock_fpga.hpp>

namespace brovand_hal::stock_fpga_iic {

inline constexpr std::uint32_t IIC_DONE = 1u << 31;
inline constexpr std::uint32_t IIC_READ = 1u << 25;
inline constexpr std::uint32_t IIC_COMMAND_TAG = 0xAu << 20;
inline constexpr int IIC_POLL_BUDGET = 100;

// A write of `byte` to the PIC of `chain` (four bits of it).
[[nodiscard]] constexpr std::uint32_t write_command(std::uint8_t chain, std::uint8_t byte) {
    return IIC_COMMAND_TAG | (static_cast<std::uint32_t>(chain) & 0xFu) << 16 | byte;
}
// A one-byte read request to the PIC of `chain`.
[[nodiscard]] constexpr std::uint32_t read_command(std::uint8_t chain) {
    return IIC_READ | IIC_COMMAND_TAG | (static_cast<std::uint32_t>(chain) & 0xFu) << 16;
}

class StockFpgaIic {
public:
    // One transaction: the word, then up to 100 polls 1 ms apart. The
    // response's data byte, or I2c (bus 0, address 0) on time-out.
    [[nodiscard]] static HalResult<std::uint8_t> iic_command(const stock_fpga::StockFpga& fpga, std::uint32_t command);

    // 55 AA 16.
    [[nodiscard]] static HalResult<void> send_pic_heartbeat(const stock_fpga::StockFpga& fpga, std::uint8_t chain);
    // 55 AA 10 <dac>, then 100 ms. The code is sent as given.
    [[nodiscard]] static HalResult<void> set_pic_voltage_dac(const stock_fpga::StockFpga& fpga, std::uint8_t chain,
                                                             std::uint8_t dac_value);
    // 55 AA 15 01 (on) or 00 (off).
    [[nodiscard]] static HalResult<void> set_pic_voltage_enabled(const stock_fpga::StockFpga& fpga,
                                                                 std::uint8_t chain, bool enable);
    // 55 AA 06, then 500 ms.
    [[nodiscard]] static HalResult<void> jump_to_app(const stock_fpga::StockFpga& fpga, std::uint8_t chain);
    // One read request: the controller's state byte (0xCC boot loader, 0x60
    // application).
    [[nodiscard]] static HalResult<std::uint8_t> read_pic_state(const stock_fpga::StockFpga& fpga,
                                                                std::uint8_t chain);
    // 55 AA 17 and one read request; the byte read.
    [[nodiscard]] static HalResult<std::uint8_t> read_pic_version(const stock_fpga::StockFpga& fpga,
                                                                  std::uint8_t chain);
};

}  // namespace brovand_hal::stock_fpga_iic

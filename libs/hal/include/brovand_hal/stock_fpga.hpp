#pragma once
// The register window of the control-board FPGA under the vendor's own
// bitstream: "/dev/axi_fpga_dev", its first page mapped, 0x160 bytes of it
// reachable through read_reg/write_reg. Opening identifies the board from
// HARDWARE_VERSION (a foreign board type is only warned about).
//
// No lock: every access is one 32-bit load or store. Several windows on the
// device may exist at once; multi-step protocols over them (the I2C relay in
// stock_fpga_iic.hpp) serialise themselves.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::stock_fpga {

inline constexpr std::string_view DEVICE_PATH = "/dev/axi_fpga_dev";
inline constexpr std::uint32_t MAP_SIZE = 4096;
inline constexpr std::uint32_t WINDOW_SIZE = 0x160;

inline constexpr std::uint32_t HARDWARE_VERSION = 0x00;
inline constexpr std::uint32_t IIC_COMMAND = 0x30;
// HARDWARE_VERSION bits 15..8 on the S9 control board.
inline constexpr std::uint8_t S9_BOARD_TYPE = 0xC5;

// Where the window comes from: the device on the board, a register model in
// a simulated unit.
class StockWindowOpener {
public:
    virtual ~StockWindowOpener() = default;
    [[nodiscard]] virtual HalResult<std::unique_ptr<RegisterBlock>> open_window() = 0;
};

class StockFpga {
public:
    // Opens DEVICE_PATH under `root` (O_RDWR | O_CLOEXEC) and maps its first
    // 4096 bytes shared. DeviceOpen or MmapFailed (the descriptor closed).
    // Pauses of the protocols over this window sleep on the real clock.
    [[nodiscard]] static HalResult<StockFpga> open(const brovand_common::fs::Root& root);
    // The same under the machine's seams (the window opener when set, else
    // the device under the root; the clock).
    [[nodiscard]] static HalResult<StockFpga> open(const HwEnv& env);
    // A window over a page opened elsewhere (a register model), identified
    // like an opened one.
    [[nodiscard]] static StockFpga over(std::unique_ptr<RegisterBlock> page, std::shared_ptr<HwClock> clock);

    // One volatile 32-bit load; 0 (and an ERROR event) when the offset is
    // misaligned or the word does not lie inside the window.
    [[nodiscard]] std::uint32_t read_reg(std::uint32_t offset) const;
    // One volatile 32-bit store; skipped (with an ERROR event) when refused.
    void write_reg(std::uint32_t offset, std::uint32_t value) const;

    [[nodiscard]] std::uint32_t size() const { return m_size; }
    [[nodiscard]] HwClock& clock() const { return *m_clock; }

private:
    StockFpga(std::unique_ptr<RegisterBlock> page, std::shared_ptr<HwClock> clock);
    void identify() const;

    std::unique_ptr<RegisterBlock> m_page;
    std::shared_ptr<HwClock> m_clock;
    std::uint32_t m_size = WINDOW_SIZE;
};

}  // namespace brovand_hal::stock_fpga

#pragma once
// The stock control board's FPGA register window ("/dev/axi_fpga_dev") and
// the PIC voltage switch over its IIC master. Not driven yet: both operations
// answer NotImplemented without touching any device, so callers (the panic
// hook) take their error path.

#include <cstdint>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal::stock_fpga {

class StockFpga {
public:
    [[nodiscard]] static HalResult<StockFpga> open(const brovand_common::fs::Root& root);

private:
    StockFpga() = default;
};

}  // namespace brovand_hal::stock_fpga

namespace brovand_hal::stock_fpga_iic {

class StockFpgaIic {
public:
    [[nodiscard]] static HalResult<void> set_pic_voltage_enabled(stock_fpga::StockFpga& fpga, std::uint8_t chain,
                                                                 bool enabled);
};

}  // namespace brovand_hal::stock_fpga_iic

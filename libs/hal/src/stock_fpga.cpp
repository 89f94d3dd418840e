#include <brovand_hal/stock_fpga.hpp>

namespace brovand_hal::stock_fpga {

HalResult<StockFpga> StockFpga::open(const brovand_common::fs::Root& /*root*/) {
    return std::unexpected(HalError::not_implemented("stock FPGA register window"));
}

}  // namespace brovand_hal::stock_fpga

namespace brovand_hal::stock_fpga_iic {

HalResult<void> StockFpgaIic::set_pic_voltage_enabled(stock_fpga::StockFpga& /*fpga*/, std::uint8_t /*chain*/,
                                                      bool /*enabled*/) {
    return std::unexpected(HalError::not_implemented("stock FPGA IIC PIC voltage switch"));
}

}  // namespace brovand_hal::stock_fpga_iic

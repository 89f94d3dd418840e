#pragma once
// The stock FPGA window served from a register model (StockWindowModel,
// StockDhashModel: anything with page()), in place of mapping the device.

#include <cerrno>
#include <memory>
#include <utility>

#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_hal/stock_fpga.hpp>

namespace brovand_hal::sim {

template <class Model>
struct ModelWindowOpener final : stock_fpga::StockWindowOpener {
    explicit ModelWindowOpener(std::shared_ptr<Model> m) : model(std::move(m)) {}
    HalResult<std::unique_ptr<RegisterBlock>> open_window() override {
        ++opens;
        if (refuse) return std::unexpected(HalError::mmap_failed("/dev/axi_fpga_dev", EACCES));
        return model->page();
    }
    std::shared_ptr<Model> model;
    // Set: every open fails as a refused mapping of the device.
    bool refuse = false;
    // Opens asked for, refused ones included.
    int opens = 0;
};

}  // namespace brovand_hal::sim

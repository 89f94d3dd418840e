#pragma once
// A simulated control board for the I2C tests: a fake clock, bus 0 (and any
// other bus) behind the simulated kernel adapter, and the AXI IIC register
// model at its physical address driving the same bus 0.

#include <memory>

#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/sim/axi_iic_model.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/i2c_board.hpp>

namespace brovand_hal::test {

struct I2cTestBoard : sim::I2cBoard {
    std::shared_ptr<sim::FakePhysMem> mem = std::make_shared<sim::FakePhysMem>();
    std::shared_ptr<sim::AxiIicModel> axi_model = std::make_shared<sim::AxiIicModel>(bus0, clock);

    I2cTestBoard() {
        mem->place(i2c::AXI_IIC_BASE, i2c::AXI_IIC_PAGE, axi_model);
        env.mem = mem;
    }

    [[nodiscard]] std::shared_ptr<i2c::AxiIicDevmem> make_axi() const {
        return std::make_shared<i2c::AxiIicDevmem>(env);
    }
};

}  // namespace brovand_hal::test

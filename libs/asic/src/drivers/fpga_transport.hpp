#pragma once
// The bring-up steps on an FPGA chain: chip writes through the command FIFO
// with the family's command bytes, the host baud and work time in the
// common block, pauses on the chain's clock. Enumeration and counting are
// not done on this link (chain bring-up addresses the chips before the
// driver runs), so those steps fail.

#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/driver.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::drivers::detail {

class FpgaTransport final : public bringup::Transport {
public:
    FpgaTransport(const Chain& chain, std::uint8_t write_one_cmd, std::uint8_t write_all_cmd)
        : m_chain(chain), m_one(write_one_cmd), m_all(write_all_cmd) {}

    brovand_common::Status write_all(std::uint8_t reg, std::uint32_t value) override {
        write_register(m_chain, m_all, 0, reg, value);
        return {};
    }
    brovand_common::Status write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value) override {
        write_register(m_chain, m_one, addr, reg, value);
        return {};
    }
    brovand_common::Status chain_inactive() override { return unsupported(); }
    brovand_common::Status set_address(std::uint8_t /*addr*/) override { return unsupported(); }
    brovand_common::Status host_baud(std::uint32_t divisor) override {
        m_chain.common().write32(brovand_hal::fpga_chain::BAUD_REG, divisor);
        return {};
    }
    brovand_common::Status work_time(std::uint32_t value) override {
        m_chain.common().write32(brovand_hal::fpga_chain::WORK_TIME, value);
        return {};
    }
    void pause(std::chrono::milliseconds duration) override { m_chain.clock().sleep(duration); }
    brovand_common::Result<std::size_t> count() override { return unsupported(); }

private:
    static std::unexpected<brovand_common::Error> unsupported() {
        return brovand_common::fail("not a step of a driver bring-up on the FPGA command FIFO");
    }

    const Chain& m_chain;
    std::uint8_t m_one;
    std::uint8_t m_all;
};

}  // namespace brovand_asic::drivers::detail

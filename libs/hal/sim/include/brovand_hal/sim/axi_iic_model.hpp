#pragma once
// The Xilinx AXI IIC controller as a register model for FakePhysMem (place
// it at 0x41600000), driving a SimI2cBus in dynamic mode: a START word in
// TX_FIFO opens a message, data words follow, a STOP word (or a read count)
// runs it on the bus. After a transfer the status register shows bus-busy
// for one read (the START the driver waits for), then idle.
//
// Each status read advances the clock by one microsecond, as the real bus
// would move on while the driver busy-polls.
//
// Faults: a bus-busy that is stuck (until a soft reset, or for good), a
// START that never comes, a transfer that never finishes (bus-busy stays
// until a soft reset); NACKs come from the bus and its models.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand_hal::sim {

class AxiIicModel final : public RegisterModel {
public:
    AxiIicModel(std::shared_ptr<SimI2cBus> bus, std::shared_ptr<FakeHwClock> clock);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    // SR shows bus-busy until a soft reset (clears_on_reset) or always.
    void stuck_busy(bool stuck, bool clears_on_reset = true);
    // The next `times` transfers never raise bus-busy (no START).
    void no_start(int times = 1);
    // The next `times` acknowledged transfers keep bus-busy set until a soft
    // reset (a device stretching the clock).
    void hang(int times = 1);

    // The stored value of a plain register (GIE, IER, CR, timing).
    [[nodiscard]] std::uint32_t reg(std::uint32_t offset) const;

    struct Access {
        bool write = false;
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
    };
    // Writes only (status polls would drown the log).
    [[nodiscard]] std::vector<Access> writes() const;
    [[nodiscard]] int soft_resets() const;
    void clear_log();

private:
    void run_pending_locked();
    [[nodiscard]] std::uint32_t status_locked() const;

    std::shared_ptr<SimI2cBus> m_bus;
    std::shared_ptr<FakeHwClock> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, std::uint32_t> m_regs;
    std::vector<std::uint32_t> m_tx;  // words of the message being built
    std::deque<std::uint8_t> m_rx;
    std::uint32_t m_isr = 0;
    int m_bb_reads = 0;  // status reads that still show bus-busy
    bool m_hung = false;
    bool m_stuck = false;
    bool m_stuck_clears = true;
    int m_no_start = 0;
    int m_hang = 0;
    bool m_isr_ok_last = false;
    int m_soft_resets = 0;
    std::vector<Access> m_writes;
};

}  // namespace brovand_hal::sim

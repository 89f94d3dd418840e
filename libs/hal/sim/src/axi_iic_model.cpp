/*
 * Models an AXI IIC controller at register level and carries its transfers out on a simulated I2C
 * bus. Words written to TX_FIFO collect until one with the STOP flag arrives; the whole transfer
 * then runs inside that register write. Its outcome shows in later reads: received bytes in
 * RX_FIFO, an error bit in ISR, and the BB bit in the status. The fault settings keep BB set or
 * hold a transfer back, and a soft reset is the way out of a hang.
 */
#include <brovand_hal/sim/axi_iic_model.hpp>

#include <brovand_common/sim/bounded_log.hpp>

#include <chrono>
#include <utility>

#include <brovand_hal/i2c/axi_iic.hpp>

namespace brovand_hal::sim {

namespace R = brovand_hal::i2c::axi_iic_reg;

AxiIicModel::AxiIicModel(std::shared_ptr<SimI2cBus> bus, std::shared_ptr<FakeHwClock> clock)
    : m_bus(std::move(bus)), m_clock(std::move(clock)) {}

std::uint32_t AxiIicModel::status_locked() const {
    std::uint32_t sr = 0;
    if (m_stuck || m_hung || m_bb_reads > 0) sr |= i2c::AXI_IIC_SR_BB;
    if (m_rx.empty()) sr |= i2c::AXI_IIC_SR_RX_EMPTY;
    if (m_tx.empty()) sr |= i2c::AXI_IIC_SR_TX_EMPTY;
    return sr;
}

std::uint32_t AxiIicModel::read32(std::uint32_t offset) {
    // Each status poll costs one simulated microsecond, so a driver that polls against this clock
    // reaches its timeout instead of looping forever. The clock moves before the model's lock is
    // taken.
    if (offset == R::SR && m_clock) m_clock->advance(std::chrono::microseconds(1));
    std::lock_guard lock(m_mutex);
    switch (offset) {
        case R::SR: {
            const std::uint32_t sr = status_locked();
            // Counted down after the status is built: following a transfer, the first read still
            // shows BB and the second shows it clear, unless a fault holds it.
            if (m_bb_reads > 0) --m_bb_reads;
            return sr;
        }
        case R::ISR: return m_isr;
        case R::RX_FIFO: {
            if (m_rx.empty()) return 0;
            const std::uint8_t b = m_rx.front();
            m_rx.pop_front();
            return b;
        }
        default: {
            auto it = m_regs.find(offset);
            return it == m_regs.end() ? 0 : it->second;
        }
    }
}

void AxiIicModel::write32(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(m_mutex);
    m_writes.push_back({true, offset, value});
    brovand_common::sim::keep_newest_in_long_run(m_writes);
    switch (offset) {
        case R::ISR:
            // Toggle-on-write, as the controller's interrupt status is.
            m_isr ^= value;
            return;
        case R::SOFTR:
            // Other values are ignored. The reset empties registers and FIFOs and ends a hang, but
            // keeps the write log and the remaining no_start and hang counts.
            if (value == i2c::AXI_IIC_SOFTR_KEY) {
                ++m_soft_resets;
                m_regs.clear();
                m_tx.clear();
                m_rx.clear();
                m_isr = 0;
                m_hung = false;
                m_bb_reads = 0;
                if (m_stuck_clears) m_stuck = false;
            }
            return;
        case R::CR:
            m_regs[offset] = value;
            if ((value & 0x2) != 0) m_tx.clear();
            return;
        case R::TX_FIFO: {
            // START drops words left from a transfer that did not run, so the address word is at
            // the front when run_pending_locked() reads it.
            if ((value & i2c::AXI_IIC_TX_START) != 0) m_tx.clear();
            m_tx.push_back(value);
            if ((value & i2c::AXI_IIC_TX_STOP) != 0 && !m_tx.empty() &&
                (m_tx.front() & i2c::AXI_IIC_TX_START) != 0) {
                run_pending_locked();
            }
            return;
        }
        default: m_regs[offset] = value; return;
    }
}

void AxiIicModel::run_pending_locked() {
    if (m_no_start > 0) {
        // Nothing happens on the wire; the words stay in the FIFO until a
        // FIFO reset.
        --m_no_start;
        return;
    }
    // The low byte holds the 7-bit address and the direction bit: 0xA1 is a read from 0x50, 0xA0 a
    // write to it.
    const std::uint8_t addr_byte = static_cast<std::uint8_t>(m_tx.front() & 0xFF);
    const std::uint16_t addr = addr_byte >> 1;
    const bool read = (addr_byte & 1) != 0;
    if (read) {
        // For a read, the second word's low byte is the number of bytes wanted, not data; without
        // a second word the read has length 0.
        const std::size_t n = m_tx.size() > 1 ? (m_tx[1] & 0xFF) : 0;
        std::vector<std::uint8_t> buf(n, 0);
        const SimI2cMsg msg{addr, true, false, buf};
        const SimTransferResult r = m_bus->transfer(std::span(&msg, 1));
        m_isr_ok_last = r.ok;
        if (!r.ok) {
            m_isr |= i2c::AXI_IIC_ISR_TX_ERROR;
        } else {
            for (std::size_t i = 0; i < r.count; ++i) m_rx.push_back(buf[i]);
        }
    } else {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 1; i < m_tx.size(); ++i) data.push_back(static_cast<std::uint8_t>(m_tx[i] & 0xFF));
        const SimI2cMsg msg{addr, false, false, data};
        const SimTransferResult r = m_bus->transfer(std::span(&msg, 1));
        m_isr_ok_last = r.ok;
        if (!r.ok) m_isr |= i2c::AXI_IIC_ISR_TX_ERROR;
    }
    m_tx.clear();
    m_bb_reads = 1;
    // Only a device that answered can hold the clock low.
    if (m_hang > 0 && m_isr_ok_last) {
        --m_hang;
        m_hung = true;
    }
}

// With clears_on_reset false, BB outlasts soft resets until this is called again.
void AxiIicModel::stuck_busy(bool stuck, bool clears_on_reset) {
    std::lock_guard lock(m_mutex);
    m_stuck = stuck;
    m_stuck_clears = clears_on_reset;
}

void AxiIicModel::no_start(int times) {
    std::lock_guard lock(m_mutex);
    m_no_start = times;
}

void AxiIicModel::hang(int times) {
    std::lock_guard lock(m_mutex);
    m_hang = times;
}

// Lets a test look at a register without the side effects of read32(): no clock step, no BB
// countdown and no byte taken from RX_FIFO.
std::uint32_t AxiIicModel::reg(std::uint32_t offset) const {
    std::lock_guard lock(m_mutex);
    if (offset == R::ISR) return m_isr;
    auto it = m_regs.find(offset);
    return it == m_regs.end() ? 0 : it->second;
}

std::vector<AxiIicModel::Access> AxiIicModel::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

int AxiIicModel::soft_resets() const {
    std::lock_guard lock(m_mutex);
    return m_soft_resets;
}

void AxiIicModel::clear_log() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

}  // namespace brovand_hal::sim

#pragma once
// A TI INA226 on a simulated I2C bus: a write sets the register pointer
// (and, with two more bytes, writes that register MSB first); a read
// returns the pointed register MSB first. The manufacturer ID (0xFE) is
// 0x5449 unless a test changes it; bus (0x02) and shunt (0x01) voltages are
// set by the test. Every register write is recorded.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

class Ina226Model final : public I2cTarget {
public:
    Ina226Model();

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    void set_register(std::uint8_t reg, std::uint16_t value);
    [[nodiscard]] std::uint16_t reg(std::uint8_t reg) const;
    // (register, value) of every register write, in order.
    [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint16_t>> register_writes() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint8_t, std::uint16_t> m_regs;
    std::uint8_t m_pointer = 0;
    std::vector<std::uint8_t> m_txn;
    bool m_in_write = false;
    int m_read_index = 0;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> m_writes;
};

}  // namespace brovand_hal::sim

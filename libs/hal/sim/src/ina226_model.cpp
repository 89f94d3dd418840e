/*
 * Models a target with 16-bit registers behind an 8-bit pointer. The first byte of a write sets
 * the pointer, and the next two are stored there, high byte first. The pointer survives stop, so a
 * later read returns the register it names.
 */
#include <brovand_hal/sim/ina226_model.hpp>

namespace brovand_hal::sim {

Ina226Model::Ina226Model() {
    m_regs[0x00] = 0x4127;  // power-on configuration
    m_regs[0xFE] = 0x5449;
    m_regs[0xFF] = 0x2260;
}

bool Ina226Model::start(bool read) {
    std::lock_guard lock(m_mutex);
    m_in_write = !read;
    m_txn.clear();
    m_read_index = 0;
    return true;
}

bool Ina226Model::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    m_txn.push_back(byte);
    if (m_txn.size() == 1) m_pointer = byte;
    // Bytes 05 0A 00 store 0x0A00 in register 5. A shorter write changes no register, and bytes
    // after the third are accepted without effect.
    if (m_txn.size() == 3) {
        const auto value = static_cast<std::uint16_t>((m_txn[1] << 8) | m_txn[2]);
        m_regs[m_pointer] = value;
        m_writes.emplace_back(m_pointer, value);
    }
    return true;
}

std::uint8_t Ina226Model::read_byte() {
    std::lock_guard lock(m_mutex);
    const std::uint16_t value = m_regs[m_pointer];
    const int index = m_read_index++;
    return static_cast<std::uint8_t>(index % 2 == 0 ? value >> 8 : value & 0xFF);
}

void Ina226Model::stop() {
    std::lock_guard lock(m_mutex);
    m_in_write = false;
    m_txn.clear();
}

// Changes the register directly, leaving the log returned by register_writes untouched.
void Ina226Model::set_register(std::uint8_t reg, std::uint16_t value) {
    std::lock_guard lock(m_mutex);
    m_regs[reg] = value;
}

std::uint16_t Ina226Model::reg(std::uint8_t reg) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_regs.find(reg);
    return it == m_regs.end() ? 0 : it->second;
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> Ina226Model::register_writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

}  // namespace brovand_hal::sim

/*
 * Simulated I2C targets that a bus drives through start, then write_byte or read_byte, then stop.
 * They acknowledge everything, so a NACK has to come from elsewhere. The memory and temperature
 * models take the first byte after a write start as a pointer, which outlives stop so that a later
 * read begins there. The stub has no registers: it logs writes and answers reads from a queue.
 */
#include <brovand_hal/sim/i2c_models.hpp>

#include <algorithm>
#include <utility>

namespace brovand_hal::sim {

// A size of 0 becomes 1, because the pointer arithmetic takes a remainder by the memory size.
EepromModel::EepromModel(std::size_t size) : m_mem(size == 0 ? 1 : size, 0xFF) {}

EepromModel::EepromModel(std::vector<std::uint8_t> contents, std::size_t size) : m_mem(size == 0 ? 1 : size, 0xFF) {
    // Contents longer than the memory are cut off; shorter ones leave the tail at 0xFF.
    std::copy_n(contents.begin(), std::min(contents.size(), m_mem.size()), m_mem.begin());
}

bool EepromModel::start(bool read) {
    std::lock_guard lock(m_mutex);
    m_in_write = !read;
    if (!read) {
        m_first = true;
        m_writes.emplace_back();
    }
    return true;
}

bool EepromModel::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    // The log keeps the pointer byte too, so a write that only sets the pointer shows up as a
    // one-byte entry.
    if (!m_writes.empty()) m_writes.back().push_back(byte);
    if (m_first) {
        m_pointer = byte % m_mem.size();
        m_first = false;
    } else {
        m_mem[m_pointer] = byte;
        // The pointer wraps at the end: with 256 bytes, writing FF AA BB stores AA at 255 and BB
        // at 0.
        m_pointer = (m_pointer + 1) % m_mem.size();
    }
    return true;
}

std::uint8_t EepromModel::read_byte() {
    std::lock_guard lock(m_mutex);
    const std::uint8_t b = m_mem[m_pointer];
    m_pointer = (m_pointer + 1) % m_mem.size();
    return b;
}

void EepromModel::stop() {
    std::lock_guard lock(m_mutex);
    m_in_write = false;
    m_first = false;
}

std::vector<std::uint8_t> EepromModel::contents() const {
    std::lock_guard lock(m_mutex);
    return m_mem;
}

std::vector<std::vector<std::uint8_t>> EepromModel::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

AckStub::AckStub(std::uint8_t fill) : m_fill(fill) {}

bool AckStub::start(bool read) {
    std::lock_guard lock(m_mutex);
    m_in_write = !read;
    if (read) {
        ++m_reads;
    } else {
        m_writes.emplace_back();
    }
    return true;
}

bool AckStub::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    if (m_in_write && !m_writes.empty()) m_writes.back().push_back(byte);
    return true;
}

std::uint8_t AckStub::read_byte() {
    std::lock_guard lock(m_mutex);
    // Queued bytes carry over from one read transaction to the next; the fill byte appears only
    // once the queue is empty.
    if (m_pending.empty()) return m_fill;
    const std::uint8_t b = m_pending.front();
    m_pending.pop_front();
    return b;
}

void AckStub::stop() {
    std::lock_guard lock(m_mutex);
    m_in_write = false;
}

void AckStub::queue_read(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

std::vector<std::vector<std::uint8_t>> AckStub::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::vector<std::uint8_t> AckStub::written() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> out;
    for (const auto& w : m_writes) out.insert(out.end(), w.begin(), w.end());
    return out;
}

std::size_t AckStub::reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

void AckStub::clear() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
    m_pending.clear();
    m_reads = 0;
}

Lm75Model::Lm75Model(std::uint16_t raw) : m_raw(raw) {}

bool Lm75Model::start(bool read) {
    std::lock_guard lock(m_mutex);
    m_first = !read;
    m_read_index = 0;
    return true;
}

bool Lm75Model::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    if (m_first) {
        m_pointer = byte;
        m_first = false;
    }
    return true;
}

std::uint8_t Lm75Model::read_byte() {
    std::lock_guard lock(m_mutex);
    // Only pointer 0 holds the raw value, sent high byte first and repeated on longer reads:
    // 0x1900 reads as 19 00 19 00. Other pointers read as zero.
    const std::uint16_t word = m_pointer == 0 ? m_raw : 0;
    const std::uint8_t b = (m_read_index % 2 == 0) ? static_cast<std::uint8_t>(word >> 8)
                                                   : static_cast<std::uint8_t>(word & 0xFF);
    ++m_read_index;
    return b;
}

void Lm75Model::stop() {
    std::lock_guard lock(m_mutex);
    m_first = false;
}

void Lm75Model::set_raw(std::uint16_t raw) {
    std::lock_guard lock(m_mutex);
    m_raw = raw;
}

}  // namespace brovand_hal::sim

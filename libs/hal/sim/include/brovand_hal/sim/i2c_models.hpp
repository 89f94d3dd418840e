#pragma once
// Simple I2C device models for SimI2cBus: EEPROMs (the hash-board EEPROMs at
// 0x50-0x57, the control board's serial EEPROM at 0x51), acknowledging stubs
// that record what they were sent (PIC16/dsPIC voltage controllers, the
// bus-0 0x20 probe target), a NACK stub, and an LM75 temperature sensor.
// Models guard themselves; they may be inspected from the test thread while
// a service thread drives the bus.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

// A 24Cxx-style EEPROM with one-byte word addresses: the first byte written
// in a transfer sets the address pointer, further bytes are stored; reads
// continue from the pointer and wrap. Every write transfer is recorded.
class EepromModel final : public I2cTarget {
public:
    explicit EepromModel(std::size_t size = 256);
    EepromModel(std::vector<std::uint8_t> contents, std::size_t size);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    [[nodiscard]] std::vector<std::uint8_t> contents() const;
    // Each write transfer's bytes (word address first).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_mem;
    std::size_t m_pointer = 0;
    bool m_first = false;
    bool m_in_write = false;
    std::vector<std::vector<std::uint8_t>> m_writes;
};

// Acknowledges everything. Records each write transfer's bytes; reads serve
// queued replies byte by byte, then `fill`.
class AckStub final : public I2cTarget {
public:
    explicit AckStub(std::uint8_t fill = 0xFF);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    // Bytes served by later reads, in order.
    void queue_read(std::vector<std::uint8_t> bytes);
    // Each write transfer's bytes, in order (a byte-by-byte frame is one
    // entry per byte).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes() const;
    // All bytes written, concatenated.
    [[nodiscard]] std::vector<std::uint8_t> written() const;
    [[nodiscard]] std::size_t reads() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::uint8_t m_fill;
    std::deque<std::uint8_t> m_pending;
    std::vector<std::vector<std::uint8_t>> m_writes;
    bool m_in_write = false;
    std::size_t m_reads = 0;
};

// The voltage controllers answer the service's frames with plain ACKs.
using PicAckStub = AckStub;
using DspicAckStub = AckStub;

// NACKs its address: a device that is not there or is wedged.
class NackStub final : public I2cTarget {
public:
    bool start(bool) override { return false; }
    bool write_byte(std::uint8_t) override { return false; }
    std::uint8_t read_byte() override { return 0xFF; }
    void stop() override {}
};

// LM75: pointer register, temperature at pointer 0 as a big-endian word
// (0x1900 is 25.0 °C, 0xE700 is -25.0 °C).
class Lm75Model final : public I2cTarget {
public:
    explicit Lm75Model(std::uint16_t raw = 0x1900);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    void set_raw(std::uint16_t raw);

private:
    mutable std::mutex m_mutex;
    std::uint16_t m_raw;
    std::uint8_t m_pointer = 0;
    bool m_first = false;
    std::size_t m_read_index = 0;
};

}  // namespace brovand_hal::sim

#pragma once
// A device that is only there while its board is: a hash-board controller
// answers only while the board has its 12 V and its reset line is high.
// While the gate is shut every address phase is NACKed and the device sees
// nothing; once it opens the device carries on from its own state.

#include <cstdint>
#include <functional>
#include <memory>

#include <brovand_common/fs.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

class GatedTarget final : public I2cTarget {
public:
    // `open` is asked at every address phase.
    GatedTarget(std::shared_ptr<I2cTarget> inner, std::function<bool()> open)
        : m_inner(std::move(inner)), m_open(std::move(open)) {}

    bool start(bool read) override { return m_open() && m_inner->start(read); }
    bool write_byte(std::uint8_t byte) override { return m_inner->write_byte(byte); }
    std::uint8_t read_byte() override { return m_inner->read_byte(); }
    void stop() override { m_inner->stop(); }

private:
    std::shared_ptr<I2cTarget> m_inner;
    std::function<bool()> m_open;
};

// True while "/sys/class/gpio/gpio{gpio}/value" under `root` reads "1"
// (trimmed); false when it is missing.
[[nodiscard]] std::function<bool()> sysfs_line_high(brovand_common::fs::Root root, std::uint32_t gpio);

}  // namespace brovand_hal::sim

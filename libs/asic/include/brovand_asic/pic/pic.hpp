#pragma once
// The PIC16 hash-board voltage controller: unframed commands 55 AA opcode
// [argument], one byte per I2C transfer, and a one-byte read of its firmware
// byte. The DAC code sets the rail: a larger code is a lower voltage, and no
// code below 6 (about 9.40 V) is ever sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <brovand_asic/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand_asic::pic {

template <class T>
using AsicResult = std::expected<T, AsicError>;

// Lowest DAC code ever sent (the highest voltage).
inline constexpr std::uint8_t DAC_MIN = 6;

struct Pic16Firmware {
    enum class Kind : std::uint8_t { Stock, BraiinsOs, Unknown };
    Kind kind = Kind::Unknown;
    std::uint8_t byte = 0;

    // Stock for 0x56, 0x5A, 0x5E; BraiinsOs for 0x03, 0x60; else Unknown.
    [[nodiscard]] static Pic16Firmware classify(std::uint8_t byte);
    [[nodiscard]] bool known() const noexcept { return kind != Kind::Unknown; }
    // "Stock(0x5A)", "BraiinsOS(0x03)", "Unknown".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Pic16Firmware&, const Pic16Firmware&) = default;
};

// A PIC16 reached through the I2C service of its bus.
struct Pic16Handle {
    brovand_hal::i2c::I2cServiceHandle service;
    // Clock of the bring-up's pauses.
    std::shared_ptr<brovand_hal::HwClock> clock;
    Pic16Firmware firmware{};
    std::uint8_t addr = 0;
    std::uint8_t dac = 0;
};

// A PIC16 reached over a bus the caller holds (the chip drivers).
struct Pic16DirectHandle {
    std::shared_ptr<brovand_hal::i2c::I2cBus> bus;
    std::uint8_t addr = 0;
    // The DAC code last written.
    std::uint8_t dac = 0;
};

// Volts of a DAC code.
[[nodiscard]] double dac_volts(std::uint8_t code) noexcept;

// One byte read through the service.
[[nodiscard]] AsicResult<std::uint8_t> service_read(const Pic16Handle& handle);
// Switches the rail off (55 AA 15 00, byte by byte).
[[nodiscard]] AsicResult<void> service_write(const Pic16Handle& handle);
// Reads and records the firmware class; a failed read gives Unknown.
Pic16Firmware detect_firmware(Pic16Handle& handle);
// Gets the application running and the rail on at `dac` (at least 6).
[[nodiscard]] AsicResult<void> init_controller(Pic16Handle& handle, std::uint8_t dac);
// Writes the DAC code (at least 6) over the held bus.
[[nodiscard]] AsicResult<void> set_voltage(Pic16DirectHandle& handle, std::uint8_t dac);

}  // namespace brovand_asic::pic

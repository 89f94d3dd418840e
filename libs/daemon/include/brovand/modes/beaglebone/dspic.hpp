#pragma once
// The hash boards' dsPIC33 voltage controllers (0x20 + chain) and the LM75
// sensors behind them. Every exchange is one framed command written to the
// controller and a fixed number of reply bytes read one at a time, all as a
// single transaction of the bus's I2C service, so no other traffic comes
// between the steps of one exchange.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <brovand_common/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::am3_bb_mining {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t DSPIC_BASE_ADDR = 0x20;
inline constexpr std::array<std::uint8_t, 4> LM75_SENSORS = {0x48, 0x49, 0x4A, 0x4B};

// 55 AA LEN CMD DATA.. CHK, LEN = 3 + data, CHK = LEN + CMD + data (mod 256).
[[nodiscard]] Bytes dspic_frame(std::uint8_t cmd, std::span<const std::uint8_t> data);

namespace dspic_frames {
inline constexpr std::array<std::uint8_t, 6> RESET = {0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B};
inline constexpr std::array<std::uint8_t, 6> JUMP_TO_APP = {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A};
inline constexpr std::array<std::uint8_t, 6> GET_VERSION = {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B};
inline constexpr std::array<std::uint8_t, 7> DISABLE_VOLTAGE = {0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A};
inline constexpr std::array<std::uint8_t, 7> ENABLE_VOLTAGE = {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B};
inline constexpr std::array<std::uint8_t, 6> READ_VOLTAGE = {0x55, 0xAA, 0x04, 0x3A, 0x00, 0x3E};
inline constexpr std::array<std::uint8_t, 8> REGISTER_PROBE = {0x55, 0xAA, 0x06, 0x3B, 0x48, 0x00, 0x00, 0x89};
inline constexpr std::array<std::uint8_t, 6> HEARTBEAT = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
}  // namespace dspic_frames

// The step list of one exchange: the write, the post-write delay (when not
// 0), then one 1-byte read per reply byte with the inter-byte delay between
// two reads (when not 0).
[[nodiscard]] std::vector<brovand_hal::i2c::I2cStep> dspic_steps(std::span<const std::uint8_t> frame,
                                                                 std::uint32_t reply_len, std::uint64_t post_write_ms,
                                                                 std::uint64_t inter_byte_ms);

// One exchange; a reply of another length than asked is logged and
// returned (each caller judges the length it needs). `chain` only names
// the exchange in logs and errors.
[[nodiscard]] brovand_common::Result<Bytes> dspic_transaction(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                                              std::uint32_t chain, std::uint8_t addr,
                                                              std::span<const std::uint8_t> frame,
                                                              std::uint32_t reply_len, std::uint64_t post_write_ms,
                                                              std::uint64_t inter_byte_ms, std::string_view label);

// The controller's chain: address - 0x20, 0 below.
[[nodiscard]] std::uint32_t dspic_chain(std::uint8_t addr);

// SetVoltage step index: clamp to 15140 mV, minus 11940 (saturating), the
// nearest step of 3200/11 mV, halves up. 0..11.
[[nodiscard]] std::uint8_t dspic_voltage_code(std::uint16_t millivolts);
// 55 AA 04 10 V (0x14 + V).
[[nodiscard]] std::array<std::uint8_t, 6> dspic_set_voltage_frame(std::uint16_t millivolts);
// 55 AA 06 3C S 02 00 (S + 0x44).
[[nodiscard]] std::array<std::uint8_t, 8> lm75_bridge_frame(std::uint8_t sensor);
// The temperature of a bridge reply 07 3C xx Th Tl xx sum when it has at
// least 7 bytes, the right header and checksum and lies in -20..125 C.
[[nodiscard]] std::optional<float> lm75_bridge_temperature(std::span<const std::uint8_t> reply);

struct Lm75Reading {
    std::uint32_t samples = 0;
    float max_temp_c = 0;  // -inf without a sample
    // The controllers none of whose sensors gave a valid sample.
    std::vector<std::uint8_t> silent_addrs{};
};

// Every sensor of every controller in order; failures and invalid replies
// only count as missing samples.
[[nodiscard]] Lm75Reading read_lm75_bridge(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                           std::span<const std::uint8_t> addrs, std::string_view stage);

// The frame as sent (then 50 ms), or empty when the lab switch suppressed it.
[[nodiscard]] brovand_common::Result<Bytes> dspic_set_voltage(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                                              std::uint32_t chain, std::uint8_t addr,
                                                              std::uint16_t millivolts, std::string_view stage,
                                                              brovand_hal::HwClock& clock);
// The acknowledgement 15 00 or 15 01; anything else is an error.
[[nodiscard]] brovand_common::Result<Bytes> dspic_enable_voltage(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                                                 std::uint32_t chain, std::uint8_t addr,
                                                                 std::string_view stage);
// Per controller: read, set, read, [enable, 70 ms], read. The first error
// ends it; controllers staged before keep what they reached. Once `stop`
// answers true (asked before each set and each enable) nothing more is
// written and the stage ends without error.
[[nodiscard]] brovand_common::Status stage_dspic_rails(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                                       std::span<const std::uint8_t> addrs, std::uint16_t millivolts,
                                                       bool enable, std::string_view stage,
                                                       brovand_hal::HwClock& clock,
                                                       const std::function<bool()>& stop = {});
// The traced bring-up of controllers 0x20.. for `chain_count` chains; the
// addresses that completed it, in chain order. A failing controller is left
// out with a warning. Once `stop` answers true (asked before each
// controller) no further controller is touched.
[[nodiscard]] std::vector<std::uint8_t> luxos_trace_dspic_init(const brovand_hal::i2c::I2cServiceHandle& i2c,
                                                               std::uint32_t chain_count, std::uint16_t target_mv,
                                                               bool early_enable, brovand_hal::HwClock& clock,
                                                               const std::function<bool()>& stop = {});

}  // namespace brovand::am3_bb_mining

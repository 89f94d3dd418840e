#pragma once
// The APW121215f supply of the AM335x BeagleBone board, reached through the
// I/O board's I2C relay to the supply's serial port.
//
// The tunnel sits on a one-method exchange seam: send the request frame for
// an opcode and payload to the relay, wait, and read back a number of raw
// bytes. Production puts it on an I2C bus (`I2cRelayExchange`); tests put a
// relay fake behind it. Reply checking (0xF5 padding, preamble, length,
// checksum, echo) is the tunnel's own, so both share it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>

namespace brovand_hal::i2c {
class I2cBus;
}

namespace brovand_hal::psu_apw_uart_tunnel {

// 11 55 AA (n+4) op payload.. CHK 00: one I2C write to the relay.
[[nodiscard]] std::vector<std::uint8_t> build_apw121215f_frame(std::uint8_t opcode,
                                                               std::span<const std::uint8_t> payload);

// One request to the relay and its raw answer.
struct TunnelRequest {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> payload;
    // Pause between the write and the read.
    HwClock::Duration wait{};
    // Bytes to read back (into a zeroed buffer).
    std::size_t read_len = 0;
};

class TunnelExchange {
public:
    virtual ~TunnelExchange() = default;
    // Writes build_apw121215f_frame(opcode, payload), waits, reads read_len
    // bytes. Bus failures come back as they are (HalError::I2c).
    [[nodiscard]] virtual HalResult<std::vector<std::uint8_t>> exchange(const TunnelRequest& request) = 0;
};

// The relay on an open I2C bus: select + one write of the frame, the wait on
// `clock`, select + one read. Owns the bus.
class I2cRelayExchange final : public TunnelExchange {
public:
    I2cRelayExchange(std::unique_ptr<i2c::I2cBus> bus, std::uint8_t addr, std::shared_ptr<HwClock> clock);
    ~I2cRelayExchange() override;
    I2cRelayExchange(const I2cRelayExchange&) = delete;
    I2cRelayExchange& operator=(const I2cRelayExchange&) = delete;

    [[nodiscard]] HalResult<std::vector<std::uint8_t>> exchange(const TunnelRequest& request) override;

private:
    std::unique_ptr<i2c::I2cBus> m_bus;
    std::uint8_t m_addr;
    std::shared_ptr<HwClock> m_clock;
};

// Checked reply of one exchange.
struct TunnelReply {
    std::vector<std::uint8_t> data;
    std::uint8_t opcode_echo = 0;
    friend bool operator==(const TunnelReply&, const TunnelReply&) = default;
};

inline constexpr std::uint8_t EXPECTED_HW_TYPE = 0x76;  // APW121215f
inline constexpr std::uint8_t EXPECTED_FW_VERSION = 0x17;

class ApwUartTunnel {
public:
    // `addr` is the relay's 7-bit address (logged; the exchange addresses it).
    ApwUartTunnel(std::unique_ptr<TunnelExchange> exchange, std::uint8_t addr);

    // One checked exchange: 500 ms wait, 8 bytes read. Frame faults are
    // PsuProtocolOwned with their texts.
    [[nodiscard]] HalResult<TunnelReply> transact(std::uint8_t opcode, std::span<const std::uint8_t> payload);
    // Hardware type (0x02, must be 0x76) then firmware version (0x01, other
    // than 0x17 only warns). Records both, also a refused hardware type.
    [[nodiscard]] HalResult<void> identify();
    // Best effort: every failure is logged at WARN; always succeeds.
    [[nodiscard]] HalResult<void> read_calibration_block();
    // 0x81 with 00 00.
    [[nodiscard]] HalResult<void> disable_watchdog();
    // Sends nothing: on this board the chain rail is set through the hash
    // board's voltage controllers. Always PsuUnsupported.
    [[nodiscard]] HalResult<void> set_voltage_mv(std::uint16_t mv);
    // Sends nothing: no read-back exists. Always PsuUnsupported.
    [[nodiscard]] HalResult<std::uint16_t> read_voltage_mv();

    [[nodiscard]] std::uint8_t addr() const { return m_addr; }
    [[nodiscard]] std::uint8_t hw_type() const { return m_hw_type; }
    [[nodiscard]] std::uint8_t fw_version() const { return m_fw_version; }

private:
    std::unique_ptr<TunnelExchange> m_exchange;
    std::uint8_t m_addr;
    std::uint8_t m_hw_type = 0;
    std::uint8_t m_fw_version = 0;
};

}  // namespace brovand_hal::psu_apw_uart_tunnel

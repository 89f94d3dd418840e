#pragma once
// Byte-level access to one I2C bus of the control board: a kernel node
// "/dev/i2c-N" through the I2C device seam, or (devmem mode) the AXI IIC
// controller driven through its registers. On top of plain transfers it
// carries a per-bus write denylist that protects EEPROMs, an audit trace of
// every write (target "i2c_audit") and the recovery ladder the I2C service
// runs after a failed transfer.
//
// An I2cBus is owned by one thread at a time; releasing it closes the node.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::i2c {

class AxiIicDevmem;
class I2cDevice;

// Switch names read by the bus.
inline constexpr std::string_view ENV_I2C_SLAVE_SAFE = "BROVA_AM2_I2C_SLAVE_SAFE";
inline constexpr std::string_view ENV_DSPIC_BOSMINER_FAITHFUL = "BROVA_AM2_DSPIC_BOSMINER_FAITHFUL";

// Largest data length of one devmem write transaction (the FIFO holds the
// address word and 15 bytes).
inline constexpr std::size_t DEVMEM_MAX_WRITE = 15;
// Highest ordinary 7-bit target; above it writes go out as ten-bit messages.
inline constexpr std::uint8_t I2C_MAX_7BIT_ADDR = 0x77;
// The control board's serial EEPROM.
inline constexpr std::uint8_t SERIAL_EEPROM_ADDR = 0x51;

class I2cBus {
public:
    // Opens "/dev/i2c-{bus}" through `env.i2c`, sets 3 retries (result
    // ignored). No timeout is set. DeviceOpen on failure.
    [[nodiscard]] static HalResult<I2cBus> open(const HwEnv& env, std::uint8_t bus);
    // A devmem-mode bus on the shared controller: bus number 0, nothing
    // selected, empty denylist.
    [[nodiscard]] static I2cBus devmem(const HwEnv& env, std::shared_ptr<AxiIicDevmem> axi);

    I2cBus(I2cBus&&) noexcept;
    I2cBus& operator=(I2cBus&&) noexcept;
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;
    ~I2cBus();

    [[nodiscard]] std::uint8_t bus() const { return m_bus; }
    [[nodiscard]] bool is_devmem() const { return m_axi != nullptr; }
    [[nodiscard]] std::optional<std::uint8_t> selected() const { return m_selected; }
    [[nodiscard]] std::uint64_t blocked_count() const { return m_blocked->load(); }

    // Kernel I2C timeout in 10 ms ticks; nothing to do in devmem mode.
    [[nodiscard]] HalResult<void> set_timeout(std::uint32_t ticks);
    // Replaces the addresses this bus refuses to write to. Reads unaffected.
    void set_write_denylist(std::span<const std::uint8_t> addrs);
    // Selects the target of later transfers (forced unless
    // BROVA_AM2_I2C_SLAVE_SAFE is "1"); cached, so reselecting is free.
    [[nodiscard]] HalResult<void> set_slave_address(std::uint8_t addr);

    // One write transfer of `bytes` to the selected target; the count written.
    // Devmem mode refuses more than 15 bytes without touching the bus.
    [[nodiscard]] HalResult<std::size_t> write(std::span<const std::uint8_t> bytes);
    // One ten-bit-flagged I2C_RDWR write message to `addr` (targets above
    // 0x77); the length written.
    [[nodiscard]] HalResult<std::size_t> rdwr_write(std::uint8_t addr, std::span<const std::uint8_t> bytes);
    // Each byte as its own transfer with a gap after each (1 ms, or 6 ms with
    // BROVA_AM2_DSPIC_BOSMINER_FAITHFUL=1 in kernel mode).
    [[nodiscard]] HalResult<void> write_byte_by_byte(std::span<const std::uint8_t> bytes);
    // One read transfer into `buf`; the count read.
    [[nodiscard]] HalResult<std::size_t> read(std::span<std::uint8_t> buf);
    // A register read: write `bytes` then read into `buf` in one transaction.
    [[nodiscard]] HalResult<void> write_read(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buf);

    // The recovery ladder. `slot` is the caller's bus (it may be replaced,
    // emptied or filled); `last_reopen` and `consecutive_resets` are kept by
    // the caller across calls (it clears the counter after a success);
    // `denylist` goes on every rebuilt bus. `axi` is the shared controller
    // (required with `use_devmem`). Never fails: problems are logged.
    static void recover(const HwEnv& env, std::uint8_t bus, bool use_devmem, bool restore_registers,
                        std::optional<I2cBus>& slot, HwClock::Instant& last_reopen,
                        std::uint32_t& consecutive_resets, std::span<const std::uint8_t> denylist,
                        const std::shared_ptr<AxiIicDevmem>& axi);

private:
    I2cBus(HwEnv env, std::uint8_t bus, std::unique_ptr<I2cDevice> device, std::shared_ptr<AxiIicDevmem> axi);

    [[nodiscard]] std::uint8_t target() const { return m_selected.value_or(0); }
    [[nodiscard]] HalResult<void> check_denylist(std::uint8_t addr);
    void audit(std::uint8_t addr, std::span<const std::uint8_t> bytes, std::string_view op) const;
    [[nodiscard]] HalError error(std::uint8_t addr, std::string detail) const;

    HwEnv m_env;
    std::uint8_t m_bus = 0;
    std::unique_ptr<I2cDevice> m_device;  // null in devmem mode
    std::shared_ptr<AxiIicDevmem> m_axi;  // set in devmem mode
    std::optional<std::uint8_t> m_selected;
    std::vector<std::uint8_t> m_denylist;
    std::unique_ptr<std::atomic<std::uint64_t>> m_blocked;
};

// Puts the AXI IIC controller back into the state the kernel's xiic-i2c
// driver expects (interrupts on, timing set), through a short-lived mapping.
[[nodiscard]] HalResult<void> restore_axi_iic_timing(const HwEnv& env);

// Reads 32 bytes of the control board's serial EEPROM (0x51, word address 0)
// on `bus`; bytes the read did not fill are 0. The bus is closed on return.
[[nodiscard]] HalResult<std::vector<std::uint8_t>> read_serial_eeprom(const HwEnv& env, std::uint8_t bus);

}  // namespace brovand_hal::i2c

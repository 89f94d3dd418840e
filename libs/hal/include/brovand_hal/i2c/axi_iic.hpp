#pragma once
// The Xilinx AXI IIC controller of the Zynq programmable logic, driven through
// its registers in physical memory when the kernel's xiic-i2c driver is
// unbound. One AxiIicDevmem object stands for the controller in the whole
// process: whoever builds the daemon creates it and hands the same object to
// every user (the devmem mode of I2cBus, the recovery ladder, the I2C service,
// the FPGA board path). It owns the persistent register mapping, the lock that
// serialises every transaction, the one-time initialisation and the
// diagnostic counters.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal::i2c {

inline constexpr std::uint64_t AXI_IIC_BASE = 0x41600000;
inline constexpr std::uint32_t AXI_IIC_PAGE = 4096;

// Register offsets.
namespace axi_iic_reg {
inline constexpr std::uint32_t GIE = 0x1C;
inline constexpr std::uint32_t ISR = 0x20;
inline constexpr std::uint32_t IER = 0x28;
inline constexpr std::uint32_t SOFTR = 0x40;
inline constexpr std::uint32_t CR = 0x100;
inline constexpr std::uint32_t SR = 0x104;
inline constexpr std::uint32_t TX_FIFO = 0x108;
inline constexpr std::uint32_t RX_FIFO = 0x10C;
inline constexpr std::uint32_t TSUSTA = 0x128;
inline constexpr std::uint32_t TSUSTO = 0x12C;
inline constexpr std::uint32_t THDSTA = 0x130;
inline constexpr std::uint32_t TSUDAT = 0x134;
inline constexpr std::uint32_t TBUF = 0x138;
inline constexpr std::uint32_t THIGH = 0x13C;
inline constexpr std::uint32_t TLOW = 0x140;
inline constexpr std::uint32_t THDDAT = 0x144;
}  // namespace axi_iic_reg

// Bits.
inline constexpr std::uint32_t AXI_IIC_SR_BB = 0x04;
inline constexpr std::uint32_t AXI_IIC_SR_RX_EMPTY = 0x40;
inline constexpr std::uint32_t AXI_IIC_SR_TX_EMPTY = 0x80;
inline constexpr std::uint32_t AXI_IIC_ISR_TX_ERROR = 0x02;
inline constexpr std::uint32_t AXI_IIC_TX_START = 0x100;
inline constexpr std::uint32_t AXI_IIC_TX_STOP = 0x200;
inline constexpr std::uint32_t AXI_IIC_SOFTR_KEY = 0xA;

// The timing set, in the order it is always written.
struct AxiIicTiming {
    std::uint32_t offset;
    std::uint32_t value;
};
inline constexpr AxiIicTiming AXI_IIC_TIMING[] = {
    {axi_iic_reg::THIGH, 1498}, {axi_iic_reg::TLOW, 1498},  {axi_iic_reg::TBUF, 499},   {axi_iic_reg::THDSTA, 430},
    {axi_iic_reg::TSUSTA, 570}, {axi_iic_reg::TSUSTO, 499}, {axi_iic_reg::TSUDAT, 55}, {axi_iic_reg::THDDAT, 1},
};

// Why a controller looks stalled, from its status register.
enum class AxiIicStall : std::uint8_t { BusBusyHung, ControllerDown, TxFifoStalled };

// BusBusyHung when BB is set, else ControllerDown when SR is 0, else
// TxFifoStalled when the transmit FIFO is not empty; none otherwise.
[[nodiscard]] std::optional<AxiIicStall> classify_axi_iic_stall(std::uint32_t sr);
// "BusBusyHung", "ControllerDown", "TxFifoStalled".
[[nodiscard]] std::string_view axi_iic_stall_name(AxiIicStall stall);

// "axi-iic @ 0x41600000": the device name of mapping errors.
[[nodiscard]] std::string axi_iic_device_label();

class AxiIicDevmem {
public:
    // Uses the root (driver unbind file), the clock (every wait) and the
    // physical-memory seam of `env`.
    explicit AxiIicDevmem(HwEnv env);
    ~AxiIicDevmem();
    AxiIicDevmem(const AxiIicDevmem&) = delete;
    AxiIicDevmem& operator=(const AxiIicDevmem&) = delete;

    // Writes "41600000.i2c" to the xiic-i2c driver's unbind file, once per
    // object; later calls do nothing. Failures are ignored.
    void unbind_xiic_driver();

    // Maps the controller page unless already mapped and keeps it for the
    // object's life.
    [[nodiscard]] HalResult<void> map_persistent();

    // A write transaction of `bytes` (at most 15 fit the FIFO) to `addr`,
    // recovered and retried once on failure. Empty: success, no bus activity.
    [[nodiscard]] HalResult<void> write(std::uint8_t addr, std::span<const std::uint8_t> bytes);
    // A read transaction filling `buf` (at most 15 bytes), recovered and
    // retried once on failure. Empty: success, no bus activity.
    [[nodiscard]] HalResult<void> read(std::uint8_t addr, std::span<std::uint8_t> buf);

    // Clears a stuck bus-busy with a soft reset, then clocks SCL with nine
    // dummy reads of the unanswered address 0x03.
    void bus_recovery();
    // Disable, soft reset, timing restore, enable. Nothing before a mapping.
    void full_reset();
    // One dummy read of one byte from 0x03.
    [[nodiscard]] HalResult<void> pulse_read();
    // Clears the transmit-error bit through a short-lived mapping of its own.
    [[nodiscard]] HalResult<void> clear_tx_error();

    // SR when the page is mapped (read under the lock), for the recovery
    // ladder's choice.
    [[nodiscard]] std::optional<std::uint32_t> status_if_mapped();

    [[nodiscard]] bool is_mapped() const;
    // Completed write transactions and those that ended in a NACK.
    [[nodiscard]] std::uint64_t completed_writes() const { return m_writes.load(); }
    [[nodiscard]] std::uint64_t nacked_writes() const { return m_nacks.load(); }

private:
    enum class Direction : std::uint8_t { Write, Read };

    [[nodiscard]] HalResult<const RegisterBlock*> mapping_locked();
    // Runs `txn` on the mapping under the lock; when it fails, recovers the
    // bus, waits 5 ms and runs it once more.
    template <class Txn>
    [[nodiscard]] HalResult<void> with_one_recovery(Txn txn);
    void one_time_init_locked(const RegisterBlock& regs, Direction direction);
    [[nodiscard]] HalResult<void> write_txn_locked(const RegisterBlock& regs, std::uint8_t addr,
                                                   std::span<const std::uint8_t> bytes);
    [[nodiscard]] HalResult<void> read_txn_locked(const RegisterBlock& regs, std::uint8_t addr,
                                                  std::span<std::uint8_t> buf);
    // Polls SR up to `polls` times, 100 µs apart, until bus-busy clears;
    // the last status when it never does.
    [[nodiscard]] std::optional<std::uint32_t> wait_bus_idle(const RegisterBlock& regs, int polls);
    [[nodiscard]] bool wait_start(const RegisterBlock& regs);
    void write_timing(const RegisterBlock& regs) const;
    void sleep_us(std::int64_t us) const;

    HwEnv m_env;
    std::mutex m_lock;
    std::unique_ptr<RegisterBlock> m_regs;  // guarded by m_lock once set
    std::atomic<bool> m_mapped{false};
    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_unbound{false};
    std::atomic<std::uint64_t> m_writes{0};
    std::atomic<std::uint64_t> m_nacks{0};
};

}  // namespace brovand_hal::i2c

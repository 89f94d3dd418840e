#include <brovand_hal/stock_fpga_iic.hpp>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::stock_fpga_iic {

namespace {

constexpr std::string_view TARGET = "brovand_hal::stock_fpga_iic";
constexpr std::chrono::milliseconds POLL_PAUSE{1};
constexpr std::chrono::milliseconds DAC_SETTLE{100};
constexpr std::chrono::milliseconds JUMP_SETTLE{500};
constexpr std::chrono::milliseconds LOCK_WAIT{2000};

using brovand_common::hex8;

// The one IIC_COMMAND register serves every window: a PIC operation holds
// this for its whole run. A thread already inside an operation (its
// transactions, or a panic on it whose hook switches the PICs off) goes on at
// once instead of waiting on itself; the depth is per thread, the owner is
// tracked for the others. The wait is bounded on the caller's hardware clock
// and woken on release; past the bound the operation goes on without the
// lock, and so do its own transactions.
thread_local unsigned t_depth = 0;

class RelayLock {
public:
    class Guard {
    public:
        Guard(RelayLock* lock, bool owns) : m_lock(lock), m_owns(owns) { ++t_depth; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            --t_depth;
            if (m_owns) m_lock->release();
        }

    private:
        RelayLock* m_lock;
        bool m_owns;
    };

    Guard acquire(HwClock& clock) {
        if (t_depth > 0) return Guard(this, false);
        std::unique_lock lock(m_mutex);
        const HwClock::Instant deadline = clock.now() + LOCK_WAIT;
        while (m_owner != std::thread::id{}) {
            if (clock.now() >= deadline) {
                lock.unlock();
                BROVAND_WARN(TARGET, "IIC relay still busy after {} ms; going on without waiting further",
                             LOCK_WAIT.count(),
                             blog::field("waited_ms", static_cast<std::uint64_t>(LOCK_WAIT.count())));
                return Guard(this, false);
            }
            m_released.wait_for(lock, POLL_PAUSE);
        }
        m_owner = std::this_thread::get_id();
        return Guard(this, true);
    }

private:
    void release() {
        std::lock_guard lock(m_mutex);
        m_owner = std::thread::id{};
        m_released.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    std::thread::id m_owner;
};

RelayLock& relay_lock() {
    static RelayLock lock;
    return lock;
}

// Each byte one transaction, in order; the first failure ends the run.
HalResult<void> send_bytes(const stock_fpga::StockFpga& fpga, std::uint8_t chain,
                           std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        auto done = StockFpgaIic::iic_command(fpga, write_command(chain, byte));
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

}  // namespace

HalResult<std::uint8_t> StockFpgaIic::iic_command(const stock_fpga::StockFpga& fpga, std::uint32_t command) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    fpga.write_reg(stock_fpga::IIC_COMMAND, command);
    for (int polls = 1; polls <= IIC_POLL_BUDGET; ++polls) {
        const std::uint32_t response = fpga.read_reg(stock_fpga::IIC_COMMAND);
        if ((response & IIC_DONE) != 0) {
            const auto data = static_cast<std::uint8_t>(response & 0xFF);
            BROVAND_TRACE(TARGET, "IIC_COMMAND done", blog::display("written", hex8(command)),
                          blog::display("response_reg", hex8(response)),
                          blog::display("response_data", fmt::format("0x{:02X}", data)), blog::field("polls", polls));
            return data;
        }
        fpga.clock().sleep(POLL_PAUSE);
    }
    const std::uint32_t last = fpga.read_reg(stock_fpga::IIC_COMMAND);
    BROVAND_WARN(TARGET, "IIC_COMMAND timeout after {} polls", IIC_POLL_BUDGET,
                 blog::display("written", hex8(command)), blog::display("last", hex8(last)));
    return std::unexpected(
        HalError::i2c(0, 0, fmt::format("IIC_COMMAND timeout after {}ms, last=0x{:08X}", IIC_POLL_BUDGET, last)));
}

HalResult<void> StockFpgaIic::send_pic_heartbeat(const stock_fpga::StockFpga& fpga, std::uint8_t chain) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    if (auto sent = send_bytes(fpga, chain, {0x55, 0xAA, 0x16}); !sent) return sent;
    BROVAND_TRACE(TARGET, "PIC heartbeat sent on chain {}", chain, blog::field("chain", chain));
    return {};
}

HalResult<void> StockFpgaIic::set_pic_voltage_dac(const stock_fpga::StockFpga& fpga, std::uint8_t chain,
                                                  std::uint8_t dac_value) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    if (auto sent = send_bytes(fpga, chain, {0x55, 0xAA, 0x10, dac_value}); !sent) return sent;
    fpga.clock().sleep(DAC_SETTLE);
    BROVAND_DEBUG(TARGET, "PIC voltage set to DAC={} on chain {}", dac_value, chain, blog::field("chain", chain),
                  blog::field("dac_value", dac_value));
    return {};
}

HalResult<void> StockFpgaIic::set_pic_voltage_enabled(const stock_fpga::StockFpga& fpga, std::uint8_t chain,
                                                      bool enable) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    const std::uint8_t state = enable ? 0x01 : 0x00;
    if (auto sent = send_bytes(fpga, chain, {0x55, 0xAA, 0x15, state}); !sent) return sent;
    BROVAND_DEBUG(TARGET, "PIC voltage {} on chain {}", enable ? "enabled" : "disabled", chain,
                  blog::field("chain", chain), blog::field("enable", enable));
    return {};
}

HalResult<void> StockFpgaIic::jump_to_app(const stock_fpga::StockFpga& fpga, std::uint8_t chain) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    if (auto sent = send_bytes(fpga, chain, {0x55, 0xAA, 0x06}); !sent) return sent;
    fpga.clock().sleep(JUMP_SETTLE);
    BROVAND_INFO(TARGET, "PIC JUMP to app mode sent on chain {}", chain, blog::field("chain", chain));
    return {};
}

HalResult<std::uint8_t> StockFpgaIic::read_pic_state(const stock_fpga::StockFpga& fpga, std::uint8_t chain) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    return iic_command(fpga, read_command(chain));
}

HalResult<std::uint8_t> StockFpgaIic::read_pic_version(const stock_fpga::StockFpga& fpga, std::uint8_t chain) {
    const RelayLock::Guard guard = relay_lock().acquire(fpga.clock());
    if (auto sent = send_bytes(fpga, chain, {0x55, 0xAA, 0x17}); !sent) return std::unexpected(std::move(sent.error()));
    auto version = iic_command(fpga, read_command(chain));
    if (!version) return version;
    BROVAND_DEBUG(TARGET, "PIC version 0x{:02X} on chain {} (0x56/5A/5E=stock, 0x03=legacy Braiins-derived)", *version,
                  chain, blog::field("chain", chain), blog::field("version", *version));
    return version;
}

}  // namespace brovand_hal::stock_fpga_iic

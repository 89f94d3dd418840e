#include <brovand_hal/i2c/axi_iic.hpp>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/devmem.hpp>

namespace brovand_hal::i2c {

namespace blog = brovand_common::log;
namespace R = axi_iic_reg;

namespace {

constexpr std::string_view TARGET = "brovand_hal::i2c";
constexpr std::string_view UNBIND_PATH = "/sys/bus/platform/drivers/xiic-i2c/unbind";
constexpr std::uint8_t PULSE_ADDR = 0x03;

constexpr int BUSY_POLLS = 500;
constexpr int DONE_POLLS = 2000;
constexpr std::int64_t POLL_US = 100;
constexpr auto START_WAIT = std::chrono::milliseconds(10);

std::string stall_debug(std::uint32_t sr) {
    const auto stall = classify_axi_iic_stall(sr);
    return stall ? fmt::format("Some({})", axi_iic_stall_name(*stall)) : std::string("None");
}

HalError txn_error(std::uint8_t addr, std::string detail) { return HalError::i2c(0, addr, std::move(detail)); }

HalError no_dev_mem() {
    return HalError::device_open(std::string(devmem::DEV_MEM_PATH), OsError::from_errno(ENOENT));
}

}  // namespace

std::optional<AxiIicStall> classify_axi_iic_stall(std::uint32_t sr) {
    if ((sr & AXI_IIC_SR_BB) != 0) return AxiIicStall::BusBusyHung;
    if (sr == 0) return AxiIicStall::ControllerDown;
    if ((sr & AXI_IIC_SR_TX_EMPTY) == 0) return AxiIicStall::TxFifoStalled;
    return std::nullopt;
}

std::string_view axi_iic_stall_name(AxiIicStall stall) {
    switch (stall) {
        case AxiIicStall::BusBusyHung: return "BusBusyHung";
        case AxiIicStall::ControllerDown: return "ControllerDown";
        case AxiIicStall::TxFifoStalled: return "TxFifoStalled";
    }
    return "";
}

std::string axi_iic_device_label() { return fmt::format("axi-iic @ 0x{:08X}", AXI_IIC_BASE); }

AxiIicDevmem::AxiIicDevmem(HwEnv env) : m_env(std::move(env)) {}

AxiIicDevmem::~AxiIicDevmem() = default;

void AxiIicDevmem::sleep_us(std::int64_t us) const { m_env.clock->sleep(std::chrono::microseconds(us)); }

void AxiIicDevmem::unbind_xiic_driver() {
    if (m_unbound.exchange(true)) return;
    (void)brovand_common::fs::write(m_env.root, UNBIND_PATH, "41600000.i2c");
    BROVAND_INFO(TARGET, "Unbound kernel xiic-i2c driver — all I2C via devmem now");
}

HalResult<const RegisterBlock*> AxiIicDevmem::mapping_locked() {
    if (m_regs) return m_regs.get();
    if (!m_env.mem) return std::unexpected(no_dev_mem());
    auto mapped = m_env.mem->map(AXI_IIC_BASE, AXI_IIC_PAGE, axi_iic_device_label());
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    m_regs = std::move(*mapped);
    m_mapped.store(true);
    BROVAND_INFO(TARGET, "devmem I2C: persistent mmap established at 0x{:08X}", AXI_IIC_BASE);
    return m_regs.get();
}

HalResult<void> AxiIicDevmem::map_persistent() {
    std::lock_guard lock(m_lock);
    auto regs = mapping_locked();
    if (!regs) return std::unexpected(std::move(regs.error()));
    return {};
}

bool AxiIicDevmem::is_mapped() const { return m_mapped.load(); }

std::optional<std::uint32_t> AxiIicDevmem::status_if_mapped() {
    std::lock_guard lock(m_lock);
    if (!m_regs) return std::nullopt;
    return m_regs->read32(R::SR);
}

void AxiIicDevmem::write_timing(const RegisterBlock& regs) const {
    for (const AxiIicTiming& t : AXI_IIC_TIMING) regs.write32(t.offset, t.value);
}

void AxiIicDevmem::one_time_init_locked(const RegisterBlock& regs, Direction direction) {
    if (m_initialised.exchange(true)) return;
    regs.write32(R::GIE, 0);
    regs.write32(R::CR, 0);
    sleep_us(10'000);
    regs.write32(R::SOFTR, AXI_IIC_SOFTR_KEY);
    sleep_us(5'000);
    write_timing(regs);
    regs.write32(R::IER, 0x1F);
    regs.write32(R::CR, 1);
    sleep_us(1'000);
    if (direction == Direction::Write) {
        BROVAND_INFO(TARGET, "devmem I2C: one-time AXI IIC init — THIGH/TLOW={}, TBUF={}, TSUSTA={}", 1498, 499, 570);
    } else {
        BROVAND_INFO(TARGET, "devmem I2C read: one-time AXI IIC init — THIGH/TLOW={}, TBUF={}", 1498, 499);
    }
}

std::optional<std::uint32_t> AxiIicDevmem::wait_bus_idle(const RegisterBlock& regs, int polls) {
    std::uint32_t sr = 0;
    for (int i = 0; i < polls; ++i) {
        if (i > 0) sleep_us(POLL_US);
        sr = regs.read32(R::SR);
        if ((sr & AXI_IIC_SR_BB) == 0) return std::nullopt;
    }
    return sr;
}

bool AxiIicDevmem::wait_start(const RegisterBlock& regs) {
    // START follows within microseconds: busy-poll, no sleeping.
    const HwClock::Instant deadline = m_env.clock->now() + START_WAIT;
    for (;;) {
        if ((regs.read32(R::SR) & AXI_IIC_SR_BB) != 0) return true;
        if (m_env.clock->now() >= deadline) return false;
    }
}

HalResult<void> AxiIicDevmem::write_txn_locked(const RegisterBlock& regs, std::uint8_t addr,
                                               std::span<const std::uint8_t> bytes) {
    one_time_init_locked(regs, Direction::Write);
    regs.write32(R::GIE, 0);
    regs.write32(R::CR, 3);
    regs.write32(R::CR, 1);

    if (const auto busy = wait_bus_idle(regs, BUSY_POLLS)) {
        return std::unexpected(txn_error(addr, fmt::format("devmem write: bus stuck busy (SR=0x{:02X})", *busy)));
    }
    if (const std::uint32_t isr = regs.read32(R::ISR); isr != 0) regs.write32(R::ISR, isr);

    regs.write32(R::TX_FIFO, AXI_IIC_TX_START | (static_cast<std::uint32_t>(addr) << 1));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t stop = i + 1 == bytes.size() ? AXI_IIC_TX_STOP : 0;
        regs.write32(R::TX_FIFO, stop | bytes[i]);
    }

    if (!wait_start(regs)) {
        regs.write32(R::CR, 3);
        regs.write32(R::CR, 1);
        return std::unexpected(txn_error(addr, "devmem write: START not generated"));
    }

    const HwClock::Instant t0 = m_env.clock->now();
    int polls = 0;
    bool cleared = false;
    for (int i = 1; i <= DONE_POLLS; ++i) {
        if ((regs.read32(R::SR) & AXI_IIC_SR_BB) == 0) {
            polls = i;
            cleared = true;
            break;
        }
        if (i < DONE_POLLS) sleep_us(POLL_US);
    }
    const std::size_t n = bytes.size();
    if (!cleared) {
        const std::uint32_t sr = regs.read32(R::SR);
        const std::uint32_t isr = regs.read32(R::ISR);
        const std::uint32_t cr = regs.read32(R::CR);
        const std::uint32_t thigh = regs.read32(R::THIGH);
        const std::uint32_t tlow = regs.read32(R::TLOW);
        const std::uint32_t gie = regs.read32(R::GIE);
        BROVAND_ERROR(TARGET,
                      "DIAG_I2C_TIMEOUT: addr=0x{:02X} SR=0x{:02X} ISR=0x{:02X} CR=0x{:02X} THIGH={} TLOW={} "
                      "GIE=0x{:08X} started={} bytes={}",
                      addr, sr, isr, cr, thigh, tlow, gie, true, n);
        regs.write32(R::CR, 3);
        regs.write32(R::CR, 1);
        return std::unexpected(txn_error(
            addr, fmt::format("devmem I2C write timeout (SR=0x{:02X} ISR=0x{:02X} started={})", sr, isr, true)));
    }

    const std::uint32_t isr = regs.read32(R::ISR);
    const std::uint32_t sr = regs.read32(R::SR);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_env.clock->now() - t0).count();
    const bool tx_empty = (sr & AXI_IIC_SR_TX_EMPTY) != 0;
    const std::uint64_t c = m_writes.fetch_add(1);

    if ((isr & AXI_IIC_ISR_TX_ERROR) != 0) {
        const std::uint64_t m = m_nacks.fetch_add(1);
        if (m < 20 || m % 200 == 0) {
            BROVAND_WARN(TARGET,
                         "DIAG_I2C_WRITE: addr=0x{:02X} n={} NACK ISR=0x{:02X} SR=0x{:02X} TX_EMPTY={} THIGH={} "
                         "TLOW={} polls={} us={} bytes={}",
                         addr, m, isr, sr, tx_empty, regs.read32(R::THIGH), regs.read32(R::TLOW), polls, us, n);
        }
        regs.write32(R::ISR, AXI_IIC_ISR_TX_ERROR);
        regs.write32(R::CR, 3);
        regs.write32(R::CR, 1);
        return std::unexpected(txn_error(
            addr, fmt::format("devmem write: NACK (ISR=0x{:02X} SR=0x{:02X} TX_EMPTY={} polls={} us={})", isr, sr,
                              tx_empty, polls, us)));
    }
    if (c < 20 || c % 50 == 0) {
        BROVAND_INFO(TARGET,
                     "DIAG_I2C_WRITE: addr=0x{:02X} n={} OK ISR=0x{:02X} SR=0x{:02X} TX_EMPTY={} THIGH={} TLOW={} "
                     "polls={} us={} bytes={}",
                     addr, c, isr, sr, tx_empty, regs.read32(R::THIGH), regs.read32(R::TLOW), polls, us, n);
    }
    return {};
}

HalResult<void> AxiIicDevmem::read_txn_locked(const RegisterBlock& regs, std::uint8_t addr,
                                              std::span<std::uint8_t> buf) {
    one_time_init_locked(regs, Direction::Read);
    regs.write32(R::GIE, 0);
    regs.write32(R::CR, 3);
    regs.write32(R::CR, 1);

    for (int i = 0; i < 16; ++i) {
        if ((regs.read32(R::SR) & AXI_IIC_SR_RX_EMPTY) != 0) break;
        (void)regs.read32(R::RX_FIFO);
    }
    if (const auto busy = wait_bus_idle(regs, BUSY_POLLS)) {
        return std::unexpected(txn_error(addr, fmt::format("devmem read: bus stuck busy (SR=0x{:02X})", *busy)));
    }
    if (const std::uint32_t isr = regs.read32(R::ISR); isr != 0) regs.write32(R::ISR, isr);

    regs.write32(R::TX_FIFO, AXI_IIC_TX_START | 0x01 | (static_cast<std::uint32_t>(addr) << 1));
    regs.write32(R::TX_FIFO, AXI_IIC_TX_STOP | static_cast<std::uint32_t>(buf.size()));

    if (!wait_start(regs)) {
        regs.write32(R::CR, 3);
        regs.write32(R::CR, 1);
        return std::unexpected(txn_error(addr, "devmem read: START not generated"));
    }
    bool cleared = false;
    for (int i = 1; i <= DONE_POLLS; ++i) {
        if ((regs.read32(R::SR) & AXI_IIC_SR_BB) == 0) {
            cleared = true;
            break;
        }
        if (i < DONE_POLLS) sleep_us(POLL_US);
    }
    if (cleared) {
        const std::uint32_t isr = regs.read32(R::ISR);
        if ((isr & AXI_IIC_ISR_TX_ERROR) != 0) {
            regs.write32(R::ISR, AXI_IIC_ISR_TX_ERROR);
            regs.write32(R::CR, 3);
            regs.write32(R::CR, 1);
            return std::unexpected(txn_error(addr, fmt::format("devmem read: NACK (ISR=0x{:02X})", isr)));
        }
    }
    for (std::uint8_t& out : buf) {
        if ((regs.read32(R::SR) & AXI_IIC_SR_RX_EMPTY) != 0) {
            bool arrived = false;
            for (int i = 0; i < BUSY_POLLS; ++i) {
                sleep_us(POLL_US);
                if ((regs.read32(R::SR) & AXI_IIC_SR_RX_EMPTY) == 0) {
                    arrived = true;
                    break;
                }
            }
            if (!arrived) {
                return std::unexpected(txn_error(addr, "devmem read: RX FIFO empty after transfer (50ms timeout)"));
            }
        }
        out = static_cast<std::uint8_t>(regs.read32(R::RX_FIFO) & 0xFF);
    }
    return {};
}

template <class Txn>
HalResult<void> AxiIicDevmem::with_one_recovery(Txn txn) {
    {
        std::lock_guard lock(m_lock);
        auto regs = mapping_locked();
        if (!regs) return std::unexpected(std::move(regs.error()));
        if (auto first = txn(**regs)) return {};
    }
    bus_recovery();
    std::lock_guard lock(m_lock);
    sleep_us(5'000);
    auto regs = mapping_locked();
    if (!regs) return std::unexpected(std::move(regs.error()));
    return txn(**regs);
}

HalResult<void> AxiIicDevmem::write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    return with_one_recovery([&](const RegisterBlock& regs) { return write_txn_locked(regs, addr, bytes); });
}

HalResult<void> AxiIicDevmem::read(std::uint8_t addr, std::span<std::uint8_t> buf) {
    if (buf.empty()) return {};
    if (buf.size() > 15) {
        return std::unexpected(txn_error(addr, fmt::format("devmem read too large: {} bytes (max 15)", buf.size())));
    }
    return with_one_recovery([&](const RegisterBlock& regs) { return read_txn_locked(regs, addr, buf); });
}

HalResult<void> AxiIicDevmem::pulse_read() {
    std::lock_guard lock(m_lock);
    auto regs = mapping_locked();
    if (!regs) return std::unexpected(std::move(regs.error()));
    std::uint8_t byte = 0;
    return read_txn_locked(**regs, PULSE_ADDR, std::span(&byte, 1));
}

HalResult<void> AxiIicDevmem::clear_tx_error() {
    if (!m_env.mem) return std::unexpected(no_dev_mem());
    auto page = m_env.mem->map(AXI_IIC_BASE, AXI_IIC_PAGE, axi_iic_device_label());
    if (!page) return std::unexpected(std::move(page.error()));
    (*page)->write32(R::ISR, AXI_IIC_ISR_TX_ERROR);
    return {};
}

void AxiIicDevmem::bus_recovery() {
    {
        std::lock_guard lock(m_lock);
        if (m_regs) {
            const RegisterBlock& regs = *m_regs;
            const std::uint32_t sr = regs.read32(R::SR);
            if ((sr & AXI_IIC_SR_BB) != 0) {
                regs.write32(R::CR, 0);
                sleep_us(10'000);
                regs.write32(R::SOFTR, AXI_IIC_SOFTR_KEY);
                sleep_us(1'000);
                write_timing(regs);
                regs.write32(R::GIE, 0);
                regs.write32(R::CR, 1);
                sleep_us(1'000);
                BROVAND_WARN(TARGET,
                             "bus_recovery: SOFTR to clear stuck bus-busy (SR was 0x{:02X}) — timing restored", sr);
            }
        }
    }
    // Each dummy read of the unanswered address clocks SCL and ends in a
    // STOP; it is expected to fail.
    for (int i = 0; i < 9; ++i) {
        (void)pulse_read();
        (void)clear_tx_error();
    }
}

void AxiIicDevmem::full_reset() {
    std::lock_guard lock(m_lock);
    if (!m_regs) return;
    const RegisterBlock& regs = *m_regs;
    const std::uint32_t before = regs.read32(R::SR);
    regs.write32(R::GIE, 0);
    regs.write32(R::CR, 0);
    sleep_us(10'000);
    regs.write32(R::SOFTR, AXI_IIC_SOFTR_KEY);
    sleep_us(1'000);
    write_timing(regs);
    regs.write32(R::IER, 0x1F);
    regs.write32(R::CR, 1);
    sleep_us(1'000);
    regs.write32(R::ISR, AXI_IIC_ISR_TX_ERROR);
    const std::uint32_t after = regs.read32(R::SR);
    BROVAND_WARN(TARGET, "AXI IIC full controller reset (devmem) — CR=0 -> SOFTR -> timing restore -> CR=EN",
                 blog::display("sr_before", fmt::format("0x{:02X}", before)),
                 blog::display("sr_after", fmt::format("0x{:02X}", after)),
                 blog::Field{"stuck_before", blog::FieldKind::Debug, stall_debug(before)},
                 blog::Field{"stuck_after", blog::FieldKind::Debug, stall_debug(after)});
}

}  // namespace brovand_hal::i2c

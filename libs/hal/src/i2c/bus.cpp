#include <brovand_hal/i2c/bus.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/i2c/device.hpp>

namespace brovand_hal::i2c {

namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand_hal::i2c";
constexpr std::string_view AUDIT_TARGET = "i2c_audit";

using brovand_common::hex2;

bool switch_is_one(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && brovand_common::text::trim(*value) == "1";
}

std::string os_text(int errnum) { return OsError::from_errno(errnum).to_string(); }

}  // namespace

I2cBus::I2cBus(HwEnv env, std::uint8_t bus, std::unique_ptr<I2cDevice> device, std::shared_ptr<AxiIicDevmem> axi)
    : m_env(std::move(env)),
      m_bus(bus),
      m_device(std::move(device)),
      m_axi(std::move(axi)),
      m_blocked(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

I2cBus::I2cBus(I2cBus&&) noexcept = default;
I2cBus& I2cBus::operator=(I2cBus&&) noexcept = default;
I2cBus::~I2cBus() = default;

HalResult<I2cBus> I2cBus::open(const HwEnv& env, std::uint8_t bus) {
    const std::string path = fmt::format("/dev/i2c-{}", bus);
    if (!env.i2c) return std::unexpected(HalError::device_open(path, OsError::from_errno(ENOENT)));
    auto device = env.i2c->open(bus);
    if (!device) return std::unexpected(HalError::device_open(path, OsError::from_errno(device.error())));
    (void)(*device)->set_retries(3);
    BROVAND_DEBUG(TARGET, "Opened I2C bus (timeout=default, retries=3)", blog::display("bus", bus));
    return I2cBus(env, bus, std::move(*device), nullptr);
}

I2cBus I2cBus::devmem(const HwEnv& env, std::shared_ptr<AxiIicDevmem> axi) {
    return I2cBus(env, 0, nullptr, std::move(axi));
}

HalError I2cBus::error(std::uint8_t addr, std::string detail) const {
    return HalError::i2c(m_bus, addr, std::move(detail));
}

HalResult<void> I2cBus::set_timeout(std::uint32_t ticks) {
    if (!m_device) return {};
    const int rc = m_device->set_timeout(static_cast<int>(ticks));
    if (rc < 0) return std::unexpected(error(0, "ioctl I2C_TIMEOUT failed: " + os_text(-rc)));
    return {};
}

void I2cBus::set_write_denylist(std::span<const std::uint8_t> addrs) {
    m_denylist.assign(addrs.begin(), addrs.end());
    BROVAND_INFO(TARGET, "I2C write denylist registered", blog::display("bus", m_bus),
                 blog::display("addrs", brovand_common::text::debug_hex_bytes_0x(m_denylist)));
}

HalResult<void> I2cBus::set_slave_address(std::uint8_t addr) {
    if (m_selected == addr) return {};
    if (!m_device || addr > I2C_MAX_7BIT_ADDR) {
        m_selected = addr;
        return {};
    }
    // The plain request leaves an address that a kernel driver claimed alone;
    // the forced one takes it anyway (the board's default).
    const bool force = !switch_is_one(ENV_I2C_SLAVE_SAFE);
    const int rc = m_device->select(addr, force);
    if (rc < 0) {
        return std::unexpected(
            error(addr, fmt::format("ioctl I2C_SLAVE{} failed: {}", force ? "_FORCE" : "", os_text(-rc))));
    }
    m_selected = addr;
    return {};
}

HalResult<void> I2cBus::check_denylist(std::uint8_t addr) {
    if (std::find(m_denylist.begin(), m_denylist.end(), addr) == m_denylist.end()) return {};
    const std::uint64_t count = m_blocked->fetch_add(1) + 1;
    BROVAND_ERROR(TARGET,
                  "I2C write REFUSED — address is on this bus's write denylist (EEPROM protection). Reads at this "
                  "address are still allowed; only writes are blocked. If this address needs writes for a new "
                  "platform feature, update the platform's I2cBus::set_write_denylist call site (do NOT remove the "
                  "denylist mechanism).",
                  blog::display("bus", m_bus), blog::display("addr", hex2(addr)),
                  blog::display("blocked_count", count));
    return std::unexpected(error(addr, fmt::format("write to 0x{:02X} refused (write denylist; reads still allowed). "
                                                   "EEPROM/protected address. blocked_count={}",
                                                   addr, count)));
}

void I2cBus::audit(std::uint8_t addr, std::span<const std::uint8_t> bytes, std::string_view op) const {
    BROVAND_TRACE(AUDIT_TARGET, "", blog::display("bus", m_bus), blog::display("addr", hex2(addr)),
                  blog::display("len", bytes.size()),
                  blog::display("head", brovand_common::text::debug_hex_bytes(bytes.first(std::min<std::size_t>(bytes.size(), 4)))),
                  blog::text("op", op));
}

HalResult<std::size_t> I2cBus::write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t addr = target();
    if (auto ok = check_denylist(addr); !ok) return std::unexpected(std::move(ok.error()));
    if (m_axi && bytes.size() > DEVMEM_MAX_WRITE) {
        // One controller transaction holds 15 data bytes; a longer buffer
        // would overrun its FIFO.
        return std::unexpected(
            error(addr, fmt::format("devmem write too large: {} bytes (max {})", bytes.size(), DEVMEM_MAX_WRITE)));
    }
    audit(addr, bytes, "write");
    if (m_axi) {
        if (auto ok = m_axi->write(addr, bytes); !ok) return std::unexpected(std::move(ok.error()));
        return bytes.size();
    }
    if (addr > I2C_MAX_7BIT_ADDR) return rdwr_write(addr, bytes);
    const long n = m_device->write(bytes);
    if (n < 0) return std::unexpected(error(addr, "write failed: " + errno_form(static_cast<int>(-n))));
    return static_cast<std::size_t>(n);
}

HalResult<std::size_t> I2cBus::rdwr_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
    if (auto ok = check_denylist(addr); !ok) return std::unexpected(std::move(ok.error()));
    if (m_axi) {
        if (auto ok = m_axi->write(addr, bytes); !ok) return std::unexpected(std::move(ok.error()));
        return bytes.size();
    }
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    I2cMessage msg{addr, I2C_M_TEN, data};
    const int rc = m_device->rdwr(std::span(&msg, 1));
    if (rc < 0) return std::unexpected(error(addr, "I2C_RDWR write failed: " + os_text(-rc)));
    return bytes.size();
}

HalResult<void> I2cBus::write_byte_by_byte(std::span<const std::uint8_t> bytes) {
    const std::uint8_t addr = target();
    if (auto ok = check_denylist(addr); !ok) return std::unexpected(std::move(ok.error()));
    audit(addr, bytes, "write_byte_by_byte");
    if (m_axi) {
        if (bytes.size() <= DEVMEM_MAX_WRITE) return m_axi->write(addr, bytes);
        // Every byte still goes out, but the first failure is reported rather
        // than success.
        HalResult<void> first{};
        for (const std::uint8_t b : bytes) {
            auto ok = m_axi->write(addr, std::span(&b, 1));
            if (!ok && first) first = std::unexpected(std::move(ok.error()));
            m_env.clock->sleep(std::chrono::milliseconds(1));
        }
        return first;
    }
    if (bytes.empty()) return {};
    const auto gap = std::chrono::milliseconds(switch_is_one(ENV_DSPIC_BOSMINER_FAITHFUL) ? 6 : 1);
    for (const std::uint8_t b : bytes) {
        if (addr > I2C_MAX_7BIT_ADDR) {
            if (auto ok = rdwr_write(addr, std::span(&b, 1)); !ok) return std::unexpected(std::move(ok.error()));
        } else {
            const long n = m_device->write(std::span(&b, 1));
            if (n < 0) return std::unexpected(error(addr, "write failed: " + errno_form(static_cast<int>(-n))));
        }
        m_env.clock->sleep(gap);
    }
    return {};
}

HalResult<std::size_t> I2cBus::read(std::span<std::uint8_t> buf) {
    const std::uint8_t addr = target();
    if (m_axi) {
        if (auto ok = m_axi->read(addr, buf); !ok) return std::unexpected(std::move(ok.error()));
        return buf.size();
    }
    if (addr > I2C_MAX_7BIT_ADDR) {
        // Ten-bit targets are only ever written; a read would go to whatever
        // the node selected last.
        return std::unexpected(error(addr, fmt::format("read from 0x{:02X} refused: no read path above 0x77", addr)));
    }
    const long n = m_device->read(buf);
    if (n < 0) return std::unexpected(error(addr, "read failed: " + errno_form(static_cast<int>(-n))));
    return static_cast<std::size_t>(n);
}

HalResult<void> I2cBus::write_read(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> buf) {
    const std::uint8_t addr = target();
    if (auto ok = check_denylist(addr); !ok) return std::unexpected(std::move(ok.error()));
    if (m_axi) {
        if (auto ok = m_axi->write(addr, bytes); !ok) return ok;
        m_env.clock->sleep(std::chrono::milliseconds(1));
        return m_axi->read(addr, buf);
    }
    if (addr > I2C_MAX_7BIT_ADDR) {
        return std::unexpected(
            error(addr, fmt::format("write_read to 0x{:02X} refused: no read path above 0x77", addr)));
    }
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    I2cMessage msgs[2] = {{addr, 0, data}, {addr, I2C_M_RD, buf}};
    const int rc = m_device->rdwr(msgs);
    if (rc < 0) return std::unexpected(error(addr, "I2C_RDWR ioctl failed: " + os_text(-rc)));
    return {};
}

void I2cBus::recover(const HwEnv& env, std::uint8_t bus, bool use_devmem, bool restore_registers,
                     std::optional<I2cBus>& slot, HwClock::Instant& last_reopen, std::uint32_t& consecutive_resets,
                     std::span<const std::uint8_t> denylist, const std::shared_ptr<AxiIicDevmem>& axi) {
    if (!use_devmem) {
        const HwClock::Instant now = env.clock->now();
        if (now - last_reopen <= std::chrono::seconds(1)) return;
        last_reopen = now;
        const std::uint32_t n = ++consecutive_resets;
        slot.reset();
        env.clock->sleep(std::chrono::milliseconds(50));
        auto opened = I2cBus::open(env, bus);
        if (!opened) {
            BROVAND_ERROR(TARGET, "I2C bus reopen FAILED — /dev/i2c-{} unavailable", bus, blog::display("bus", bus));
            return;
        }
        slot.emplace(std::move(*opened));
        (void)slot->set_timeout(10);
        if (!denylist.empty()) slot->set_write_denylist(denylist);
        if (restore_registers) {
            (void)restore_axi_iic_timing(env);
            if (n < 4) {
                BROVAND_WARN(TARGET, "I2C bus recovered — fd reopened + AXI IIC timing restored",
                             blog::display("bus", bus), blog::display("consecutive_resets", n));
                return;
            }
        } else {
            BROVAND_WARN(TARGET, "I2C bus recovered by fd reopen only; AXI IIC register restore skipped by policy",
                         blog::display("bus", bus), blog::display("consecutive_resets", n));
        }
        if (n == 10) {
            BROVAND_ERROR(TARGET, "I2C bus: 10 consecutive resets — PIC may be dead or hash board disconnected",
                          blog::display("bus", bus), blog::display("consecutive_resets", n));
        } else if (n >= 11 && n % 50 == 0) {
            BROVAND_ERROR(TARGET, "I2C bus: persistent failures continue", blog::display("bus", bus),
                          blog::display("consecutive_resets", n));
        }
        return;
    }

    const std::uint32_t n = ++consecutive_resets;
    enum class Step : std::uint8_t { Pulse, FullReset, GiveUp };
    Step step = Step::GiveUp;
    if (n < 4) {
        const std::optional<std::uint32_t> sr = axi ? axi->status_if_mapped() : std::nullopt;
        step = sr && (*sr == 0 || (*sr & AXI_IIC_SR_BB) != 0) ? Step::FullReset : Step::Pulse;
    } else if (n < 12) {
        step = Step::FullReset;
    }
    if (axi) {
        switch (step) {
            case Step::Pulse: axi->bus_recovery(); break;
            case Step::FullReset:
                axi->full_reset();
                axi->bus_recovery();
                break;
            case Step::GiveUp: axi->full_reset(); break;
        }
        if (!slot) {
            slot.emplace(I2cBus::devmem(env, axi));
            if (!denylist.empty()) slot->set_write_denylist(denylist);
        }
    }
    const bool reset_ran = step != Step::Pulse;
    if (!(n < 4 || (reset_ran && n < 13) || n % 50 == 0)) return;
    switch (step) {
        case Step::Pulse:
            BROVAND_WARN(TARGET, "I2C bus recovery: SCL clock pulses", blog::display("bus", bus),
                         blog::display("consecutive_resets", n));
            break;
        case Step::FullReset:
            BROVAND_WARN(TARGET,
                         "I2C bus recovery: full AXI IIC controller reset (SCL pulses insufficient — controller "
                         "wedged)",
                         blog::display("bus", bus), blog::display("consecutive_resets", n));
            break;
        case Step::GiveUp:
            BROVAND_ERROR(TARGET,
                          "I2C bus: {} consecutive recoveries — giving up escalation; PIC likely dead, bus wedged, or "
                          "12V absent. Per-PIC back-off now governs reprobe cadence.",
                          n, blog::display("bus", bus), blog::display("consecutive_resets", n));
            break;
    }
}

HalResult<void> restore_axi_iic_timing(const HwEnv& env) {
    if (!env.mem) {
        return std::unexpected(
            HalError::device_open(std::string(devmem::DEV_MEM_PATH), OsError::from_errno(ENOENT)));
    }
    auto page = env.mem->map(AXI_IIC_BASE, AXI_IIC_PAGE, axi_iic_device_label());
    if (!page) return std::unexpected(std::move(page.error()));
    const RegisterBlock& regs = **page;
    const std::uint32_t gie_before = regs.read32(axi_iic_reg::GIE);
    const std::uint32_t ier_before = regs.read32(axi_iic_reg::IER);
    regs.write32(axi_iic_reg::GIE, 0x80000000);
    regs.write32(axi_iic_reg::IER, 0x1F);
    for (const AxiIicTiming& t : AXI_IIC_TIMING) regs.write32(t.offset, t.value);
    const std::uint32_t gie_after = regs.read32(axi_iic_reg::GIE);
    BROVAND_INFO(TARGET, "AXI IIC GIE restored for kernel xiic driver — interrupts re-enabled",
                 blog::display("gie_before", fmt::format("0x{:08X}", gie_before)),
                 blog::display("ier_before", fmt::format("0x{:08X}", ier_before)),
                 blog::display("gie_after", fmt::format("0x{:08X}", gie_after)));
    return {};
}

HalResult<std::vector<std::uint8_t>> read_serial_eeprom(const HwEnv& env, std::uint8_t bus) {
    auto opened = I2cBus::open(env, bus);
    if (!opened) return std::unexpected(std::move(opened.error()));
    I2cBus& b = *opened;
    if (auto ok = b.set_slave_address(SERIAL_EEPROM_ADDR); !ok) return std::unexpected(std::move(ok.error()));
    const std::uint8_t word_address = 0x00;
    if (auto ok = b.write(std::span(&word_address, 1)); !ok) return std::unexpected(std::move(ok.error()));
    env.clock->sleep(std::chrono::milliseconds(5));
    std::vector<std::uint8_t> buf(32, 0);
    if (auto ok = b.read(buf); !ok) return std::unexpected(std::move(ok.error()));
    return buf;
}

}  // namespace brovand_hal::i2c

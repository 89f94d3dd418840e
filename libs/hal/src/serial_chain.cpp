// The serial chain link: choosing and opening the UART access, baud, drain,
// flush, raw I/O and the OUT2 assertion.

#include <brovand_hal/serial_chain.hpp>

#include <sched.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::serial_chain {

using serial::DevmemUart;
using serial::SerialPort;

namespace {

HalError stopped_error() { return HalError::other("stop requested: nothing more is sent to the chain"); }

constexpr std::string_view TARGET = "brovand_hal::serial_chain";
constexpr std::uint32_t PASSTHROUGH_BAUD = 3125000;
constexpr int TX_READY_POLLS = 1'000'000;
constexpr int DRAIN_POLLS = 1'000'000;
constexpr int FLUSH_DRAIN_POLLS = 100'000;
constexpr int FLUSH_DISCARD_BYTES = 256;

std::string os_text(int err) { return OsError::from_errno(err).to_string(); }

// At least two upper-case hexadecimal digits: 0B, 03.
std::string reg_hex(std::uint32_t value) { return fmt::format("{:02X}", value); }

bool uio_name_marks_pl_uarts(std::string_view name) {
    return name.starts_with("chain") || name == "miner-glitch-monitor" || name == "board-control" ||
           name == "fan-control";
}

bool is_uio_node(std::string_view name) {
    if (!name.starts_with("uio") || name.size() == 3) return false;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A Zynq unit whose chain UARTs sit in the programmable logic.
bool zynq_pl_uarts(const brovand_common::fs::Root& root) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root.resolve("/sys/class/uio"), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        auto name = brovand_common::fs::read_to_string(root, fmt::format("/sys/class/uio/{}/name", entry));
        if (name && uio_name_marks_pl_uarts(brovand_common::text::trim(*name))) return true;
    }

    bool uio_node = false;
    ec.clear();
    std::filesystem::directory_iterator dev(root.resolve("/dev"), ec);
    if (ec) return false;
    for (std::filesystem::directory_iterator end; !ec && dev != end; dev.increment(ec)) {
        if (is_uio_node(dev->path().filename().string())) {
            uio_node = true;
            break;
        }
    }
    if (!uio_node) return false;
    for (std::string_view file :
         {"/etc/rur_platform", "/etc/brovaos/platform", "/etc/brovaos/board_target", "/proc/device-tree/compatible"}) {
        auto bytes = brovand_common::fs::read_bytes(root, file);
        if (!bytes) continue;
        // Only ASCII needles are searched, so bytes that are not UTF-8 can
        // stay as they are.
        std::string lower(bytes->begin(), bytes->end());
        for (char& c : lower) c = brovand_common::ascii_case::lower(c);
        if (lower.find("zynq") != std::string::npos || lower.find("am2-s19") != std::string::npos) return true;
    }
    return false;
}

// The kernel's view of a mapped UART for diagnostics: a short-lived mapping
// of its register page. None when the table refuses or the page cannot be
// mapped.
std::optional<UartRegisters> peek_kernel_uart(const HwEnv& env, std::string_view path) {
    if (serial::mcr_out2_wanted(env.root, path) == 0) return std::nullopt;
    auto row = serial::lookup_uart_entry(path, "Unknown UART path '{}' — not in MMIO map");
    if (!row) return std::nullopt;
    auto block = env.mem->map(row->phys_base, row->map_size, path);
    if (!block) return std::nullopt;
    return UartRegisters{(*block)->read32(serial::UART_MCR), (*block)->read32(serial::UART_IER),
                         (*block)->read32(serial::UART_LSR)};
}

bool wait_lsr(const DevmemUart& uart, std::uint32_t mask, int polls) {
    for (int i = 0; i <= polls; ++i) {
        if ((uart.read_reg(serial::UART_LSR) & mask) == mask) return true;
        serial::cpu_relax();
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> command_frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 3);
    frame.push_back(0x55);
    frame.push_back(0xAA);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(crc5(payload));
    return frame;
}

std::array<std::uint8_t, 8> register_write_all_payload(std::uint8_t reg, std::uint32_t value) {
    return {0x51,
            0x09,
            0x00,
            reg,
            static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

bool select_open_mode(const brovand_common::fs::Root& root, std::string_view path) {
    // Presence alone selects the kernel tty, whatever the value.
    if (brovand_common::env::var_bytes("BROVA_PREFER_KERNEL_UART")) return false;
    if (!serial::is_builtin_port(path)) return false;
    return zynq_pl_uarts(root);
}

SerialChainBackend::SerialChainBackend(const HwEnv& env, std::uint8_t chain_id, Device device,
                                       std::string_view open_mode, std::string_view selection)
    : m_env(env), m_chain_id(chain_id), m_open_mode(open_mode), m_selection(selection), m_device(std::move(device)) {}

SerialChainBackend::~SerialChainBackend() = default;

HalResult<std::unique_ptr<SerialChainBackend>> SerialChainBackend::open(const HwEnv& env, std::uint8_t chain_id,
                                                                        std::string_view path, std::uint32_t baud) {
    std::optional<Device> device;
    std::string_view selection;
    if (select_open_mode(env.root, path)) {
        auto uart = DevmemUart::open(env, path, baud);
        if (!uart) return std::unexpected(std::move(uart.error()));
        device.emplace(std::move(*uart));
        selection = "devmem-required-zynq-pl-uart";
    } else if (auto port = SerialPort::open(env.root, path, baud)) {
        BROVAND_INFO(TARGET, "Serial chain backend opened (file)", blog::field("chain_id", chain_id),
                     blog::text("device", path), blog::field("baud", baud));
        device.emplace(std::move(*port));
        selection = "kernel-open";
    } else {
        BROVAND_WARN(TARGET, "File-based serial open failed, trying devmem bypass", blog::field("chain_id", chain_id),
                     blog::text("device", path), blog::field("baud", baud),
                     blog::display("error", port.error().to_string()));
        auto uart = DevmemUart::open(env, path, baud);
        if (!uart) return std::unexpected(std::move(uart.error()));
        device.emplace(std::move(*uart));
        selection = "kernel-failed-devmem-fallback";
    }
    std::unique_ptr<SerialChainBackend> backend(
        new SerialChainBackend(env, chain_id, std::move(*device), "normal", selection));
    backend->log_open_diagnostics(path, baud);
    return backend;
}

HalResult<std::unique_ptr<SerialChainBackend>> SerialChainBackend::open_passthrough(const HwEnv& env,
                                                                                    std::uint8_t chain_id,
                                                                                    std::string_view path) {
    std::optional<Device> device;
    std::string_view selection;
    if (select_open_mode(env.root, path)) {
        auto uart = DevmemUart::open_no_unbind(env, path, PASSTHROUGH_BAUD);
        if (!uart) return std::unexpected(std::move(uart.error()));
        device.emplace(std::move(*uart));
        selection = "passthrough-devmem-required-zynq-pl-uart";
    } else {
        auto tty = [&]() -> HalResult<SerialPort> {
            auto fd = serial::open_tty_exclusive(env.root, path);
            if (!fd) return std::unexpected(std::move(fd.error()));
            serial::termios2::State state;
            if (const int err = serial::termios2::get_state(fd->get(), state)) {
                return std::unexpected(HalError::platform(fmt::format("TCGETS2 failed on {}: {}", path, os_text(err))));
            }
            BROVAND_INFO(TARGET, "Passthrough: read existing config (baud={})", state.ospeed, blog::text("path", path),
                         blog::field("baud", state.ospeed));
            int get_errno = 0;
            const int set_errno = serial::termios2::set_read_timing(fd->get(), 0, 1, get_errno);
            if (get_errno != 0) {
                return std::unexpected(
                    HalError::platform(fmt::format("TCGETS2 failed on {}: {}", path, os_text(get_errno))));
            }
            if (set_errno != 0) {
                return std::unexpected(
                    HalError::platform(fmt::format("TCSETS2 failed on {}: {}", path, os_text(set_errno))));
            }
            (void)::tcflush(fd->get(), TCIOFLUSH);
            BROVAND_INFO(TARGET, "Serial chain opened in passthrough mode (baud {} preserved)", state.ospeed,
                         blog::text("path", path));
            return SerialPort::adopt(std::string(path), std::move(*fd), state.ospeed);
        }();
        if (tty) {
            BROVAND_INFO(TARGET, "Serial chain backend opened (passthrough/file)", blog::field("chain_id", chain_id),
                         blog::text("device", path));
            device.emplace(std::move(*tty));
            selection = "passthrough-kernel-open";
        } else {
            BROVAND_WARN(TARGET, "Passthrough serial open failed, trying preserve-state devmem bypass at 3.125M",
                         blog::field("chain_id", chain_id), blog::text("device", path),
                         blog::display("error", tty.error().to_string()));
            auto uart = DevmemUart::open_no_unbind(env, path, PASSTHROUGH_BAUD);
            if (!uart) return std::unexpected(std::move(uart.error()));
            device.emplace(std::move(*uart));
            selection = "passthrough-kernel-failed-devmem-fallback";
        }
    }
    std::unique_ptr<SerialChainBackend> backend(
        new SerialChainBackend(env, chain_id, std::move(*device), "passthrough", selection));
    backend->log_open_diagnostics(path, PASSTHROUGH_BAUD);
    return backend;
}

std::string_view SerialChainBackend::backend_kind() const {
    return std::holds_alternative<DevmemUart>(m_device) ? "serial-devmem-uart" : "serial-kernel-uart";
}

std::string SerialChainBackend::device_path() const {
    std::lock_guard lock(m_device_mutex);
    return std::visit([](const auto& d) { return d.path(); }, m_device);
}

std::optional<UartRegisters> SerialChainBackend::read_registers_locked() {
    if (const auto* uart = std::get_if<DevmemUart>(&m_device)) {
        return UartRegisters{uart->read_reg(serial::UART_MCR), uart->read_reg(serial::UART_IER),
                             uart->read_reg(serial::UART_LSR)};
    }
    return peek_kernel_uart(m_env, std::get<SerialPort>(m_device).path());
}

void SerialChainBackend::log_open_diagnostics(std::string_view requested_device, std::uint32_t requested_baud) {
    std::optional<UartRegisters> regs;
    std::string device;
    std::uint32_t baud = 0;
    {
        std::lock_guard lock(m_device_mutex);
        regs = read_registers_locked();
        device = std::visit([](const auto& d) { return d.path(); }, m_device);
        baud = std::visit([](const auto& d) { return d.baud(); }, m_device);
    }
    if (regs) {
        BROVAND_INFO(TARGET, "SerialChainBackend open diagnostics", blog::field("chain_id", m_chain_id),
                     blog::text("backend_kind", backend_kind()), blog::text("device", device),
                     blog::text("requested_device", requested_device), blog::field("baud", baud),
                     blog::field("requested_baud", requested_baud), blog::text("open_mode", m_open_mode),
                     blog::text("selection", m_selection), blog::display("mcr", reg_hex(regs->mcr)),
                     blog::display("ier", reg_hex(regs->ier)), blog::display("lsr", reg_hex(regs->lsr)));
    } else {
        BROVAND_INFO(TARGET, "SerialChainBackend open diagnostics", blog::field("chain_id", m_chain_id),
                     blog::text("backend_kind", backend_kind()), blog::text("device", device),
                     blog::text("requested_device", requested_device), blog::field("baud", baud),
                     blog::field("requested_baud", requested_baud), blog::text("open_mode", m_open_mode),
                     blog::text("selection", m_selection));
    }
}

std::optional<UartRegisters> SerialChainBackend::uart_register_snapshot() {
    std::lock_guard lock(m_device_mutex);
    return read_registers_locked();
}

void SerialChainBackend::set_response_len(std::uint32_t body_len) {
    m_body_len.store(body_len, std::memory_order_relaxed);
    BROVAND_DEBUG(TARGET, "Set response body length", blog::field("chain_id", m_chain_id),
                  blog::field("body_len", body_len));
}

HalResult<void> SerialChainBackend::set_vtime_zero() {
    std::lock_guard lock(m_device_mutex);
    const auto* port = std::get_if<SerialPort>(&m_device);
    if (port == nullptr) return {};
    int get_errno = 0;
    const int set_errno = serial::termios2::set_read_timing(port->fd(), 0, 0, get_errno);
    if (get_errno != 0) {
        return std::unexpected(
            HalError::platform(fmt::format("TCGETS2 failed on {}: {}", port->path(), os_text(get_errno))));
    }
    if (set_errno != 0) {
        return std::unexpected(
            HalError::platform(fmt::format("TCSETS2 failed on {}: {}", port->path(), os_text(set_errno))));
    }
    return {};
}

HalResult<void> SerialChainBackend::drain_locked() {
    if (auto* port = std::get_if<SerialPort>(&m_device)) {
        if (::tcdrain(port->fd()) != 0) {
            return std::unexpected(
                HalError::platform(fmt::format("tcdrain {} failed: {}", port->path(), os_text(errno))));
        }
        return {};
    }
    // Running out of polls is not an error: the caller goes on.
    (void)wait_lsr(std::get<DevmemUart>(m_device), serial::LSR_THRE | serial::LSR_TEMT, DRAIN_POLLS);
    return {};
}

HalResult<void> SerialChainBackend::drain() {
    std::lock_guard lock(m_device_mutex);
    return drain_locked();
}

HalResult<void> SerialChainBackend::set_baud(std::uint32_t baud) {
    {
        std::lock_guard lock(m_device_mutex);
        if (brovand_hal::stop_requested(m_stop)) return std::unexpected(stopped_error());
        if (auto drained = drain_locked(); !drained) return drained;
        auto set = std::visit(
            [baud](auto& d) -> HalResult<void> {
                if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SerialPort>) {
                    return d.configure_baud(baud);
                } else {
                    return d.set_baud(baud);
                }
            },
            m_device);
        if (!set) return set;
    }
    BROVAND_INFO(TARGET, "Serial chain baud rate changed", blog::field("chain_id", m_chain_id),
                 blog::field("baud", baud));
    return {};
}

std::uint32_t SerialChainBackend::baud() const {
    std::lock_guard lock(m_device_mutex);
    return std::visit([](const auto& d) { return d.baud(); }, m_device);
}

HalResult<void> SerialChainBackend::flush_io() { return discard_pending(TCIOFLUSH); }

HalResult<void> SerialChainBackend::flush_input() { return discard_pending(TCIFLUSH); }

HalResult<void> SerialChainBackend::discard_pending(int tty_queue) {
    {
        std::lock_guard lock(m_device_mutex);
        if (auto* port = std::get_if<SerialPort>(&m_device)) {
            if (::tcflush(port->fd(), tty_queue) != 0) {
                return std::unexpected(
                    HalError::platform(fmt::format("tcflush {} failed: {}", port->path(), os_text(errno))));
            }
        } else {
            const DevmemUart& uart = std::get<DevmemUart>(m_device);
            for (int i = 0; i < FLUSH_DISCARD_BYTES && (uart.read_reg(serial::UART_LSR) & serial::LSR_DR) != 0; ++i) {
                (void)uart.read_reg(serial::UART_RBR_THR);
            }
            // Discarding output as well waits for the transmitter to empty.
            if (tty_queue == TCIOFLUSH) {
                (void)wait_lsr(uart, serial::LSR_THRE | serial::LSR_TEMT, FLUSH_DRAIN_POLLS);
            }
        }
    }
    std::lock_guard lock(m_rx_mutex);
    m_rx.clear();
    return {};
}

void SerialChainBackend::set_stop_check(StopCheck stop) {
    std::lock_guard lock(m_device_mutex);
    m_stop = std::move(stop);
}

StopCheck SerialChainBackend::stop_check() const {
    std::lock_guard lock(m_device_mutex);
    return m_stop;
}

bool SerialChainBackend::stop_requested() const {
    std::lock_guard lock(m_device_mutex);
    return brovand_hal::stop_requested(m_stop);
}

HalResult<void> SerialChainBackend::write_locked(std::span<const std::uint8_t> bytes) {
    if (brovand_hal::stop_requested(m_stop)) return std::unexpected(stopped_error());
    if (auto* port = std::get_if<SerialPort>(&m_device)) return port->write_all(bytes);
    const DevmemUart& uart = std::get<DevmemUart>(m_device);
    for (const std::uint8_t byte : bytes) {
        if (!wait_lsr(uart, serial::LSR_THRE, TX_READY_POLLS - 1)) {
            return std::unexpected(HalError::platform("UART TX timeout"));
        }
        uart.write_reg(serial::UART_RBR_THR, byte);
    }
    return {};
}

HalResult<void> SerialChainBackend::write_raw(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_device_mutex);
    return write_locked(bytes);
}

HalResult<std::size_t> SerialChainBackend::read_chunk(std::span<std::uint8_t> chunk) {
    std::lock_guard lock(m_device_mutex);
    if (const auto* port = std::get_if<SerialPort>(&m_device)) return port->read(chunk);
    const DevmemUart& uart = std::get<DevmemUart>(m_device);
    std::size_t n = 0;
    while (n < chunk.size() && (uart.read_reg(serial::UART_LSR) & serial::LSR_DR) != 0) {
        chunk[n++] = static_cast<std::uint8_t>(uart.read_reg(serial::UART_RBR_THR));
    }
    return n;
}

HalResult<std::size_t> SerialChainBackend::read_raw(std::span<std::uint8_t> buffer, std::size_t max,
                                                    std::uint64_t timeout_ms) {
    const std::size_t n = std::min(max, buffer.size());
    if (n == 0) return std::size_t{0};
    const auto deadline = m_env.clock->now() + std::chrono::milliseconds(timeout_ms);
    std::size_t total = 0;
    while (total < n) {
        auto got = read_chunk(buffer.subspan(total, n - total));
        if (!got) {
            // Bytes already placed are the caller's; the fault shows again on
            // the next read.
            if (total > 0) return total;
            return std::unexpected(std::move(got.error()));
        }
        if (*got > 0) {
            total += *got;
            continue;
        }
        const auto now = m_env.clock->now();
        if (now >= deadline) return total;
        if (!wait_for_input(deadline - now)) ::sched_yield();
    }
    return total;
}

bool SerialChainBackend::wait_for_input(HwClock::Duration left) {
    int fd = -1;
    {
        std::lock_guard lock(m_device_mutex);
        const auto* port = std::get_if<SerialPort>(&m_device);
        if (port == nullptr) return false;
        fd = port->fd();
    }
    // Outside the lock: a writer on the same link must not wait for a silent
    // line. The descriptor lives as long as the backend.
    m_env.clock->wait_readable(fd, left);
    return true;
}

HalResult<void> SerialChainBackend::assert_mcr_out2() {
    std::lock_guard lock(m_device_mutex);
    const auto* port = std::get_if<SerialPort>(&m_device);
    const std::string path = std::visit([](const auto& d) { return d.path(); }, m_device);
    if (port == nullptr || serial::mcr_out2_wanted(m_env.root, path) == 0) {
        BROVAND_DEBUG(TARGET, "chain UART MCR OUT2 assert skipped (baseline unit, or devmem already 0x0B)",
                      blog::field("chain_id", m_chain_id), blog::text("device", path),
                      blog::text("backend", backend_kind()));
        return {};
    }
    int lines = 0x4006;  // TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2
    if (::ioctl(port->fd(), TIOCMBIS, &lines) != 0) {
        BROVAND_WARN(TARGET, "TIOCMBIS(DTR|RTS|OUT2) failed (kernel may mask OUT2) — devmem poke will still set it",
                     blog::display("error", os_text(errno)));
    }
    auto row = serial::lookup_uart_entry(path, "pl_uart_assert_mcr_out2: unknown UART path '{}'");
    if (!row) return std::unexpected(std::move(row.error()));
    auto block = m_env.mem->map(row->phys_base, row->map_size, path);
    if (!block) {
        if (block.error().kind() == HalError::Kind::MmapFailed) {
            return std::unexpected(HalError::platform(fmt::format("pl_uart_assert_mcr_out2: mmap UART at 0x{:08X} failed: {}",
                                                                  row->phys_base, os_text(block.error().errnum()))));
        }
        return std::unexpected(std::move(block.error()));
    }
    const std::uint32_t before = (*block)->read32(serial::UART_MCR);
    (*block)->write32(serial::UART_MCR, serial::MCR_OUT2_ASSERTED);
    const std::uint32_t after = (*block)->read32(serial::UART_MCR);
    block->reset();
    if ((after & serial::MCR_OUT2_ASSERTED) != serial::MCR_OUT2_ASSERTED) {
        return std::unexpected(HalError::platform(fmt::format(
            "pl_uart_assert_mcr_out2: MCR readback missing DTR/RTS/OUT2 after write (before=0x{}, after=0x{}, "
            "expected mask=0x{})",
            reg_hex(before), reg_hex(after), reg_hex(serial::MCR_OUT2_ASSERTED))));
    }
    BROVAND_INFO(TARGET, "chain UART MCR OUT2 asserted (BLK-1b: .25 FPGA UART TX-clock gate; expect after=0x0B)",
                 blog::field("chain_id", m_chain_id), blog::text("device", path), blog::text("backend", backend_kind()),
                 blog::display("mcr_before", reg_hex(before)), blog::display("mcr_after", reg_hex(after)));
    return {};
}

}  // namespace brovand_hal::serial_chain

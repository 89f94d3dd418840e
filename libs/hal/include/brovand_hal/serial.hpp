#pragma once
// The two ways to drive a hash chain's UART:
//  - SerialPort: the kernel tty (/dev/ttyS*), opened exclusively, raw 8-N-1
//    with a 0.1 s read time-out, its rate set by a standard termios speed, by
//    termios2 (BOTHER) or, for the two chip rates on the built-in ports, by
//    the serial driver's custom divisor.
//  - DevmemUart: a 16550-class UART driven through its registers, mapped
//    from "/dev/mem" while the kernel driver stays bound but is bypassed. A
//    process-wide register table (chosen once per process) maps each device
//    path to the UART's physical page, clock and divisor kind.
//
// Every operation blocks its caller; neither type locks (the serial chain
// link serialises each behind its backend lock).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/register_block.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::serial {

// ---- kernel tty ---------------------------------------------------------------

// "/dev/ttyS1" .. "/dev/ttyS4": the board's built-in UARTs (exact paths).
[[nodiscard]] bool is_builtin_port(std::string_view path);
// The 30 rates with a termios speed constant (B50 .. B4000000).
[[nodiscard]] bool is_standard_rate(std::uint32_t baud);

// An owned descriptor, closed on release.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    [[nodiscard]] int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

// open(path, O_RDWR | O_NOCTTY | O_CLOEXEC) through the root, then TIOCEXCL.
// DeviceOpen (the logical path) when the open fails; Platform
// "TIOCEXCL failed on {}: {}" when the claim fails (the descriptor is closed).
[[nodiscard]] HalResult<OwnedFd> open_tty_exclusive(const brovand_common::fs::Root& root, std::string_view path);

class SerialPort {
public:
    // Exclusive open, then configure_baud; logs INFO "Serial chain opened".
    [[nodiscard]] static HalResult<SerialPort> open(const brovand_common::fs::Root& root, std::string_view path,
                                                    std::uint32_t baud);
    // A port over an already claimed descriptor, its line left as it is.
    [[nodiscard]] static SerialPort adopt(std::string path, OwnedFd fd, std::uint32_t baud);

    // Sets the line rate (built-in custom divisor, standard termios or
    // termios2, in that order of preference); on success baud() is `baud`.
    [[nodiscard]] HalResult<void> configure_baud(std::uint32_t baud);
    // The termios2 (BOTHER) path alone.
    [[nodiscard]] HalResult<void> set_custom_baud_termios2(std::uint32_t baud);

    // One read(): the count, 0 when nothing arrived (an idle line after
    // 0.1 s, a would-block, or a read interrupted by a signal); Io otherwise.
    [[nodiscard]] HalResult<std::size_t> read(std::span<std::uint8_t> buffer) const;
    // Writes every byte, repeating interrupted and partial writes.
    [[nodiscard]] HalResult<void> write_all(std::span<const std::uint8_t> bytes) const;

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] std::uint32_t baud() const { return m_baud; }

private:
    SerialPort(std::string path, OwnedFd fd, std::uint32_t baud)
        : m_path(std::move(path)), m_fd(std::move(fd)), m_baud(baud) {}
    [[nodiscard]] HalResult<void> set_custom_divisor(std::uint32_t baud);

    std::string m_path;
    OwnedFd m_fd;
    std::uint32_t m_baud = 0;
};

// ---- termios2 helpers (kept in their own translation unit) ---------------------
// Each returns 0 or the errno of the failed ioctl. Where the kernel has no
// termios2 (TCGETS2/TCSETS2 answer ENOTTY, EINVAL or ENOSYS), each goes
// through the standard termios calls instead, which carry the standard rates
// only: a line at a custom rate then reads as ospeed 0, and set_bother at a
// rate outside the standard table fails with the termios2 errno.
namespace termios2 {
struct State {
    bool bother = false;        // c_cflag & CBAUD == BOTHER
    std::uint32_t ospeed = 0;   // c_ospeed
};
[[nodiscard]] int get_state(int fd, State& out);
// Raw 8-N-1, BOTHER at `baud` both ways, VMIN 0, VTIME 1.
[[nodiscard]] int set_bother(int fd, std::uint32_t baud);
// Only VMIN and VTIME change; TCGETS2 errno in `get_errno`, TCSETS2's in
// the result (get failures return -1 and fill get_errno).
[[nodiscard]] int set_read_timing(int fd, std::uint8_t vmin, std::uint8_t vtime, int& get_errno);
// The errno values by which a kernel says it has no termios2.
[[nodiscard]] bool unsupported(int err);
}  // namespace termios2

// The same three operations through tcgetattr/tcsetattr (serial_tty.cpp,
// which has <termios.h>); the termios2 helpers fall back to them.
namespace standard_termios {
// bother false; ospeed the rate of the line's standard speed code, 0 if none.
[[nodiscard]] int get_state(int fd, termios2::State& out);
// Raw 8-N-1 at a standard rate (cfsetspeed), VMIN 0, VTIME 1; EINVAL for a
// rate outside the standard table.
[[nodiscard]] int set_raw(int fd, std::uint32_t baud);
[[nodiscard]] int set_read_timing(int fd, std::uint8_t vmin, std::uint8_t vtime, int& get_errno);
}  // namespace standard_termios

// ---- memory-mapped 16550 ------------------------------------------------------

inline constexpr std::uint32_t UART_RBR_THR = 0x00;
inline constexpr std::uint32_t UART_IER = 0x04;
inline constexpr std::uint32_t UART_FCR = 0x08;
inline constexpr std::uint32_t UART_LCR = 0x0C;
inline constexpr std::uint32_t UART_MCR = 0x10;
inline constexpr std::uint32_t UART_LSR = 0x14;
inline constexpr std::uint32_t UART_DLF = 0xC0;

inline constexpr std::uint32_t LSR_DR = 0x01;
inline constexpr std::uint32_t LSR_THRE = 0x20;
inline constexpr std::uint32_t LSR_TEMT = 0x40;
inline constexpr std::uint32_t MCR_OUT2_ASSERTED = 0x0B;

enum class UartPlatform : std::uint8_t { Zynq = 0, Cv1835 = 1, Am335x = 2 };
// "Zynq", "Cv1835", "Am335x".
[[nodiscard]] std::string_view uart_platform_name(UartPlatform platform);

struct UartMmioEntry {
    std::string_view path;
    std::uint32_t phys_base = 0;
    std::uint32_t base_baud = 0;
    std::uint32_t map_size = 0;
    bool has_dlf = false;
};

struct UartPlatformTable {
    UartPlatform platform;
    std::span<const UartMmioEntry> entries;
};

[[nodiscard]] const UartPlatformTable& zynq_uart_table();
[[nodiscard]] const UartPlatformTable& cv1835_uart_table();
[[nodiscard]] const UartPlatformTable& am335x_uart_table();

// The active table: the one selected, else the Zynq table.
[[nodiscard]] const UartPlatformTable& active_uart_table();
// The platform declared at start-up, if any.
[[nodiscard]] std::optional<UartPlatform> declared_uart_platform();

// Selects the AM335x table (once per process; again is a no-op) and declares
// the AM335x platform. An error text when another table or platform is
// already in force.
[[nodiscard]] std::expected<void, std::string> select_uart_table_am335x();
[[nodiscard]] std::expected<void, std::string> declare_uart_platform(UartPlatform platform);

// The active table's row for `path`, after checking the table against the
// declared platform: Platform errors with the mismatch text, or `missing`
// formatted with the path when the path has no row.
[[nodiscard]] HalResult<UartMmioEntry> lookup_uart_entry(std::string_view path, std::string_view missing_format);

// Trimmed content of the first listed file that reads and is not blank.
[[nodiscard]] std::optional<std::string> read_first_nonempty(const brovand_common::fs::Root& root,
                                                             std::span<const std::string_view> paths);

// Whether the chain UART at `path` wants OUT2 asserted: 0 no, 1 by the
// BROVA_AM2_MCR_OUT2 switch, 2 by the XIL-25 board fingerprint.
[[nodiscard]] std::uint8_t mcr_out2_wanted(const brovand_common::fs::Root& root, std::string_view path);

struct UartDivisor {
    std::uint32_t divisor = 1;
    std::uint32_t fraction = 0;
    std::uint32_t actual_baud = 0;
};
// The divisor (and DLF fraction) for `baud` from `base_baud`, with the rate
// it really gives. Rate 0 loads divisor 1.
[[nodiscard]] UartDivisor compute_uart_divisor(std::uint32_t base_baud, bool has_dlf, std::uint32_t baud);

class DevmemUart {
public:
    // Maps the UART's page, programs IER, FCR, divisor, LCR and MCR, drains
    // stale input. The kernel driver is never unbound.
    [[nodiscard]] static HalResult<DevmemUart> open(const HwEnv& env, std::string_view path, std::uint32_t baud);
    // Maps the page and writes nothing: the UART keeps what another agent
    // configured; `assumed_baud` is reported as its rate.
    [[nodiscard]] static HalResult<DevmemUart> open_no_unbind(const HwEnv& env, std::string_view path,
                                                              std::uint32_t assumed_baud);

    DevmemUart(DevmemUart&&) noexcept = default;
    DevmemUart& operator=(DevmemUart&&) noexcept = default;
    ~DevmemUart();

    // Loads the divisor for `baud` (LCR.DLAB on, DLL, DLM, DLF when present,
    // then LCR 0x03 or 0x13).
    [[nodiscard]] HalResult<void> set_baud(std::uint32_t baud);

    [[nodiscard]] std::uint32_t read_reg(std::uint32_t offset) const { return m_regs->read32(offset); }
    void write_reg(std::uint32_t offset, std::uint32_t value) const { m_regs->write32(offset, value); }

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] std::uint32_t baud() const { return m_baud; }
    [[nodiscard]] std::uint32_t map_size() const { return m_entry.map_size; }
    [[nodiscard]] const UartMmioEntry& entry() const { return m_entry; }

private:
    DevmemUart(std::string path, std::unique_ptr<RegisterBlock> regs, UartMmioEntry entry, std::uint32_t baud);
    [[nodiscard]] static HalResult<DevmemUart> map_common(std::string_view path);

    std::string m_path;
    std::unique_ptr<RegisterBlock> m_regs;
    UartMmioEntry m_entry;
    std::uint32_t m_baud = 0;
};

// A spin-wait hint between register polls.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace brovand_hal::serial

// Kernel tty chain port: exclusive open, raw line, rate by standard termios,
// termios2 (own translation unit) or the serial driver's custom divisor.

#include <brovand_hal/serial.hpp>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::serial {
namespace {

constexpr std::string_view TARGET = "brovand_hal::serial";

struct StandardRate {
    std::uint32_t baud;
    speed_t code;
};

constexpr StandardRate STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> speed_code(std::uint32_t baud) {
    for (const StandardRate& r : STANDARD_RATES) {
        if (r.baud == baud) return r.code;
    }
    return std::nullopt;
}

std::string os_text(int err) { return OsError::from_errno(err).to_string(); }

// cfmakeraw, then the control flags and the read timing every path uses.
void apply_line_settings(struct termios& t) {
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
}

// tcgetattr, raw line, `code` both ways, tcsetattr(TCSADRAIN). The error text
// of the failing step.
std::optional<std::string> set_termios_speed(int fd, std::string_view path, speed_t code) {
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0) return fmt::format("tcgetattr {} failed: {}", path, os_text(errno));
    apply_line_settings(t);
    if (::cfsetispeed(&t, code) != 0) return fmt::format("cfsetispeed failed: {}", os_text(errno));
    if (::cfsetospeed(&t, code) != 0) return fmt::format("cfsetospeed failed: {}", os_text(errno));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    if (::tcsetattr(fd, TCSADRAIN, &t) != 0) return fmt::format("tcsetattr {} failed: {}", path, os_text(errno));
    return std::nullopt;
}

}  // namespace

bool is_builtin_port(std::string_view path) {
    return path == "/dev/ttyS1" || path == "/dev/ttyS2" || path == "/dev/ttyS3" || path == "/dev/ttyS4";
}

bool is_standard_rate(std::uint32_t baud) { return speed_code(baud).has_value(); }

namespace standard_termios {

int get_state(int fd, termios2::State& out) {
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0) return errno;
    const speed_t code = ::cfgetospeed(&t);
    out.bother = false;
    out.ospeed = 0;
    for (const StandardRate& r : STANDARD_RATES) {
        if (r.code == code) out.ospeed = r.baud;
    }
    return 0;
}

int set_raw(int fd, std::uint32_t baud) {
    const auto code = speed_code(baud);
    if (!code) return EINVAL;
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0) return errno;
    apply_line_settings(t);
    if (::cfsetspeed(&t, *code) != 0) return errno;
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

int set_read_timing(int fd, std::uint8_t vmin, std::uint8_t vtime, int& get_errno) {
    struct termios t {};
    get_errno = ::tcgetattr(fd, &t) == 0 ? 0 : errno;
    if (get_errno != 0) return -1;
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

}  // namespace standard_termios

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (m_fd >= 0) ::close(m_fd);
}

HalResult<OwnedFd> open_tty_exclusive(const brovand_common::fs::Root& root, std::string_view path) {
    const std::string real = root.resolve(path).string();
    OwnedFd fd(brovand_common::fs::open_fd(real.c_str(), O_RDWR | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(HalError::device_open(std::string(path), OsError::from_errno(errno)));
    if (::ioctl(fd.get(), TIOCEXCL) != 0) {
        const int err = errno;
        return std::unexpected(HalError::platform(fmt::format("TIOCEXCL failed on {}: {}", path, os_text(err))));
    }
    return fd;
}

HalResult<SerialPort> SerialPort::open(const brovand_common::fs::Root& root, std::string_view path,
                                       std::uint32_t baud) {
    auto fd = open_tty_exclusive(root, path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    SerialPort port(std::string(path), std::move(*fd), baud);
    if (auto configured = port.configure_baud(baud); !configured) return std::unexpected(std::move(configured.error()));
    BROVAND_INFO(TARGET, "Serial chain opened", blog::text("path", path), blog::field("baud", baud));
    return port;
}

SerialPort SerialPort::adopt(std::string path, OwnedFd fd, std::uint32_t baud) {
    return SerialPort(std::move(path), std::move(fd), baud);
}

HalResult<void> SerialPort::configure_baud(std::uint32_t baud) {
    if (is_builtin_port(m_path) && (baud == 1562500 || baud == 3125000)) {
        // A UART left in BOTHER by whoever used it before keeps that mode;
        // otherwise the driver's custom divisor gives the chip rate.
        termios2::State state;
        if (termios2::get_state(m_fd.get(), state) == 0 && state.bother) {
            auto set = set_custom_baud_termios2(baud);
            if (set) {
                m_baud = baud;
                return {};
            }
            BROVAND_WARN(TARGET,
                         "Existing UART state used BOTHER but TCSETS2 failed; falling back to stock custom divisor",
                         blog::text("path", m_path), blog::field("baud", baud),
                         blog::display("error", set.error().to_string()));
        }
        if (auto set = set_custom_divisor(baud); !set) return set;
        m_baud = baud;
        return {};
    }
    if (const auto code = speed_code(baud)) {
        const auto failed = set_termios_speed(m_fd.get(), m_path, *code);
        if (!failed) {
            (void)::tcflush(m_fd.get(), TCIFLUSH);
            m_baud = baud;
            return {};
        }
        BROVAND_DEBUG(TARGET, "Standard termios failed, falling back to BOTHER/termios2", blog::field("baud", baud),
                      blog::display("error", *failed));
    }
    if (auto set = set_custom_baud_termios2(baud); !set) return set;
    m_baud = baud;
    return {};
}

HalResult<void> SerialPort::set_custom_divisor(std::uint32_t baud) {
    // B38400 is the speed code the serial driver replaces by the divisor.
    if (auto failed = set_termios_speed(m_fd.get(), m_path, B38400)) {
        return std::unexpected(HalError::platform(std::move(*failed)));
    }
    struct serial_struct ss {};
    if (::ioctl(m_fd.get(), TIOCGSERIAL, &ss) != 0) {
        const int err = errno;
        return std::unexpected(HalError::platform(fmt::format("TIOCGSERIAL failed on {}: {}", m_path, os_text(err))));
    }
    int divisor = 0;
    if (baud == 1562500) {
        divisor = 4;
    } else if (baud == 3125000) {
        divisor = 2;
    } else {
        return std::unexpected(HalError::platform(fmt::format("Unsupported custom divisor baud {} on {}", baud, m_path)));
    }
    ss.flags = (ss.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST;
    ss.custom_divisor = divisor;
    if (::ioctl(m_fd.get(), TIOCSSERIAL, &ss) != 0) {
        const int err = errno;
        return std::unexpected(HalError::platform(
            fmt::format("TIOCSSERIAL failed on {} for baud {}: {}", m_path, baud, os_text(err))));
    }
    (void)::tcflush(m_fd.get(), TCIFLUSH);
    BROVAND_DEBUG(TARGET, "Configured custom baud via TIOCSSERIAL", blog::text("path", m_path),
                  blog::field("baud", baud), blog::field("divisor", divisor), blog::field("baud_base", ss.baud_base));
    return {};
}

HalResult<void> SerialPort::set_custom_baud_termios2(std::uint32_t baud) {
    termios2::State before;
    if (const int err = termios2::get_state(m_fd.get(), before)) {
        return std::unexpected(HalError::platform(fmt::format("TCGETS2 ioctl failed on {}: {}", m_path, os_text(err))));
    }
    if (const int err = termios2::set_bother(m_fd.get(), baud)) {
        return std::unexpected(
            HalError::platform(fmt::format("TCSETS2 ioctl failed on {} for baud {}: {}", m_path, baud, os_text(err))));
    }
    termios2::State after;
    if (termios2::get_state(m_fd.get(), after) == 0 && after.ospeed != baud) {
        BROVAND_WARN(TARGET, "Custom baud rate mismatch — kernel rounded to nearest supported value",
                     blog::field("requested", baud), blog::field("actual", after.ospeed), blog::text("path", m_path));
    }
    (void)::tcflush(m_fd.get(), TCIFLUSH);
    BROVAND_DEBUG(TARGET, "Configured custom baud rate via BOTHER/termios2", blog::text("path", m_path),
                  blog::field("baud", baud));
    return {};
}

HalResult<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) const {
    const ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal handled without SA_RESTART interrupts a waiting read: nothing
    // arrived, which is not a line fault.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
    return std::unexpected(HalError::io(OsError::from_errno(errno)));
}

HalResult<void> SerialPort::write_all(std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                HalError::platform(fmt::format("serial write to {} failed: {}", m_path, os_text(errno))));
        }
        if (n == 0) {
            return std::unexpected(
                HalError::platform(fmt::format("serial write to {} failed: failed to write whole buffer", m_path)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace brovand_hal::serial

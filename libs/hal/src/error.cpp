#include <brovand_hal/error.hpp>

#include <cerrno>
#include <cstring>

#include <brovand_common/error.hpp>
#include <brovand_common/text.hpp>

namespace brovand_hal {

namespace {

// The operating system's description alone, without the errno suffix.
std::string errno_description(int errnum) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return text;
}

// The category an I/O error's debug form names, by errno.
std::string_view errno_kind(int errnum) {
    switch (errnum) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EAGAIN: return "WouldBlock";
        case ETIMEDOUT: return "TimedOut";
        case EBUSY: return "ResourceBusy";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EPIPE: return "BrokenPipe";
        case ENOMEM: return "OutOfMemory";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EADDRINUSE: return "AddrInUse";
        default: return "Uncategorized";
    }
}

std::string errno_name_and_description(int errnum) { return errno_form(errnum); }

std::string errno_debug_name(int errnum) {
    const char* name = strerrorname_np(errnum);
    return name != nullptr ? std::string(name) : std::string("UnknownErrno");
}

}  // namespace

std::string errno_form(int errnum) {
    const char* name = strerrorname_np(errnum);
    const char* desc = strerrordesc_np(errnum);
    if (name == nullptr) return fmt::format("UnknownErrno: {}", errno_description(errnum));
    return fmt::format("{}: {}", name, desc != nullptr ? desc : "");
}

OsError OsError::from_errno(int errnum) { return OsError{errnum, errno_description(errnum)}; }

OsError OsError::custom(std::string message) { return OsError{std::nullopt, std::move(message)}; }

std::string OsError::to_string() const {
    if (code) return brovand_common::os_error_text(*code);
    return message;
}

std::string OsError::debug() const {
    if (code) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code, errno_kind(*code),
                           brovand_common::text::debug_str(message));
    }
    return fmt::format("Custom {{ kind: Other, error: {} }}", brovand_common::text::debug_str(message));
}

HalError HalError::device_open(std::string path, OsError source) {
    HalError e(Kind::DeviceOpen);
    e.m_text = std::move(path);
    e.m_os = std::move(source);
    return e;
}

HalError HalError::mmap_failed(std::string device, int errnum) {
    HalError e(Kind::MmapFailed);
    e.m_text = std::move(device);
    e.m_errnum = errnum;
    return e;
}

HalError HalError::register_out_of_bounds(std::string device, std::uint32_t offset, std::uint32_t size) {
    HalError e(Kind::RegisterOutOfBounds);
    e.m_text = std::move(device);
    e.m_offset = offset;
    e.m_size = size;
    return e;
}

HalError HalError::i2c(std::uint8_t bus, std::uint8_t addr, std::string detail) {
    HalError e(Kind::I2c);
    e.m_bus = bus;
    e.m_addr = addr;
    e.m_text = std::move(detail);
    return e;
}

#define BROVAND_HAL_TEXT_CTOR(fn, kind)              \
    HalError HalError::fn(std::string text) {        \
        HalError e(Kind::kind);                      \
        e.m_text = std::move(text);                  \
        return e;                                    \
    }
BROVAND_HAL_TEXT_CTOR(gpio, Gpio)
BROVAND_HAL_TEXT_CTOR(fan, Fan)
BROVAND_HAL_TEXT_CTOR(watchdog, Watchdog)
BROVAND_HAL_TEXT_CTOR(xadc, Xadc)
BROVAND_HAL_TEXT_CTOR(platform, Platform)
BROVAND_HAL_TEXT_CTOR(psu_unsupported, PsuUnsupported)
BROVAND_HAL_TEXT_CTOR(psu_protocol_owned, PsuProtocolOwned)
BROVAND_HAL_TEXT_CTOR(psu_telemetry_unavailable, PsuTelemetryUnavailable)
BROVAND_HAL_TEXT_CTOR(other, Other)
#undef BROVAND_HAL_TEXT_CTOR

HalError HalError::psu_over_current() { return HalError(Kind::PsuOverCurrent); }

HalError HalError::psu_protocol(std::string_view fixed_text) {
    HalError e(Kind::PsuProtocol);
    e.m_text = std::string(fixed_text);
    return e;
}

HalError HalError::io(OsError source) {
    HalError e(Kind::Io);
    e.m_os = std::move(source);
    return e;
}

HalError HalError::not_implemented(std::string_view fixed_text) {
    HalError e(Kind::NotImplemented);
    e.m_text = std::string(fixed_text);
    return e;
}

std::string_view HalError::kind_name() const {
    switch (m_kind) {
        case Kind::DeviceOpen: return "DeviceOpen";
        case Kind::MmapFailed: return "MmapFailed";
        case Kind::RegisterOutOfBounds: return "RegisterOutOfBounds";
        case Kind::I2c: return "I2c";
        case Kind::Gpio: return "Gpio";
        case Kind::Fan: return "Fan";
        case Kind::Watchdog: return "Watchdog";
        case Kind::Xadc: return "Xadc";
        case Kind::Platform: return "Platform";
        case Kind::PsuOverCurrent: return "PsuOverCurrent";
        case Kind::PsuUnsupported: return "PsuUnsupported";
        case Kind::PsuProtocol: return "PsuProtocol";
        case Kind::PsuProtocolOwned: return "PsuProtocolOwned";
        case Kind::PsuTelemetryUnavailable: return "PsuTelemetryUnavailable";
        case Kind::Io: return "Io";
        case Kind::NotImplemented: return "NotImplemented";
        case Kind::Other: return "Other";
    }
    return "Other";
}

std::string HalError::to_string() const {
    switch (m_kind) {
        case Kind::DeviceOpen: return fmt::format("failed to open device {}: {}", m_text, m_os->to_string());
        case Kind::MmapFailed:
            return fmt::format("mmap failed for {}: {}", m_text, errno_name_and_description(m_errnum));
        case Kind::RegisterOutOfBounds:
            return fmt::format("register offset 0x{:04X} out of bounds for {} (size={})", m_offset, m_text, m_size);
        case Kind::I2c: return fmt::format("I2C error on bus {} addr 0x{:02X}: {}", m_bus, m_addr, m_text);
        case Kind::Gpio: return "GPIO error: " + m_text;
        case Kind::Fan: return "fan controller error: " + m_text;
        case Kind::Watchdog: return "watchdog error: " + m_text;
        case Kind::Xadc: return "XADC error: " + m_text;
        case Kind::Platform: return "platform error: " + m_text;
        case Kind::PsuOverCurrent: return "PSU over-current protection latched";
        case Kind::PsuUnsupported: return "PSU unsupported: " + m_text;
        case Kind::PsuProtocol:
        case Kind::PsuProtocolOwned: return "PSU protocol error: " + m_text;
        case Kind::PsuTelemetryUnavailable: return "PSU telemetry unavailable: " + m_text;
        case Kind::Io: return "I/O error: " + m_os->to_string();
        case Kind::NotImplemented: return "not implemented: " + m_text;
        case Kind::Other: return m_text;
    }
    return m_text;
}

std::string HalError::debug() const {
    using brovand_common::text::debug_str;
    switch (m_kind) {
        case Kind::DeviceOpen:
            return fmt::format("DeviceOpen {{ path: {}, source: {} }}", debug_str(m_text), m_os->debug());
        case Kind::MmapFailed:
            return fmt::format("MmapFailed {{ device: {}, source: {} }}", debug_str(m_text),
                               errno_debug_name(m_errnum));
        case Kind::RegisterOutOfBounds:
            return fmt::format("RegisterOutOfBounds {{ device: {}, offset: {}, size: {} }}", debug_str(m_text),
                               m_offset, m_size);
        case Kind::I2c:
            return fmt::format("I2c {{ bus: {}, addr: {}, detail: {} }}", m_bus, m_addr, debug_str(m_text));
        case Kind::PsuOverCurrent: return "PsuOverCurrent";
        case Kind::Io: return fmt::format("Io({})", m_os->debug());
        default: return fmt::format("{}({})", kind_name(), debug_str(m_text));
    }
}

}  // namespace brovand_hal

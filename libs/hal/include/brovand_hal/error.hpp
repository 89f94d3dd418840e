#pragma once
// The one error type of the hardware layer. Every fallible operation of
// brovand_hal returns its value or a HalError; nothing is thrown. Its display
// text is what operators see in logs and API answers, so the texts are part of
// the interface.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brovand_hal {

// An operating-system I/O failure: the errno when there is one, and the text
// the platform gives for it ("No such file or directory (os error 2)"). A
// failure that carries no errno keeps only its message.
struct OsError {
    std::optional<int> code;
    std::string message;

    [[nodiscard]] static OsError from_errno(int errnum);
    [[nodiscard]] static OsError custom(std::string message);

    // "No such file or directory (os error 2)", or the custom message.
    [[nodiscard]] std::string to_string() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" },
    // or Custom { kind: Other, error: "..." }.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const OsError&, const OsError&) = default;
};

class HalError {
public:
    enum class Kind : std::uint8_t {
        DeviceOpen,
        MmapFailed,
        RegisterOutOfBounds,
        I2c,
        Gpio,
        Fan,
        Watchdog,
        Xadc,
        Platform,
        PsuOverCurrent,
        PsuUnsupported,
        PsuProtocol,
        PsuProtocolOwned,
        PsuTelemetryUnavailable,
        Io,
        NotImplemented,
        Other,
    };

    [[nodiscard]] static HalError device_open(std::string path, OsError source);
    // `errnum` is the raw errno of the failed mmap.
    [[nodiscard]] static HalError mmap_failed(std::string device, int errnum);
    [[nodiscard]] static HalError register_out_of_bounds(std::string device, std::uint32_t offset, std::uint32_t size);
    [[nodiscard]] static HalError i2c(std::uint8_t bus, std::uint8_t addr, std::string detail);
    [[nodiscard]] static HalError gpio(std::string text);
    [[nodiscard]] static HalError fan(std::string text);
    [[nodiscard]] static HalError watchdog(std::string text);
    [[nodiscard]] static HalError xadc(std::string text);
    [[nodiscard]] static HalError platform(std::string text);
    [[nodiscard]] static HalError psu_over_current();
    [[nodiscard]] static HalError psu_unsupported(std::string text);
    // A text fixed in the program.
    [[nodiscard]] static HalError psu_protocol(std::string_view fixed_text);
    // A text built at run time; displays like psu_protocol.
    [[nodiscard]] static HalError psu_protocol_owned(std::string text);
    [[nodiscard]] static HalError psu_telemetry_unavailable(std::string text);
    [[nodiscard]] static HalError io(OsError source);
    [[nodiscard]] static HalError not_implemented(std::string_view fixed_text);
    [[nodiscard]] static HalError other(std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The variant's name, as the debug form starts: "DeviceOpen", "Gpio", ...
    [[nodiscard]] std::string_view kind_name() const;

    // Path (DeviceOpen), device (MmapFailed, RegisterOutOfBounds), detail
    // (I2c) or the single text of the other variants; empty for
    // PsuOverCurrent and Io.
    [[nodiscard]] const std::string& text() const { return m_text; }
    // DeviceOpen and Io: the OS error.
    [[nodiscard]] const std::optional<OsError>& os_error() const { return m_os; }
    // MmapFailed: the errno.
    [[nodiscard]] int errnum() const { return m_errnum; }
    [[nodiscard]] std::uint32_t offset() const { return m_offset; }
    [[nodiscard]] std::uint32_t size() const { return m_size; }
    [[nodiscard]] std::uint8_t bus() const { return m_bus; }
    [[nodiscard]] std::uint8_t addr() const { return m_addr; }

    // "failed to open device /dev/uio3: No such file or directory (os error 2)"
    [[nodiscard]] std::string to_string() const;
    // DeviceOpen { path: "/dev/uio3", source: Os { ... } }, Gpio("x"),
    // PsuOverCurrent, ...
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const HalError&, const HalError&) = default;

private:
    explicit HalError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_text;
    std::optional<OsError> m_os;
    int m_errnum = 0;
    std::uint32_t m_offset = 0;
    std::uint32_t m_size = 0;
    std::uint8_t m_bus = 0;
    std::uint8_t m_addr = 0;
};

// The symbolic errno name, a colon and a blank, and the standard description:
// "EACCES: Permission denied". The form of failed transfers and mmaps.
[[nodiscard]] std::string errno_form(int errnum);

template <class T>
using HalResult = std::expected<T, HalError>;

}  // namespace brovand_hal

template <>
struct fmt::formatter<brovand_hal::HalError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brovand_hal::HalError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

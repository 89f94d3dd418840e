#pragma once
// The GPIO character device ("/dev/gpiochipN"), uAPI v1 line handles: request
// lines as outputs with default levels (GPIO_GET_LINEHANDLE_IOCTL), set their
// levels (GPIOHANDLE_SET_LINE_VALUES_IOCTL), release them by closing the line
// descriptor. Code reaches a chip through GpioChipOpener so that tests hand in
// a simulated chip; the production opener resolves the node through the root
// and speaks the kernel's ioctls directly (no GPIO library).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal::gpio {

inline constexpr std::size_t LINE_HANDLES_MAX = 64;
inline constexpr std::size_t LINE_LABEL_SIZE = 32;
inline constexpr std::uint32_t LINE_REQUEST_INPUT = 1U << 0;
inline constexpr std::uint32_t LINE_REQUEST_OUTPUT = 1U << 1;

// struct gpiohandle_request: lines to request, their flags and default
// levels, the consumer label (NUL-terminated within 32 bytes); `fd` receives
// the line descriptor.
struct LineHandleRequest {
    std::array<std::uint32_t, LINE_HANDLES_MAX> lineoffsets{};
    std::uint32_t flags = 0;
    std::array<std::uint8_t, LINE_HANDLES_MAX> default_values{};
    std::array<char, LINE_LABEL_SIZE> consumer_label{};
    std::uint32_t lines = 0;
    int fd = -1;

    // Copies `label`, cut to 31 bytes, NUL-terminated.
    void set_label(std::string_view label);
    [[nodiscard]] std::string_view label() const;
};

// struct gpiohandle_data.
struct LineHandleData {
    std::array<std::uint8_t, LINE_HANDLES_MAX> values{};
};

// Requested lines. Destroying the handle closes its descriptor, which
// releases the lines.
class GpioLineHandle {
public:
    virtual ~GpioLineHandle() = default;
    // The descriptor the kernel returned (may be negative from a faulty
    // driver; such a handle owns nothing).
    [[nodiscard]] virtual int fd() const = 0;
    // GPIOHANDLE_SET_LINE_VALUES_IOCTL: 0, or the errno of the failure.
    [[nodiscard]] virtual int set_values(const LineHandleData& data) = 0;
};

// An open chip node. Destroying it closes the node (line handles stay valid).
class GpioChip {
public:
    virtual ~GpioChip() = default;
    // GPIO_GET_LINEHANDLE_IOCTL with `request`: the errno when the ioctl
    // fails, else the handle for the descriptor written into request.fd.
    [[nodiscard]] virtual std::expected<std::unique_ptr<GpioLineHandle>, int> get_linehandle(
        LineHandleRequest& request) = 0;
};

class GpioChipOpener {
public:
    virtual ~GpioChipOpener() = default;
    // Opens the chip node `path` ("/dev/gpiochip0") for reading and writing.
    [[nodiscard]] virtual std::expected<std::unique_ptr<GpioChip>, OsError> open(std::string_view path) = 0;
};

// The host's chip nodes under `root`.
[[nodiscard]] std::shared_ptr<GpioChipOpener> host_gpio_chips(brovand_common::fs::Root root);

}  // namespace brovand_hal::gpio

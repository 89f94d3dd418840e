#pragma once
// The control board's hardware watchdog ("/dev/watchdog"). Opening the node
// starts the hardware countdown, each kick restarts it, and the magic close
// ("V") disarms it before the node is closed. A handle released without a
// successful magic close leaves the countdown running: the SoC reboots unless
// something reopens and kicks the node in time.
//
// The node is reached through WatchdogOpener: opening the host's node arms a
// real watchdog, so tests always hand in a simulated one.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand_hal::watchdog {

inline constexpr std::string_view WATCHDOG_PATH = "/dev/watchdog";
// _IOWR('W', 6, int)
inline constexpr unsigned long WDIOC_SETTIMEOUT_REQUEST = 0xC0045706UL;

// An open watchdog node. Destroying it closes the node.
class WatchdogDevice {
public:
    virtual ~WatchdogDevice() = default;
    // write(2): the number of bytes written, or the errno.
    [[nodiscard]] virtual std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) = 0;
    // WDIOC_SETTIMEOUT: the timeout the driver applied, or the errno.
    [[nodiscard]] virtual std::expected<int, int> set_timeout(int seconds) = 0;
};

class WatchdogOpener {
public:
    virtual ~WatchdogOpener() = default;
    // Opens the node `path` for writing only (no create, no truncate).
    [[nodiscard]] virtual std::expected<std::unique_ptr<WatchdogDevice>, OsError> open(std::string_view path) = 0;
};

// The host's watchdog node under `root`.
[[nodiscard]] std::shared_ptr<WatchdogOpener> host_watchdogs(brovand_common::fs::Root root);

// The daemon's handle on the watchdog: one owner, never copied; disarming
// consumes it.
class Watchdog {
public:
    // Opens "/dev/watchdog" through the machine's watchdog seam. DeviceOpen
    // (that path, the OS error) on failure.
    [[nodiscard]] static HalResult<Watchdog> open(const HwEnv& env);
    [[nodiscard]] static HalResult<Watchdog> open(WatchdogOpener& opener);

    Watchdog(Watchdog&& other) noexcept;
    Watchdog& operator=(Watchdog&& other) noexcept;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Without a successful disable: warns that the board will reboot and
    // closes the node (the countdown keeps running).
    ~Watchdog();

    // WDIOC_SETTIMEOUT; the driver may apply a different value (logged).
    // A refused timeout leaves the previous one in force.
    [[nodiscard]] HalResult<void> set_timeout(std::uint32_t seconds);
    // Writes one 0x00 byte.
    [[nodiscard]] HalResult<void> kick();
    // Writes the magic close "V" and closes the node either way. After a
    // failed magic close the handle is released like an undisarmed one.
    [[nodiscard]] HalResult<void> disable() &&;

private:
    explicit Watchdog(std::unique_ptr<WatchdogDevice> device);
    void release_undisarmed() noexcept;

    std::unique_ptr<WatchdogDevice> m_device;
};

}  // namespace brovand_hal::watchdog

#include <brovand_hal/watchdog.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::watchdog {
namespace {

constexpr std::string_view TARGET = "brovand_hal::watchdog";
constexpr std::uint8_t KICK_BYTE = 0x00;
constexpr std::uint8_t MAGIC_CLOSE = 'V';

class HostWatchdogDevice final : public WatchdogDevice {
public:
    explicit HostWatchdogDevice(int fd) : m_fd(fd) {}
    ~HostWatchdogDevice() override { ::close(m_fd); }
    HostWatchdogDevice(const HostWatchdogDevice&) = delete;
    HostWatchdogDevice& operator=(const HostWatchdogDevice&) = delete;

    [[nodiscard]] std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) override {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(errno);
        return static_cast<std::size_t>(n);
    }

    [[nodiscard]] std::expected<int, int> set_timeout(int seconds) override {
        int value = seconds;
        if (::ioctl(m_fd, WDIOC_SETTIMEOUT_REQUEST, &value) < 0) return std::unexpected(errno);
        return value;
    }

private:
    int m_fd;
};

class HostWatchdogOpener final : public WatchdogOpener {
public:
    explicit HostWatchdogOpener(brovand_common::fs::Root root) : m_root(std::move(root)) {}

    [[nodiscard]] std::expected<std::unique_ptr<WatchdogDevice>, OsError> open(std::string_view path) override {
        const std::string real = m_root.resolve(path).string();
        const int fd = brovand_common::fs::open_fd(real.c_str(), O_WRONLY);
        if (fd < 0) return std::unexpected(OsError::from_errno(errno));
        return std::make_unique<HostWatchdogDevice>(fd);
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::shared_ptr<WatchdogOpener> host_watchdogs(brovand_common::fs::Root root) {
    return std::make_shared<HostWatchdogOpener>(std::move(root));
}

HalResult<Watchdog> Watchdog::open(const HwEnv& env) {
    if (!env.watchdogs) {
        return std::unexpected(HalError::device_open(std::string(WATCHDOG_PATH), OsError::from_errno(ENODEV)));
    }
    return open(*env.watchdogs);
}

HalResult<Watchdog> Watchdog::open(WatchdogOpener& opener) {
    auto device = opener.open(WATCHDOG_PATH);
    if (!device) return std::unexpected(HalError::device_open(std::string(WATCHDOG_PATH), device.error()));
    BROVAND_INFO(TARGET, "Watchdog opened — countdown started");
    return Watchdog(std::move(*device));
}

Watchdog::Watchdog(std::unique_ptr<WatchdogDevice> device) : m_device(std::move(device)) {}

Watchdog::Watchdog(Watchdog&& other) noexcept : m_device(std::move(other.m_device)) {}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
    if (this != &other) {
        release_undisarmed();
        m_device = std::move(other.m_device);
    }
    return *this;
}

Watchdog::~Watchdog() { release_undisarmed(); }

void Watchdog::release_undisarmed() noexcept {
    if (!m_device) return;
    BROVAND_WARN(TARGET, "Watchdog dropped WITHOUT magic close — system will reboot if not reopened");
    m_device.reset();
}

HalResult<void> Watchdog::set_timeout(std::uint32_t seconds) {
    if (!m_device) return std::unexpected(HalError::watchdog("device already closed"));
    // The ioctl takes an int; a larger request cannot be expressed and is
    // refused like a value the driver rejects.
    if (seconds > static_cast<std::uint32_t>(INT_MAX)) {
        return std::unexpected(HalError::watchdog(
            fmt::format("WDIOC_SETTIMEOUT({}) ioctl failed: {}", seconds, OsError::from_errno(EINVAL).to_string())));
    }
    auto applied = m_device->set_timeout(static_cast<int>(seconds));
    if (!applied) {
        return std::unexpected(HalError::watchdog(fmt::format("WDIOC_SETTIMEOUT({}) ioctl failed: {}", seconds,
                                                              OsError::from_errno(applied.error()).to_string())));
    }
    BROVAND_INFO(TARGET, "Watchdog timeout set to {}s", *applied, blog::field("requested", seconds),
                 blog::field("actual", *applied));
    return {};
}

HalResult<void> Watchdog::kick() {
    if (!m_device) return std::unexpected(HalError::watchdog("device already closed"));
    const std::uint8_t byte = KICK_BYTE;
    auto written = m_device->write(std::span(&byte, 1));
    if (!written) {
        return std::unexpected(
            HalError::watchdog(fmt::format("kick failed: {}", OsError::from_errno(written.error()).to_string())));
    }
    return {};
}

HalResult<void> Watchdog::disable() && {
    if (!m_device) return std::unexpected(HalError::watchdog("device already closed"));
    const std::uint8_t byte = MAGIC_CLOSE;
    auto written = m_device->write(std::span(&byte, 1));
    if (!written) {
        // Still armed: released with the warning, and the caller learns why.
        release_undisarmed();
        return std::unexpected(HalError::watchdog(
            fmt::format("magic close failed: {}", OsError::from_errno(written.error()).to_string())));
    }
    BROVAND_INFO(TARGET, "Watchdog disabled via magic close");
    m_device.reset();
    return {};
}

}  // namespace brovand_hal::watchdog

#pragma once
// A watchdog node behind the WatchdogOpener seam, so no test ever opens the
// host's "/dev/watchdog" (opening it arms a real countdown). Records every
// byte written, each timeout request and whether the node is open; the
// driver can round a requested timeout (30 -> 32), reject timeouts, refuse
// writes, or be missing altogether.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <brovand_hal/watchdog.hpp>

namespace brovand_hal::sim {

class FakeWatchdog final : public watchdog::WatchdogOpener, public std::enable_shared_from_this<FakeWatchdog> {
public:
    [[nodiscard]] static std::shared_ptr<FakeWatchdog> create();

    // Opens fail with `errnum` (ENOENT: no node; EBUSY: already open).
    void fail_open(int errnum);
    // The timeout the driver applies for a request (default: as asked).
    void apply_timeout(std::function<int(int requested)> rule);
    // WDIOC_SETTIMEOUT fails with `errnum` (0 clears).
    void reject_timeout(int errnum);
    // Writes fail with `errnum` (0 clears).
    void fail_writes(int errnum);

    [[nodiscard]] std::vector<std::uint8_t> bytes_written() const;
    [[nodiscard]] std::vector<int> timeout_requests() const;
    [[nodiscard]] int timeout() const;
    [[nodiscard]] std::vector<std::string> opened_paths() const;
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] int closes() const;

    [[nodiscard]] std::expected<std::unique_ptr<watchdog::WatchdogDevice>, OsError> open(
        std::string_view path) override;

    // Called by the simulated device.
    [[nodiscard]] std::expected<std::size_t, int> device_write(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::expected<int, int> device_set_timeout(int seconds);
    void device_closed();

private:
    FakeWatchdog() = default;

    mutable std::mutex m_mutex;
    int m_open_errno = 0;
    int m_timeout_errno = 0;
    int m_write_errno = 0;
    std::function<int(int)> m_rule;
    std::vector<std::uint8_t> m_bytes;
    std::vector<int> m_requests;
    int m_timeout = 60;
    std::vector<std::string> m_paths;
    bool m_open = false;
    int m_closes = 0;
};

}  // namespace brovand_hal::sim

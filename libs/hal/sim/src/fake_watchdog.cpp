/*
 * Simulates a watchdog device and records how it is used. open() hands out a device handle that
 * forwards writes, timeout requests and its own closing to the shared FakeWatchdog, which keeps
 * all state under one mutex. Failures and a rule for adjusting timeouts can be set beforehand or
 * between calls. Nothing here counts down, so a missing write has no effect.
 */
#include <brovand_hal/sim/fake_watchdog.hpp>

#include <utility>

namespace brovand_hal::sim {
namespace {

class FakeWatchdogDevice final : public watchdog::WatchdogDevice {
public:
    explicit FakeWatchdogDevice(std::shared_ptr<FakeWatchdog> owner) : m_owner(std::move(owner)) {}
    // Closing is tied to the lifetime of the handle, so each handle destroyed adds one to
    // closes().
    ~FakeWatchdogDevice() override { m_owner->device_closed(); }
    FakeWatchdogDevice(const FakeWatchdogDevice&) = delete;
    FakeWatchdogDevice& operator=(const FakeWatchdogDevice&) = delete;

    [[nodiscard]] std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) override {
        return m_owner->device_write(bytes);
    }
    [[nodiscard]] std::expected<int, int> set_timeout(int seconds) override {
        return m_owner->device_set_timeout(seconds);
    }

private:
    std::shared_ptr<FakeWatchdog> m_owner;
};

}  // namespace

// open() calls shared_from_this(), so the object must be owned by a shared_ptr from the start.
std::shared_ptr<FakeWatchdog> FakeWatchdog::create() { return std::shared_ptr<FakeWatchdog>(new FakeWatchdog()); }

void FakeWatchdog::fail_open(int errnum) {
    const std::lock_guard lock(m_mutex);
    m_open_errno = errnum;
}

void FakeWatchdog::apply_timeout(std::function<int(int)> rule) {
    const std::lock_guard lock(m_mutex);
    // An empty function removes the rule, and timeouts are then applied as requested.
    m_rule = std::move(rule);
}

void FakeWatchdog::reject_timeout(int errnum) {
    const std::lock_guard lock(m_mutex);
    m_timeout_errno = errnum;
}

void FakeWatchdog::fail_writes(int errnum) {
    const std::lock_guard lock(m_mutex);
    m_write_errno = errnum;
}

std::vector<std::uint8_t> FakeWatchdog::bytes_written() const {
    const std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::vector<int> FakeWatchdog::timeout_requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

int FakeWatchdog::timeout() const {
    const std::lock_guard lock(m_mutex);
    return m_timeout;
}

std::vector<std::string> FakeWatchdog::opened_paths() const {
    const std::lock_guard lock(m_mutex);
    return m_paths;
}

bool FakeWatchdog::is_open() const {
    const std::lock_guard lock(m_mutex);
    return m_open;
}

int FakeWatchdog::closes() const {
    const std::lock_guard lock(m_mutex);
    return m_closes;
}

std::expected<std::unique_ptr<watchdog::WatchdogDevice>, OsError> FakeWatchdog::open(std::string_view path) {
    {
        const std::lock_guard lock(m_mutex);
        // Recorded before the fault check, so opened_paths() also lists attempts that failed.
        m_paths.emplace_back(path);
        if (m_open_errno != 0) return std::unexpected(OsError::from_errno(m_open_errno));
        // A flag and not a count: closing any handle clears it.
        m_open = true;
    }
    return std::make_unique<FakeWatchdogDevice>(shared_from_this());
}

std::expected<std::size_t, int> FakeWatchdog::device_write(std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(m_mutex);
    // A failed write adds no bytes. Successful ones are appended to a single list, which carries
    // on across reopened handles.
    if (m_write_errno != 0) return std::unexpected(m_write_errno);
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

std::expected<int, int> FakeWatchdog::device_set_timeout(int seconds) {
    const std::lock_guard lock(m_mutex);
    // Recorded before the fault check, so rejected requests are listed too, while timeout() keeps
    // its earlier value.
    m_requests.push_back(seconds);
    if (m_timeout_errno != 0) return std::unexpected(m_timeout_errno);
    // The rule turns the requested seconds into the applied ones: with a rule that caps at 16, a
    // request for 60 stores and returns 16. It runs with m_mutex held, so it must not call back
    // into this object.
    m_timeout = m_rule ? m_rule(seconds) : seconds;
    return m_timeout;
}

void FakeWatchdog::device_closed() {
    const std::lock_guard lock(m_mutex);
    m_open = false;
    ++m_closes;
}

}  // namespace brovand_hal::sim

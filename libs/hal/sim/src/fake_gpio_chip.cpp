/*
 * Simulates GPIO chips in memory and records what callers do with them. A shared FakeGpioChips
 * keeps a table of chip paths with injected faults, an event log and counts of open handles. Its
 * open() hands out a FakeChip, whose get_linehandle() hands out a FakeLine, and both handles
 * report back to the shared object, including when they are destroyed. A path must be added or
 * given a fault before open(), or the open fails with ENOENT.
 */
#include <brovand_hal/sim/fake_gpio_chip.hpp>

#include <cerrno>
#include <utility>

namespace brovand_hal::sim {
namespace {

class FakeLine final : public gpio::GpioLineHandle {
public:
    FakeLine(std::shared_ptr<FakeGpioChips> chips, std::string chip, std::vector<std::uint32_t> offsets, int fd)
        : m_chips(std::move(chips)), m_chip(std::move(chip)), m_offsets(std::move(offsets)), m_fd(fd) {
        // A negative descriptor does not count as an open line. The destructor makes the same
        // test, and the two must agree or open_lines() drifts.
        if (m_fd >= 0) m_chips->line_count(+1);
    }
    ~FakeLine() override {
        if (m_fd < 0) return;
        FakeGpioChips::Event e;
        e.at = m_chips->now();
        e.kind = FakeGpioChips::Kind::ReleaseLine;
        e.chip = m_chip;
        e.offsets = m_offsets;
        m_chips->record(std::move(e));
        m_chips->line_count(-1);
    }
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    [[nodiscard]] int fd() const override { return m_fd; }

    [[nodiscard]] int set_values(const gpio::LineHandleData& data) override {
        FakeGpioChips::Event e;
        e.at = m_chips->now();
        e.kind = FakeGpioChips::Kind::SetValues;
        e.chip = m_chip;
        e.offsets = m_offsets;
        // Logs one value per requested line and leaves out the rest of the array.
        e.values.assign(data.values.begin(), data.values.begin() + static_cast<std::ptrdiff_t>(m_offsets.size()));
        // A negative descriptor gives EBADF whatever fault is set. Otherwise the fault is looked
        // up at call time, so one set after the request still applies.
        e.result = m_fd < 0 ? EBADF : m_chips->faults(m_chip).set_values;
        const int result = e.result;
        m_chips->record(std::move(e));
        return result;
    }

private:
    std::shared_ptr<FakeGpioChips> m_chips;
    std::string m_chip;
    std::vector<std::uint32_t> m_offsets;
    int m_fd;
};

class FakeChip final : public gpio::GpioChip {
public:
    FakeChip(std::shared_ptr<FakeGpioChips> chips, std::string path, int first_fd)
        : m_chips(std::move(chips)), m_path(std::move(path)), m_next_fd(first_fd) {
        m_chips->chip_count(+1);
    }
    // A line handle holds the shared FakeGpioChips, not this chip, so it may outlive the chip and
    // log its release after CloseChip.
    ~FakeChip() override {
        FakeGpioChips::Event e;
        e.at = m_chips->now();
        e.kind = FakeGpioChips::Kind::CloseChip;
        e.chip = m_path;
        m_chips->record(std::move(e));
        m_chips->chip_count(-1);
    }
    FakeChip(const FakeChip&) = delete;
    FakeChip& operator=(const FakeChip&) = delete;

    [[nodiscard]] std::expected<std::unique_ptr<gpio::GpioLineHandle>, int> get_linehandle(
        gpio::LineHandleRequest& request) override {
        // A copy, so one snapshot of the faults decides the whole request.
        const auto faults = m_chips->faults(m_path);
        // A request for too many lines is shortened to the maximum, which also bounds the two
        // copies below.
        const std::uint32_t lines = std::min<std::uint32_t>(request.lines, gpio::LINE_HANDLES_MAX);
        FakeGpioChips::Event e;
        e.at = m_chips->now();
        e.kind = FakeGpioChips::Kind::Request;
        e.chip = m_path;
        e.offsets.assign(request.lineoffsets.begin(), request.lineoffsets.begin() + lines);
        e.values.assign(request.default_values.begin(), request.default_values.begin() + lines);
        e.flags = request.flags;
        e.label = std::string(request.label());
        e.result = faults.request;
        // Copied now because the event is moved into the log next, while the line handle still
        // needs the offsets.
        std::vector<std::uint32_t> offsets = e.offsets;
        m_chips->record(std::move(e));
        if (faults.request != 0) return std::unexpected(faults.request);
        // An injected descriptor leaves the counter alone. The call still succeeds and its event
        // has result 0, so the caller must check the descriptor itself.
        request.fd = faults.fd ? *faults.fd : m_next_fd++;
        return std::make_unique<FakeLine>(m_chips, m_path, std::move(offsets), request.fd);
    }

private:
    std::shared_ptr<FakeGpioChips> m_chips;
    std::string m_path;
    int m_next_fd;
};

}  // namespace

std::shared_ptr<FakeGpioChips> FakeGpioChips::create(std::shared_ptr<FakeHwClock> clock) {
    // Ownership by a shared_ptr is required, since open() calls shared_from_this().
    return std::shared_ptr<FakeGpioChips>(new FakeGpioChips(std::move(clock)));
}

FakeGpioChips::FakeGpioChips(std::shared_ptr<FakeHwClock> clock) : m_clock(std::move(clock)) {}

void FakeGpioChips::add_chip(std::string_view path) {
    const std::lock_guard lock(m_mutex);
    // Adding a known chip again keeps its faults.
    m_chips.try_emplace(std::string(path));
}

void FakeGpioChips::fail_open(std::string_view path, int errnum) {
    const std::lock_guard lock(m_mutex);
    // The index operator creates a missing entry, so setting a fault also registers the chip. An
    // errnum of 0 makes it openable again.
    m_chips[std::string(path)].open = errnum;
}

void FakeGpioChips::fail_request(std::string_view path, int errnum) {
    const std::lock_guard lock(m_mutex);
    m_chips[std::string(path)].request = errnum;
}

void FakeGpioChips::negative_fd(std::string_view path, int fd) {
    const std::lock_guard lock(m_mutex);
    m_chips[std::string(path)].fd = fd;
}

void FakeGpioChips::fail_set_values(std::string_view path, int errnum) {
    const std::lock_guard lock(m_mutex);
    m_chips[std::string(path)].set_values = errnum;
}

std::vector<FakeGpioChips::Event> FakeGpioChips::events() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<FakeGpioChips::Event> FakeGpioChips::events_of(Kind kind) const {
    const std::lock_guard lock(m_mutex);
    std::vector<Event> out;
    for (const Event& e : m_events) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

int FakeGpioChips::open_chips() const {
    const std::lock_guard lock(m_mutex);
    return m_open_chips;
}

int FakeGpioChips::open_lines() const {
    const std::lock_guard lock(m_mutex);
    return m_open_lines;
}

std::expected<std::unique_ptr<gpio::GpioChip>, OsError> FakeGpioChips::open(std::string_view path) {
    int first_fd = 0;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_chips.find(path);
        // The result is logged before it is returned, so failed opens appear in the log too.
        const int err = it == m_chips.end() ? ENOENT : it->second.open;
        Event e;
        e.at = m_clock ? m_clock->elapsed() : HwClock::Duration{};
        e.kind = Kind::Open;
        e.chip = std::string(path);
        e.result = err;
        m_events.push_back(std::move(e));
        if (err != 0) return std::unexpected(OsError::from_errno(err));
        first_fd = m_next_fd;
        // Each chip gets its own block of ten numbers: one starting at 100 leaves 110 to the next,
        // so descriptors stay distinct while a chip serves at most ten requests.
        m_next_fd += 10;
    }
    // Built after the lock is released, because the FakeChip constructor calls chip_count(), which
    // takes m_mutex itself.
    return std::make_unique<FakeChip>(shared_from_this(), std::string(path), first_fd);
}

// Takes m_mutex, so callers must not hold it. open() does hold it and therefore appends to
// m_events directly.
void FakeGpioChips::record(Event event) {
    const std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

HwClock::Duration FakeGpioChips::now() const { return m_clock ? m_clock->elapsed() : HwClock::Duration{}; }

FakeGpioChips::Faults FakeGpioChips::faults(std::string_view path) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_chips.find(path);
    return it == m_chips.end() ? Faults{} : it->second;
}

void FakeGpioChips::line_count(int delta) {
    const std::lock_guard lock(m_mutex);
    m_open_lines += delta;
}

void FakeGpioChips::chip_count(int delta) {
    const std::lock_guard lock(m_mutex);
    m_open_chips += delta;
}

}  // namespace brovand_hal::sim

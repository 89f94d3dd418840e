#include <brovand_hal/sim/fake_sysfs.hpp>

#include <charconv>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/text.hpp>

namespace brovand_hal::sim {
namespace {

constexpr std::string_view EXPORT = "/sys/class/gpio/export";
constexpr std::string_view UNEXPORT = "/sys/class/gpio/unexport";

std::optional<std::uint32_t> parse_line(std::string_view bytes) {
    const std::string_view text = brovand_common::text::trim(bytes);
    std::uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// Consumes one use of a rule: its errno, or 0 when it no longer applies.
int take(int& times, int errnum) {
    if (times == 0) return 0;
    if (times > 0) --times;
    return errnum;
}

}  // namespace

std::shared_ptr<FakeSysfs> FakeSysfs::create(const brovand_common::sim::TempRoot& temp,
                                             std::shared_ptr<FakeHwClock> clock) {
    auto sysfs = std::shared_ptr<FakeSysfs>(new FakeSysfs(temp, std::move(clock)));
    temp.write(EXPORT, "");
    temp.write(UNEXPORT, "");
    return sysfs;
}

FakeSysfs::FakeSysfs(const brovand_common::sim::TempRoot& temp, std::shared_ptr<FakeHwClock> clock)
    : m_temp(temp), m_clock(std::move(clock)) {}

brovand_common::fs::Root FakeSysfs::root() { return m_temp.root().with_hooks(shared_from_this()); }

void FakeSysfs::add_gpio(std::uint32_t gpio, std::string_view value, std::string_view direction) {
    const std::string dir = fmt::format("/sys/class/gpio/gpio{}", gpio);
    m_temp.attribute(dir + "/direction", direction);
    m_temp.attribute(dir + "/value", value);
    m_temp.attribute(dir + "/edge", "none");
    bool active_low = false;
    {
        std::lock_guard lock(m_mutex);
        active_low = m_no_active_low.count(gpio) == 0;
    }
    if (active_low) m_temp.attribute(dir + "/active_low", "0");
}

void FakeSysfs::without_active_low(std::uint32_t gpio) {
    std::lock_guard lock(m_mutex);
    m_no_active_low.insert(gpio);
}

std::string FakeSysfs::gpio_attr(std::uint32_t gpio, std::string_view attr) const {
    std::string text = m_temp.read(fmt::format("/sys/class/gpio/gpio{}/{}", gpio, attr));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool FakeSysfs::gpio_exported(std::uint32_t gpio) const {
    return m_temp.exists(fmt::format("/sys/class/gpio/gpio{}", gpio));
}

void FakeSysfs::fail_writes(std::string_view path, int errnum, int times) {
    std::lock_guard lock(m_mutex);
    if (errnum == 0 || times == 0) {
        if (auto it = m_write_faults.find(path); it != m_write_faults.end()) m_write_faults.erase(it);
        return;
    }
    m_write_faults[std::string(path)] = {errnum, times};
}

void FakeSysfs::fail_export(std::uint32_t gpio, int errnum, int times) {
    std::lock_guard lock(m_mutex);
    if (errnum == 0 || times == 0) {
        m_export_faults.erase(gpio);
        return;
    }
    m_export_faults[gpio] = {errnum, times};
}

void FakeSysfs::script_reads(std::string_view path, std::vector<std::expected<std::string, int>> reads) {
    std::lock_guard lock(m_mutex);
    auto& queue = m_scripted[std::string(path)];
    for (auto& r : reads) queue.push_back(std::move(r));
}

void FakeSysfs::pin_read(std::string_view path, std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    if (text) {
        m_pinned[std::string(path)] = std::move(*text);
    } else if (auto it = m_pinned.find(path); it != m_pinned.end()) {
        m_pinned.erase(it);
    }
}

std::vector<FakeSysfs::Write> FakeSysfs::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::vector<FakeSysfs::Write> FakeSysfs::writes_under(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<Write> out;
    for (const Write& w : m_writes) {
        if (std::string_view(w.path).starts_with(prefix)) out.push_back(w);
    }
    return out;
}

void FakeSysfs::clear_writes() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

HwClock::Duration FakeSysfs::stamp() const { return m_clock ? m_clock->elapsed() : HwClock::Duration{}; }

void FakeSysfs::log_write(std::string_view path, std::string_view bytes, int error) {
    m_writes.push_back(Write{stamp(), std::string(path), std::string(bytes), error});
}

int FakeSysfs::before_write(std::string_view path, std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    int err = 0;
    if (auto it = m_write_faults.find(path); it != m_write_faults.end()) {
        err = take(it->second.times, it->second.errnum);
    }
    if (err == 0 && path == EXPORT) {
        if (auto line = parse_line(bytes)) {
            if (auto it = m_export_faults.find(*line); it != m_export_faults.end()) {
                err = take(it->second.times, it->second.errnum);
            }
            // The kernel refuses to export a line twice.
            if (err == 0 && m_temp.exists(fmt::format("/sys/class/gpio/gpio{}", *line))) err = EBUSY;
        } else {
            err = EINVAL;
        }
    }
    if (err != 0) log_write(path, bytes, err);
    return err;
}

void FakeSysfs::after_write(std::string_view path, std::string_view bytes) {
    {
        std::lock_guard lock(m_mutex);
        log_write(path, bytes, 0);
    }
    if (path == EXPORT) {
        if (auto line = parse_line(bytes)) add_gpio(*line);
    } else if (path == UNEXPORT) {
        if (auto line = parse_line(bytes)) {
            std::error_code ec;
            std::filesystem::remove_all(m_temp.path(fmt::format("/sys/class/gpio/gpio{}", *line)), ec);
        }
    }
}

std::optional<std::expected<std::string, int>> FakeSysfs::on_read(std::string_view path) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_scripted.find(path); it != m_scripted.end() && !it->second.empty()) {
        auto next = std::move(it->second.front());
        it->second.pop_front();
        return next;
    }
    if (auto it = m_pinned.find(path); it != m_pinned.end()) return std::expected<std::string, int>(it->second);
    return std::nullopt;
}

}  // namespace brovand_hal::sim

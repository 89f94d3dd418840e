/*
 * Simulates the kernel's sysfs GPIO tree in a temporary directory. root() returns a file root with
 * this object attached as its hooks: before_write() decides whether a write fails, after_write()
 * applies the effects of a successful one, and on_read() can replace the text of a read. m_level
 * holds the raw level of each line, and the value file shows it after active_low is applied. One
 * mutex guards the shared state, and helpers such as drive() and sync_value_file() expect the
 * caller to hold it.
 */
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
    // The whole trimmed text must be a number: "17" gives 17, while "17x", "-1" and an empty text
    // give nothing.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// "/sys/class/gpio/gpioN/attr" -> (N, attr).
std::optional<std::pair<std::uint32_t, std::string_view>> line_attr(std::string_view path) {
    constexpr std::string_view PREFIX = "/sys/class/gpio/gpio";
    if (!path.starts_with(PREFIX)) return std::nullopt;
    const std::string_view rest = path.substr(PREFIX.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view number = rest.substr(0, slash);
    std::uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A path such as "/sys/class/gpio/gpiochip0/base" has the prefix too, but is turned away here
    // because "chip0" is not a number.
    if (ec != std::errc() || ptr != number.data() + number.size() || number.empty()) return std::nullopt;
    // The attribute name is a view into path and is valid only as long as the caller's string.
    return std::pair{n, rest.substr(slash + 1)};
}

// The kernel's direction words, with the one trailing line feed it allows.
bool direction_word(std::string_view bytes) {
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    return bytes == "in" || bytes == "out" || bytes == "high" || bytes == "low";
}

// A value as the kernel parses it (any integer; nonzero is 1).
std::optional<int> value_level(std::string_view bytes) {
    const std::string_view text = brovand_common::text::trim(bytes);
    long v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // "0" gives 0, "5" and "-5" give 1, and "1x" gives nothing.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v != 0 ? 1 : 0;
}

// Consumes one use of a rule: its errno, or 0 when it no longer applies.
int take(int& times, int errnum) {
    // A positive count is used up, so 2 means two failures and then success. A negative count is
    // never reduced and fails until the rule is removed.
    if (times == 0) return 0;
    if (times > 0) --times;
    return errnum;
}

}  // namespace

std::shared_ptr<FakeSysfs> FakeSysfs::create(const brovand_common::sim::TempRoot& temp,
                                             std::shared_ptr<FakeHwClock> clock) {
    auto sysfs = std::shared_ptr<FakeSysfs>(new FakeSysfs(temp, std::move(clock)));
    // The control files must exist before callers can write to them.
    temp.write(EXPORT, "");
    temp.write(UNEXPORT, "");
    return sysfs;
}

FakeSysfs::FakeSysfs(const brovand_common::sim::TempRoot& temp, std::shared_ptr<FakeHwClock> clock)
    : m_temp(temp), m_clock(std::move(clock)) {}

// The object is passed as a shared pointer to itself, so it must be owned by one, as create()
// arranges.
brovand_common::fs::Root FakeSysfs::root() { return m_temp.root().with_hooks(shared_from_this()); }

void FakeSysfs::add_gpio(std::uint32_t gpio, std::string_view value, std::string_view direction) {
    std::lock_guard lock(m_mutex);
    add_gpio_locked(gpio, value, direction);
}

// Writes the attribute files of a line and sets its raw level. Expects m_mutex to be held, which
// lets after_write() use it during an export.
void FakeSysfs::add_gpio_locked(std::uint32_t gpio, std::string_view value, std::string_view direction) {
    const std::string dir = fmt::format("/sys/class/gpio/gpio{}", gpio);
    m_temp.attribute(dir + "/direction", direction);
    m_temp.attribute(dir + "/value", value);
    m_temp.attribute(dir + "/edge", "none");
    // The set is looked at only here, so without_active_low() has to be called before the line is
    // added or exported.
    if (m_no_active_low.count(gpio) == 0) m_temp.attribute(dir + "/active_low", "0");
    // Text that is not an integer counts as level 0.
    const int level = value_level(value).value_or(0);
    // An input shown at a level rests there: that is its pull.
    if (direction == "in") m_pull[gpio] = level;
    drive(gpio, level);
}

void FakeSysfs::without_active_low(std::uint32_t gpio) {
    std::lock_guard lock(m_mutex);
    m_no_active_low.insert(gpio);
}

void FakeSysfs::set_pull(std::uint32_t gpio, int level) {
    std::lock_guard lock(m_mutex);
    m_pull[gpio] = level != 0 ? 1 : 0;
    // A line whose direction file says "out" keeps its driven level, and the new pull takes effect
    // when it is next switched to "in".
    if (m_level.count(gpio) != 0 && !is_output(gpio)) {
        drive(gpio, m_pull[gpio]);
        sync_value_file(gpio);
    }
}

std::optional<int> FakeSysfs::level(std::uint32_t gpio) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_level.find(gpio); it != m_level.end()) return it->second;
    return std::nullopt;
}

std::vector<FakeSysfs::LevelChange> FakeSysfs::level_changes(std::uint32_t gpio) const {
    std::lock_guard lock(m_mutex);
    std::vector<LevelChange> out;
    for (const LevelChange& c : m_level_log) {
        if (c.gpio == gpio) out.push_back(c);
    }
    return out;
}

// Takes no lock itself, because level_changes() locks and returns a copy.
bool FakeSysfs::ever_at(std::uint32_t gpio, int level) const {
    for (const LevelChange& c : level_changes(gpio)) {
        if (c.level == level) return true;
    }
    return false;
}

void FakeSysfs::drive(std::uint32_t gpio, int level) {
    auto it = m_level.find(gpio);
    // Driving the present level again is no change, so 1, 1, 0 on a new line logs two entries. The
    // first level of a line is logged whatever it is.
    if (it != m_level.end() && it->second == level) return;
    m_level[gpio] = level;
    m_level_log.push_back(LevelChange{stamp(), gpio, level});
}

bool FakeSysfs::active_low_attr(std::uint32_t gpio) const {
    const std::string path = fmt::format("/sys/class/gpio/gpio{}/active_low", gpio);
    if (!m_temp.exists(path)) return false;
    return value_level(m_temp.read(path)).value_or(0) == 1;
}

bool FakeSysfs::is_output(std::uint32_t gpio) const {
    const std::string path = fmt::format("/sys/class/gpio/gpio{}/direction", gpio);
    if (!m_temp.exists(path)) return false;
    // after_write() turns "high" and "low" into "out" in the file, so this one word is enough to
    // compare with.
    return brovand_common::text::trim(m_temp.read(path)) == "out";
}

void FakeSysfs::sync_value_file(std::uint32_t gpio) {
    const auto it = m_level.find(gpio);
    if (it == m_level.end()) return;
    // Converts raw to logical: raw level 1 with active_low set shows as "0", and raw 0 shows as
    // "1".
    const int logical = it->second ^ (active_low_attr(gpio) ? 1 : 0);
    m_temp.attribute(fmt::format("/sys/class/gpio/gpio{}/value", gpio), logical != 0 ? "1" : "0");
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
    // A zero errnum or count removes the rule. A negative count keeps it in force until it is
    // removed.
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
    // Results are added to the queue, so a second call extends the script instead of replacing it.
    for (auto& r : reads) queue.push_back(std::move(r));
}

void FakeSysfs::pin_read(std::string_view path, std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    // Pinned text answers each read of the path until it is cleared with nullopt, but scripted
    // reads are used up first.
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

// Decides the outcome of a write, and the first error found wins: an injected fault for the path,
// then the checks on the text, then the export rules. Failures are logged here, and successes in
// after_write().
int FakeSysfs::before_write(std::string_view path, std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    int err = 0;
    if (auto it = m_write_faults.find(path); it != m_write_faults.end()) {
        err = take(it->second.times, it->second.errnum);
    }
    if (err == 0) {
        // Only direction and value texts are checked. Other attributes, active_low among them,
        // take any text.
        if (auto attr = line_attr(path)) {
            if (attr->second == "direction" && !direction_word(bytes)) err = EINVAL;
            if (attr->second == "value" && !value_level(bytes)) err = EINVAL;
        }
    }
    if (err == 0 && path == EXPORT) {
        if (auto line = parse_line(bytes)) {
            // An export fault is used up only when no path fault has already failed the write.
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
    std::lock_guard lock(m_mutex);
    log_write(path, bytes, 0);
    if (path == EXPORT) {
        if (auto line = parse_line(bytes)) {
            // Exporting changes nothing on the wire: a line left driven shows
            // as the output it still is, any other rests at its pull.
            if (m_left_driven.erase(*line) != 0) {
                // m_level still holds the level from before the unexport, so drive() sees no
                // change and the export adds nothing to the level log. The erase above uses up the
                // mark, so it counts for one export.
                add_gpio_locked(*line, m_level[*line] != 0 ? "1" : "0", "out");
            } else {
                const auto pull = m_pull.find(*line);
                // A line with no known pull rests at 0.
                add_gpio_locked(*line, pull != m_pull.end() && pull->second != 0 ? "1" : "0", "in");
            }
        }
        return;
    }
    if (path == UNEXPORT) {
        if (auto line = parse_line(bytes)) {
            // Must come before the directory is removed, because is_output() reads the direction
            // file.
            if (is_output(*line)) m_left_driven.insert(*line);
            std::error_code ec;
            // The error code form does not throw, and unexporting a line that has no directory
            // removes nothing.
            std::filesystem::remove_all(m_temp.path(fmt::format("/sys/class/gpio/gpio{}", *line)), ec);
        }
        return;
    }
    const auto attr = line_attr(path);
    // A write to any other path has no effect beyond the log entry.
    if (!attr) return;
    const auto [gpio, name] = *attr;
    if (name == "direction") {
        std::string_view word = bytes;
        if (word.ends_with('\n')) word.remove_suffix(1);
        if (word == "in") {
            const auto pull = m_pull.find(gpio);
            // An input is no longer driven, so it falls back to its pull, or to 0 without one.
            drive(gpio, pull != m_pull.end() ? pull->second : 0);
        } else {
            // "out" is "low": the kernel drives the raw level, whatever
            // active_low says.
            drive(gpio, word == "high" ? 1 : 0);
            // Left as "high" or "low", the file would make is_output() report an input.
            m_temp.attribute(fmt::format("/sys/class/gpio/gpio{}/direction", gpio), "out");
        }
        sync_value_file(gpio);
    } else if (name == "value") {
        // A value written to an input drives nothing.
        if (!is_output(gpio)) return;
        // Converts logical to raw: with active_low set, writing "1" drives 1 ^ 1 = 0. The sync
        // that follows then turns a text such as "5" into "1".
        drive(gpio, value_level(bytes).value_or(0) ^ (active_low_attr(gpio) ? 1 : 0));
        sync_value_file(gpio);
    } else if (name == "active_low") {
        // The wire keeps its level; only the logical value shown in the file flips.
        sync_value_file(gpio);
    }
}

std::optional<std::expected<std::string, int>> FakeSysfs::on_read(std::string_view path) {
    std::lock_guard lock(m_mutex);
    // The queue entry stays in the map once used up, hence the test for empty. Each read takes one
    // scripted result, then the pinned text applies, and nullopt means there is no override.
    if (auto it = m_scripted.find(path); it != m_scripted.end() && !it->second.empty()) {
        auto next = std::move(it->second.front());
        it->second.pop_front();
        return next;
    }
    if (auto it = m_pinned.find(path); it != m_pinned.end()) return std::expected<std::string, int>(it->second);
    return std::nullopt;
}

}  // namespace brovand_hal::sim

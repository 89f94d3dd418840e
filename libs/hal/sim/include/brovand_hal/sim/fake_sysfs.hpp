#pragma once
// A sysfs that behaves like the kernel's, laid over a TempRoot through the
// root's file hooks. Files are real files under the temp directory (tests lay
// them out with TempRoot::write/attribute); on top of that:
//  - writing N to "/sys/class/gpio/export" creates "gpioN" with direction
//    "in", value "0", active_low "0" and edge "none" (active_low left out for
//    lines marked so); "/sys/class/gpio/unexport" removes it;
//  - writes can be refused with an errno (once, a few times, or always), the
//    export of chosen lines too (EBUSY: claimed by a driver);
//  - reads of a path can be scripted (successive texts or errnos) or pinned
//    to a value whatever was written (a line that does not follow);
//  - every write, refused or not, is logged with the virtual time of the
//    clock given (zero without one);
//  - each line has a physical level driven as the kernel drives it: "out" and
//    "low" drive 0, "high" drives 1, a value write on an output drives the
//    value (inverted while active_low is "1"), "in" lets the line go to its
//    pulled level; the value file follows the level. Directions other than
//    those four and values that are no number are refused (EINVAL). A value
//    written to an input is kept in the file but drives nothing. Every level
//    change is logged, so a test sees a pulse that no final read shows.
//
// root() is the root to hand to the code under test; the TempRoot's own root
// has no hooks.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand_hal::sim {

class FakeSysfs final : public brovand_common::fs::FsHooks, public std::enable_shared_from_this<FakeSysfs> {
public:
    // Creates "/sys/class/gpio/export" and "/sys/class/gpio/unexport".
    [[nodiscard]] static std::shared_ptr<FakeSysfs> create(const brovand_common::sim::TempRoot& temp,
                                                           std::shared_ptr<FakeHwClock> clock = nullptr);

    // The root with this sysfs hooked in.
    [[nodiscard]] brovand_common::fs::Root root();

    // An exported line with its four attribute files.
    void add_gpio(std::uint32_t gpio, std::string_view value = "0", std::string_view direction = "in");
    // Lines whose export creates no active_low file.
    void without_active_low(std::uint32_t gpio);
    // The level an undriven (input) line rests at (its pull); default 0. An
    // input line moves to it at once.
    void set_pull(std::uint32_t gpio, int level);
    // The line's physical level now (nullopt: never exported or added).
    [[nodiscard]] std::optional<int> level(std::uint32_t gpio) const;
    struct LevelChange {
        HwClock::Duration at{};
        std::uint32_t gpio = 0;
        int level = 0;
    };
    // Every change of a line's physical level, in order (the level a line
    // starts at is the first entry).
    [[nodiscard]] std::vector<LevelChange> level_changes(std::uint32_t gpio) const;
    // Whether the line was ever at `level` since it was added or exported.
    [[nodiscard]] bool ever_at(std::uint32_t gpio, int level) const;
    // Attribute text as last written (trailing line feed removed).
    [[nodiscard]] std::string gpio_attr(std::uint32_t gpio, std::string_view attr) const;
    [[nodiscard]] bool gpio_exported(std::uint32_t gpio) const;

    // Writes to `path` fail with `errnum` for the next `times` writes (-1:
    // always; 0 removes the rule).
    void fail_writes(std::string_view path, int errnum, int times = -1);
    // Exporting `gpio` fails with `errnum` (EBUSY when claimed).
    void fail_export(std::uint32_t gpio, int errnum, int times = -1);
    // Reads of `path` return these, one per read, then the file again.
    void script_reads(std::string_view path, std::vector<std::expected<std::string, int>> reads);
    // Reads of `path` always return `text` (nullopt: back to the file).
    void pin_read(std::string_view path, std::optional<std::string> text);

    struct Write {
        HwClock::Duration at{};  // virtual time since the clock's start
        std::string path;
        std::string bytes;
        int error = 0;  // errno when refused
    };
    [[nodiscard]] std::vector<Write> writes() const;
    // Writes whose path starts with `prefix`.
    [[nodiscard]] std::vector<Write> writes_under(std::string_view prefix) const;
    void clear_writes();

    // Hooks.
    int before_write(std::string_view path, std::string_view bytes) override;
    void after_write(std::string_view path, std::string_view bytes) override;
    std::optional<std::expected<std::string, int>> on_read(std::string_view path) override;

private:
    FakeSysfs(const brovand_common::sim::TempRoot& temp, std::shared_ptr<FakeHwClock> clock);
    [[nodiscard]] HwClock::Duration stamp() const;
    void log_write(std::string_view path, std::string_view bytes, int error);
    void add_gpio_locked(std::uint32_t gpio, std::string_view value, std::string_view direction);
    // Lock held. Sets the physical level and logs a change.
    void drive(std::uint32_t gpio, int level);
    // Lock held. Rewrites the value file from the level and active_low.
    void sync_value_file(std::uint32_t gpio);
    [[nodiscard]] bool active_low_attr(std::uint32_t gpio) const;
    [[nodiscard]] bool is_output(std::uint32_t gpio) const;

    const brovand_common::sim::TempRoot& m_temp;
    std::shared_ptr<FakeHwClock> m_clock;
    mutable std::mutex m_mutex;
    struct FailRule {
        int errnum = 0;
        int times = -1;
    };
    std::map<std::string, FailRule, std::less<>> m_write_faults;
    std::map<std::uint32_t, FailRule> m_export_faults;
    std::map<std::string, std::deque<std::expected<std::string, int>>, std::less<>> m_scripted;
    std::map<std::string, std::string, std::less<>> m_pinned;
    std::set<std::uint32_t> m_no_active_low;
    std::map<std::uint32_t, int> m_pull;
    std::map<std::uint32_t, int> m_level;
    std::vector<LevelChange> m_level_log;
    std::set<std::uint32_t> m_left_driven;  // unexported while an output
    std::vector<Write> m_writes;
};

}  // namespace brovand_hal::sim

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
//    clock given (zero without one).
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
    std::vector<Write> m_writes;
};

}  // namespace brovand_hal::sim

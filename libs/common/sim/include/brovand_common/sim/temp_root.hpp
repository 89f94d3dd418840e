#pragma once
// A temporary directory standing in for "/": tests lay out device trees under
// logical paths ("/sys/class/gpio/gpio65/value") and hand root() to the code
// under test. Removed at scope end. Never "/" itself.

#include <filesystem>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>

namespace brovand_common::sim {

class TempRoot {
public:
    TempRoot();
    // A root at `dir` (made when missing) that outlives this object, for a
    // tree kept across runs; an empty path gives a fresh temporary root.
    explicit TempRoot(const std::filesystem::path& dir);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    [[nodiscard]] const fs::Root& root() const { return m_root; }
    // Real path of a logical one.
    [[nodiscard]] std::filesystem::path path(std::string_view logical) const;

    // Writes a file, creating its parent directories.
    void write(std::string_view logical, std::string_view content) const;
    // A sysfs-like attribute: the value followed by a line feed, as the
    // kernel shows it.
    void attribute(std::string_view logical, std::string_view value) const;
    void mkdir(std::string_view logical) const;
    // Executable file (for the command runner's program lookup).
    void executable(std::string_view logical, std::string_view script) const;

    // Permission faults. They only bite when the test is not running with
    // CAP_DAC_OVERRIDE (root in CI ignores them): check permissions_enforced().
    void make_read_only_dir(std::string_view logical) const;
    void make_unreadable(std::string_view logical) const;
    [[nodiscard]] bool permissions_enforced() const;

    [[nodiscard]] std::string read(std::string_view logical) const;
    [[nodiscard]] bool exists(std::string_view logical) const;

private:
    std::filesystem::path m_dir;
    fs::Root m_root;
    bool m_keep = false;
};

}  // namespace brovand_common::sim

#pragma once
// Register blocks and GPIO lines of a simulated control board, laid out under
// a TempRoot the way the kernel shows them:
//   /sys/class/uio/uioN/name  the block's name (left out for a nameless block)
//   /dev/uioN                 a 4096-byte regular file mapped as the block
//   /sys/class/gpio/gpioN/{direction,value,active_low}, /sys/class/gpio/export
// Registers are read and written through the file, so a test sees exactly
// what the code under test stored through its mapping.
//
// live_mappings() and open_descriptors() count, from the process's own
// /proc/self/maps and /proc/self/fd, the mappings and descriptors that still
// refer to the device file: a block that leaks its page or its descriptor on
// drop shows up there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>
#include <brovand_common/sim/temp_root.hpp>

namespace brovand_hal::sim {

class UioPage {
public:
    static constexpr std::uint32_t SIZE = 4096;

    // Creates the name file (none when `name` is nullopt) and a zeroed
    // 4096-byte device file.
    UioPage(const brovand_common::sim::TempRoot& root, std::uint8_t number, std::optional<std::string_view> name);

    // Word access through the file, on one descriptor the page opens once, so
    // that a process out of descriptors still reaches its registers; an
    // offset outside the page or misaligned fails the test.
    [[nodiscard]] std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value) const;
    [[nodiscard]] std::uint8_t number() const { return m_number; }
    // Real path of the device file.
    [[nodiscard]] const std::string& device_path() const { return m_device; }

    // Mappings of the device file alive in this process.
    [[nodiscard]] int live_mappings() const;
    // Descriptors of this process open on the device file, the page's own
    // left out.
    [[nodiscard]] int open_descriptors() const;

private:
    std::string m_device;
    std::uint8_t m_number;
    // Shared by copies of the page; closed with the last.
    std::shared_ptr<const brovand_common::fs::Fd> m_fd;
};

// An exported line: its directory with direction, value and active_low.
void export_gpio(const brovand_common::sim::TempRoot& root, std::uint32_t gpio, std::string_view value = "0",
                 std::string_view direction = "in");
// The line's attribute as the code under test left it (trailing line feed
// removed).
[[nodiscard]] std::string gpio_attr(const brovand_common::sim::TempRoot& root, std::uint32_t gpio,
                                    std::string_view attr);
// The export file, empty, so that writes to it succeed.
void gpio_export_file(const brovand_common::sim::TempRoot& root);

}  // namespace brovand_hal::sim

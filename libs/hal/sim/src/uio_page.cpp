#include <brovand_hal/sim/uio_page.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brovand_hal::sim {

UioPage::UioPage(const brovand_common::sim::TempRoot& root, std::uint8_t number,
                 std::optional<std::string_view> name)
    : m_number(number) {
    if (name) root.write(fmt::format("/sys/class/uio/uio{}/name", number), fmt::format("{}\n", *name));
    const std::string logical = fmt::format("/dev/uio{}", number);
    root.write(logical, std::string(SIZE, '\0'));
    m_device = std::filesystem::canonical(root.path(logical)).string();
    m_fd = std::make_shared<const brovand_common::fs::Fd>(::open(m_device.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(m_fd->ok()) << m_device;
}

namespace {
bool in_page(std::uint32_t offset) {
    const bool ok = offset % 4 == 0 && static_cast<std::uint64_t>(offset) + 4 <= UioPage::SIZE;
    EXPECT_TRUE(ok) << "offset " << offset << " is outside the 4096-byte page or misaligned";
    return ok;
}
}  // namespace

int UioPage::live_mappings() const {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    std::string line;
    while (std::getline(maps, line)) {
        // The path is the last column; a mapping of a deleted file has " (deleted)" after it.
        const auto pos = line.find(m_device);
        if (pos == std::string::npos) continue;
        const std::string_view rest = std::string_view(line).substr(pos + m_device.size());
        if (rest.empty() || rest == " (deleted)") ++count;
    }
    return count;
}

int UioPage::open_descriptors() const {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (entry.path().filename() == std::to_string(m_fd->get())) continue;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string() == m_device) ++count;
    }
    return count;
}

std::uint32_t UioPage::read(std::uint32_t offset) const {
    if (!in_page(offset)) return 0;
    std::uint32_t value = 0;
    if (!m_fd->ok()) return 0;
    EXPECT_EQ(::pread(m_fd->get(), &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
    return value;
}

void UioPage::write(std::uint32_t offset, std::uint32_t value) const {
    if (!in_page(offset)) return;
    if (!m_fd->ok()) return;
    EXPECT_EQ(::pwrite(m_fd->get(), &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
}

void export_gpio(const brovand_common::sim::TempRoot& root, std::uint32_t gpio, std::string_view value,
                 std::string_view direction) {
    root.attribute(fmt::format("/sys/class/gpio/gpio{}/direction", gpio), direction);
    root.attribute(fmt::format("/sys/class/gpio/gpio{}/value", gpio), value);
    root.attribute(fmt::format("/sys/class/gpio/gpio{}/active_low", gpio), "0");
}

std::string gpio_attr(const brovand_common::sim::TempRoot& root, std::uint32_t gpio, std::string_view attr) {
    std::string text = root.read(fmt::format("/sys/class/gpio/gpio{}/{}", gpio, attr));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void gpio_export_file(const brovand_common::sim::TempRoot& root) { root.write("/sys/class/gpio/export", ""); }

}  // namespace brovand_hal::sim

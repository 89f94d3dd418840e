#include <brovand_hal/sim/uio_page.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brovand_hal::sim {

UioPage::UioPage(const brovand_common::sim::TempRoot& root, std::uint8_t number, std::string_view name)
    : m_number(number) {
    root.write(fmt::format("/sys/class/uio/uio{}/name", number), fmt::format("{}\n", name));
    const std::string logical = fmt::format("/dev/uio{}", number);
    root.write(logical, std::string(4096, '\0'));
    m_device = root.path(logical).string();
}

std::uint32_t UioPage::read(std::uint32_t offset) const {
    std::uint32_t value = 0;
    const int fd = ::open(m_device.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << m_device;
    if (fd < 0) return 0;
    EXPECT_EQ(::pread(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
    ::close(fd);
    return value;
}

void UioPage::write(std::uint32_t offset, std::uint32_t value) const {
    const int fd = ::open(m_device.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << m_device;
    if (fd < 0) return;
    EXPECT_EQ(::pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
    ::close(fd);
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

#include <brovand_hal/uio.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::uio {

namespace {

constexpr std::string_view TARGET = "brovand_hal::uio";

using brovand_common::hex4;

}  // namespace

HalResult<UioDevice> UioDevice::open(const brovand_common::fs::Root& root, std::uint8_t uio) {
    const std::string device_path = fmt::format("/dev/uio{}", uio);
    const std::string name_path = fmt::format("/sys/class/uio/uio{}/name", uio);

    std::string name;
    if (auto text = brovand_common::fs::read_to_string(root, name_path)) {
        name = std::string(brovand_common::text::trim(*text));
    } else {
        name = fmt::format("uio{}", uio);
    }

    const std::string real = root.resolve(device_path).string();
    const int fd = brovand_common::fs::open_fd(real.c_str(), O_RDWR);
    if (fd < 0) return std::unexpected(HalError::device_open(device_path, OsError::from_errno(errno)));

    void* base = ::mmap(nullptr, UIO_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(HalError::mmap_failed(device_path, err));
    }

    BROVAND_DEBUG(TARGET, "Opened UIO device", blog::field("uio", uio), blog::text("name", name));
    return UioDevice(std::move(name), fd, base, uio);
}

HalResult<UioDevice> UioDevice::open(const HwEnv& env, std::uint8_t uio) { return open(env.root, uio); }

UioDevice::UioDevice(std::string name, int fd, void* base, std::uint8_t number)
    : m_name(std::move(name)), m_fd(fd), m_base(base), m_number(number) {}

UioDevice::UioDevice(UioDevice&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_base(std::exchange(other.m_base, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_number(other.m_number) {}

UioDevice& UioDevice::operator=(UioDevice&& other) noexcept {
    if (this != &other) {
        release();
        m_name = std::move(other.m_name);
        m_fd = std::exchange(other.m_fd, -1);
        m_base = std::exchange(other.m_base, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_number = other.m_number;
    }
    return *this;
}

UioDevice::~UioDevice() { release(); }

// Unmap first, then close: the page is released even though the kernel would
// keep the file referenced through the mapping after the close.
void UioDevice::release() noexcept {
    if (m_base != nullptr) ::munmap(m_base, UIO_MAP_SIZE);
    if (m_fd >= 0) ::close(m_fd);
    m_base = nullptr;
    m_size = 0;
    m_fd = -1;
}

void UioDevice::refused_read(std::uint32_t offset) const {
    BROVAND_ERROR(TARGET, "UIO read_reg refused: offset out of bounds or not 4-byte aligned (returning 0)",
                  blog::text("device", m_name), blog::display("offset", hex4(offset)),
                  blog::display("size", m_size));
}

void UioDevice::refused_write(std::uint32_t offset, std::uint32_t value) const {
    BROVAND_ERROR(TARGET, "UIO write_reg refused: offset out of bounds or not 4-byte aligned (skipping write)",
                  blog::text("device", m_name), blog::display("offset", hex4(offset)),
                  blog::display("size", m_size), blog::display("value", fmt::format("0x{:08X}", value)));
}

}  // namespace brovand_hal::uio

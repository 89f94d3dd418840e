#include <brovand_hal/i2c/device.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brovand_hal::i2c {
namespace {

int ioctl_result(int rc) { return rc < 0 ? -errno : 0; }

class KernelI2cDevice final : public I2cDevice {
public:
    explicit KernelI2cDevice(int fd) : m_fd(fd) {}
    ~KernelI2cDevice() override { ::close(m_fd); }
    KernelI2cDevice(const KernelI2cDevice&) = delete;
    KernelI2cDevice& operator=(const KernelI2cDevice&) = delete;

    int set_retries(int retries) override { return ioctl_result(::ioctl(m_fd, I2C_RETRIES, retries)); }
    int set_timeout(int ticks) override { return ioctl_result(::ioctl(m_fd, I2C_TIMEOUT, ticks)); }
    int select(std::uint16_t addr, bool force) override {
        return ioctl_result(::ioctl(m_fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<unsigned long>(addr)));
    }
    long read(std::span<std::uint8_t> buf) override {
        for (;;) {
            const ssize_t n = ::read(m_fd, buf.data(), buf.size());
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }
    long write(std::span<const std::uint8_t> bytes) override {
        for (;;) {
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }
    int rdwr(std::span<I2cMessage> messages) override {
        std::vector<i2c_msg> msgs;
        msgs.reserve(messages.size());
        for (const I2cMessage& m : messages) {
            msgs.push_back(i2c_msg{m.addr, m.flags, static_cast<__u16>(m.buf.size()), m.buf.data()});
        }
        i2c_rdwr_ioctl_data data{msgs.data(), static_cast<__u32>(msgs.size())};
        return ioctl_result(::ioctl(m_fd, I2C_RDWR, &data));
    }

private:
    int m_fd;
};

class HostI2cDevices final : public I2cDeviceOpener {
public:
    explicit HostI2cDevices(brovand_common::fs::Root root) : m_root(std::move(root)) {}

    std::expected<std::unique_ptr<I2cDevice>, int> open(std::uint8_t bus) override {
        const std::string real = m_root.resolve(fmt::format("/dev/i2c-{}", bus)).string();
        const int fd = brovand_common::fs::open_fd(real.c_str(), O_RDWR);
        if (fd < 0) return std::unexpected(errno);
        return std::make_unique<KernelI2cDevice>(fd);
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::shared_ptr<I2cDeviceOpener> host_i2c_devices(brovand_common::fs::Root root) {
    return std::make_shared<HostI2cDevices>(std::move(root));
}

}  // namespace brovand_hal::i2c

#include <brovand_hal/gpio_chip.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace brovand_hal::gpio {

static_assert(LINE_HANDLES_MAX == GPIOHANDLES_MAX);
static_assert(LINE_LABEL_SIZE == GPIO_MAX_NAME_SIZE);
static_assert(LINE_REQUEST_OUTPUT == GPIOHANDLE_REQUEST_OUTPUT);
static_assert(LINE_REQUEST_INPUT == GPIOHANDLE_REQUEST_INPUT);

void LineHandleRequest::set_label(std::string_view label) {
    consumer_label.fill('\0');
    const std::size_t n = std::min(label.size(), consumer_label.size() - 1);
    std::copy_n(label.data(), n, consumer_label.data());
}

std::string_view LineHandleRequest::label() const {
    const auto end = std::find(consumer_label.begin(), consumer_label.end(), '\0');
    return {consumer_label.data(), static_cast<std::size_t>(end - consumer_label.begin())};
}

namespace {

class HostLineHandle final : public GpioLineHandle {
public:
    explicit HostLineHandle(int fd) : m_fd(fd) {}
    ~HostLineHandle() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    HostLineHandle(const HostLineHandle&) = delete;
    HostLineHandle& operator=(const HostLineHandle&) = delete;

    [[nodiscard]] int fd() const override { return m_fd; }

    [[nodiscard]] int set_values(const LineHandleData& data) override {
        gpiohandle_data raw{};
        std::copy(data.values.begin(), data.values.end(), raw.values);
        if (::ioctl(m_fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &raw) < 0) return errno;
        return 0;
    }

private:
    int m_fd;
};

class HostChip final : public GpioChip {
public:
    explicit HostChip(int fd) : m_fd(fd) {}
    ~HostChip() override { ::close(m_fd); }
    HostChip(const HostChip&) = delete;
    HostChip& operator=(const HostChip&) = delete;

    [[nodiscard]] std::expected<std::unique_ptr<GpioLineHandle>, int> get_linehandle(
        LineHandleRequest& request) override {
        gpiohandle_request raw{};
        std::copy(request.lineoffsets.begin(), request.lineoffsets.end(), raw.lineoffsets);
        raw.flags = request.flags;
        std::copy(request.default_values.begin(), request.default_values.end(), raw.default_values);
        std::memcpy(raw.consumer_label, request.consumer_label.data(), sizeof raw.consumer_label);
        raw.lines = request.lines;
        raw.fd = request.fd;
        if (::ioctl(m_fd, GPIO_GET_LINEHANDLE_IOCTL, &raw) < 0) return std::unexpected(errno);
        request.fd = raw.fd;
        return std::make_unique<HostLineHandle>(raw.fd);
    }

private:
    int m_fd;
};

class HostChipOpener final : public GpioChipOpener {
public:
    explicit HostChipOpener(brovand_common::fs::Root root) : m_root(std::move(root)) {}

    [[nodiscard]] std::expected<std::unique_ptr<GpioChip>, OsError> open(std::string_view path) override {
        const std::string real = m_root.resolve(path).string();
        const int fd = brovand_common::fs::open_fd(real.c_str(), O_RDWR);
        if (fd < 0) return std::unexpected(OsError::from_errno(errno));
        return std::make_unique<HostChip>(fd);
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::shared_ptr<GpioChipOpener> host_gpio_chips(brovand_common::fs::Root root) {
    return std::make_shared<HostChipOpener>(std::move(root));
}

}  // namespace brovand_hal::gpio

#include <brovand_hal/gpio.hpp>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>

namespace brovand_hal {

void real_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace brovand_hal

namespace brovand_hal::gpio {

std::string line_dir(std::uint32_t gpio) { return fmt::format("/sys/class/gpio/gpio{}", gpio); }

std::string attr_path(std::uint32_t gpio, std::string_view attr) {
    return fmt::format("/sys/class/gpio/gpio{}/{}", gpio, attr);
}

bool is_exported(const brovand_common::fs::Root& root, std::uint32_t gpio) {
    return brovand_common::fs::exists(root, line_dir(gpio));
}

OsStatus write_existing(const brovand_common::fs::Root& root, std::string_view path, std::string_view bytes) {
    brovand_common::fs::FsHooks* hooks = root.hooks();
    if (hooks != nullptr) {
        if (const int err = hooks->before_write(path, bytes)) return std::unexpected(OsError::from_errno(err));
    }
    const std::string real = root.resolve(path).string();
    const int fd = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(OsError::from_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(OsError::from_errno(errno));
    if (hooks != nullptr) hooks->after_write(path, bytes);
    return {};
}

OsStatus write_attr(const brovand_common::fs::Root& root, std::uint32_t gpio, std::string_view attr,
                    std::string_view value) {
    return gpio::write_existing(root, attr_path(gpio, attr), value);
}

OsStatus export_line(const brovand_common::fs::Root& root, std::uint32_t gpio) {
    return gpio::write_existing(root, EXPORT_PATH, fmt::format("{}", gpio));
}

std::expected<std::string, OsError> read_value(const brovand_common::fs::Root& root, std::uint32_t gpio) {
    if (brovand_common::fs::FsHooks* hooks = root.hooks()) {
        if (auto scripted = hooks->on_read(attr_path(gpio, "value"))) {
            if (!*scripted) return std::unexpected(OsError::from_errno(scripted->error()));
            return std::string(brovand_common::text::trim(**scripted));
        }
    }
    const std::string real = root.resolve(attr_path(gpio, "value")).string();
    const brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return std::unexpected(OsError::from_errno(errno));
    std::string content;
    if (const int err = brovand_common::fs::read_all(fd.get(), content)) return std::unexpected(OsError::from_errno(err));
    return std::string(brovand_common::text::trim(content));
}

}  // namespace brovand_hal::gpio

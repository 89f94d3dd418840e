#include <brovand_hal/gpio_edge.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace brovand_hal::gpio {

namespace {

class HostEdgeSource final : public EdgeSource {
public:
    explicit HostEdgeSource(int fd) : m_fd(fd) {}

    void rearm() override {
        if (::lseek(m_fd.get(), 0, SEEK_SET) < 0) return;
        char discard[8];
        // The content does not matter; reading it is what clears the edge.
        [[maybe_unused]] const ssize_t n = ::read(m_fd.get(), discard, sizeof discard);
    }

    std::expected<EdgeWake, OsError> wait(std::chrono::milliseconds timeout) override {
        pollfd p{};
        p.fd = m_fd.get();
        p.events = POLLPRI | POLLERR;
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
        const int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0) {
            if (errno == EINTR) return EdgeWake::Interrupted;
            return std::unexpected(OsError::from_errno(errno));
        }
        if (r == 0) return EdgeWake::Timeout;
        if ((p.revents & (POLLPRI | POLLERR)) != 0) return EdgeWake::Edge;
        return EdgeWake::Other;
    }

private:
    brovand_common::fs::Fd m_fd;
};

class HostEdgeWaiter final : public EdgeWaiter {
public:
    explicit HostEdgeWaiter(brovand_common::fs::Root root) : m_root(std::move(root)) {}

    std::expected<std::unique_ptr<EdgeSource>, OsError> open(std::string_view path) override {
        const int fd = brovand_common::fs::open_fd(m_root.resolve(path).c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return std::unexpected(OsError::from_errno(errno));
        return std::make_unique<HostEdgeSource>(fd);
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::shared_ptr<EdgeWaiter> host_edge_waiter(brovand_common::fs::Root root) {
    return std::make_shared<HostEdgeWaiter>(std::move(root));
}

}  // namespace brovand_hal::gpio

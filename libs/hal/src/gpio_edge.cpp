#include <brovand_hal/gpio_edge.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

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

    [[nodiscard]] int fd() const { return m_fd.get(); }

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

    // One poll over every line's file.
    std::expected<AnyEdgeWake, OsError> wait_any(std::span<EdgeSource* const> sources,
                                                 std::chrono::milliseconds timeout) override {
        std::vector<pollfd> polls(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            polls[i].fd = static_cast<HostEdgeSource*>(sources[i])->fd();
            polls[i].events = POLLPRI | POLLERR;
        }
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
        const int r = ::poll(polls.data(), polls.size(), static_cast<int>(ms));
        if (r < 0) {
            if (errno == EINTR) return AnyEdgeWake{0, EdgeWake::Interrupted};
            return std::unexpected(OsError::from_errno(errno));
        }
        if (r == 0) return AnyEdgeWake{0, EdgeWake::Timeout};
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if ((polls[i].revents & (POLLPRI | POLLERR)) != 0) return AnyEdgeWake{i, EdgeWake::Edge};
        }
        return AnyEdgeWake{0, EdgeWake::Other};
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::expected<AnyEdgeWake, OsError> EdgeWaiter::wait_any(std::span<EdgeSource* const> sources,
                                                         std::chrono::milliseconds timeout) {
    if (sources.size() != 1) return std::unexpected(OsError::from_errno(ENOSYS));
    auto wake = sources[0]->wait(timeout);
    if (!wake) return std::unexpected(wake.error());
    return AnyEdgeWake{0, *wake};
}

std::shared_ptr<EdgeWaiter> host_edge_waiter(brovand_common::fs::Root root) {
    return std::make_shared<HostEdgeWaiter>(std::move(root));
}

}  // namespace brovand_hal::gpio

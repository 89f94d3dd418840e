#include <brovand_hal/sim/chain_pty_peer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace brovand_hal::sim {

std::unique_ptr<ChainPtyPeer> ChainPtyPeer::create(const brovand_common::sim::TempRoot& temp,
                                                   std::string_view device) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "posix_openpt failed: " << std::strerror(errno);
        if (master >= 0) ::close(master);
        return nullptr;
    }
    const char* name = ::ptsname(master);
    const std::string slave_path = name != nullptr ? name : "";
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ADD_FAILURE() << "open " << slave_path << " failed: " << std::strerror(errno);
        ::close(master);
        return nullptr;
    }
    struct termios t {};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        (void)::tcsetattr(slave, TCSANOW, &t);
    }
    const int flags = ::fcntl(master, F_GETFL);
    (void)::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    std::unique_ptr<ChainPtyPeer> peer(new ChainPtyPeer(temp, master, slave, slave_path));
    peer->link(device);
    return peer;
}

ChainPtyPeer::ChainPtyPeer(const brovand_common::sim::TempRoot& temp, int master, int slave, std::string slave_path)
    : m_temp(temp), m_master(master), m_slave(slave), m_slave_path(std::move(slave_path)) {}

ChainPtyPeer::~ChainPtyPeer() {
    stop();
    ::close(m_slave);
    ::close(m_master);
}

void ChainPtyPeer::link(std::string_view device) const {
    const auto real = m_temp.path(device);
    std::error_code ec;
    std::filesystem::create_directories(real.parent_path(), ec);
    std::filesystem::remove(real, ec);
    std::filesystem::create_symlink(m_slave_path, real, ec);
    if (ec) ADD_FAILURE() << "symlink " << real << ": " << ec.message();
}

void ChainPtyPeer::set_script(std::shared_ptr<ChainReplyScript> script) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

// Writes what the line takes now; -1 after a failed write.
std::ptrdiff_t ChainPtyPeer::write_some(std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN) {
            ADD_FAILURE() << "pty write failed: " << std::strerror(errno);
            return -1;
        } else {
            break;
        }
    }
    return static_cast<std::ptrdiff_t>(done);
}

void ChainPtyPeer::inject(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    send_locked(bytes);
}

// Never waits for the host to read: the thread that pumps may be the one
// that would read (the host's own clock), or the host may have stopped
// reading for good. What the line does not take now is held, behind what is
// held already, and goes out as the host makes room.
void ChainPtyPeer::send_locked(std::span<const std::uint8_t> bytes) { hold_locked(bytes); }

void ChainPtyPeer::hold_locked(std::span<const std::uint8_t> bytes) {
    if (m_record_sent) m_sent.insert(m_sent.end(), bytes.begin(), bytes.end());
    m_held.insert(m_held.end(), bytes.begin(), bytes.end());
    flush_held_locked();
}

void ChainPtyPeer::flush_held_locked() {
    const std::ptrdiff_t n = write_some(m_held);
    // A failed line drops what it holds: nothing more reaches the host.
    m_held.erase(m_held.begin(), n < 0 ? m_held.end() : m_held.begin() + n);
}

void ChainPtyPeer::offer(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    hold_locked(bytes);
}

std::size_t ChainPtyPeer::held() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void ChainPtyPeer::pump_locked() {
    flush_held_locked();
    std::array<std::uint8_t, 512> buf{};
    for (;;) {
        const ssize_t n = ::read(m_master, buf.data(), buf.size());
        if (n <= 0) break;
        const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
        m_received.insert(m_received.end(), got.begin(), got.end());
        std::vector<Bytes> answer;
        m_checker.feed(got, [&](std::span<const std::uint8_t> payload) {
            if (!m_script) return;
            auto pieces = m_script->on_command(payload);
            answer.insert(answer.end(), pieces.begin(), pieces.end());
        });
        for (const Bytes& piece : answer) send_locked(piece);
    }
}

void ChainPtyPeer::pump() {
    std::lock_guard lock(m_mutex);
    pump_locked();
}

Bytes ChainPtyPeer::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void ChainPtyPeer::record_sent(bool on) {
    std::lock_guard lock(m_mutex);
    m_record_sent = on;
}

Bytes ChainPtyPeer::sent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

int ChainPtyPeer::good_frames() const {
    std::lock_guard lock(m_mutex);
    return m_checker.good_frames();
}

int ChainPtyPeer::bad_frames() const {
    std::lock_guard lock(m_mutex);
    return m_checker.bad_frames();
}

int ChainPtyPeer::unread_by_host() const {
    int n = 0;
    if (::ioctl(m_slave, FIONREAD, &n) != 0) return -1;
    return n;
}

void ChainPtyPeer::start(bool babble) {
    if (m_running.exchange(true)) return;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        m_running = false;
        return;
    }
    m_thread = std::thread([this, babble] {
        static constexpr std::uint8_t GARBAGE[64] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x77, 0x88,
                                                     0x99, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02};
        while (m_running.load()) {
            short events = POLLIN;
            {
                // Held bytes go out as soon as the host makes room.
                std::lock_guard lock(m_mutex);
                if (!m_held.empty()) events |= POLLOUT;
            }
            struct pollfd p[2] = {{m_master, events, 0}, {m_wake[0], POLLIN, 0}};
            // Babbling polls briefly so the queue is refilled as the host reads.
            (void)::poll(p, 2, babble ? 1 : -1);
            if ((p[1].revents & POLLIN) != 0) break;
            std::lock_guard lock(m_mutex);
            pump_locked();
            if (babble && unread_by_host() < 512) send_locked(GARBAGE);
        }
    });
}

void ChainPtyPeer::stop() {
    if (!m_running.exchange(false)) return;
    const char b = 1;
    (void)!::write(m_wake[1], &b, 1);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_wake[0] = m_wake[1] = -1;
}

int ChainPtyPeer::find_host_fd() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::atoi(it->path().filename().c_str());
        if (fd == m_slave || fd == m_master) continue;
        std::error_code rec;
        if (std::filesystem::read_symlink(it->path(), rec).string() == m_slave_path) return fd;
    }
    return -1;
}

}  // namespace brovand_hal::sim

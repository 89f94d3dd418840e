#include <brovand_common/sim/loopback_port.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace brovand_common::sim {

namespace {

// The kernel hands out ports for bind(0) and for outgoing connections from
// its ephemeral range (32768-60999 by default). A port picked there and
// released can be taken by another test's connection before the daemon under
// test binds it, seconds later after its bring-up (seen: the API's bind
// failing with "Address already in use"). Tests take their ports from below
// that range, in turn across all test processes, through a counter kept in a
// locked file.
constexpr std::uint16_t FIRST_PORT = 20000;
constexpr std::uint16_t PORT_COUNT = 12000;

bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t ephemeral_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

std::string loopback_port_counter_path() {
    if (const char* shared = std::getenv("BROVAND_TEST_PORTS"); shared != nullptr && *shared != '\0') return shared;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brovand-test-ports";
}

std::uint16_t free_loopback_port() {
    const int fd = ::open(loopback_port_counter_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ephemeral_port();
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return ephemeral_port();
    }
    char text[16] = {};
    const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    unsigned counter = 0;
    if (n > 0) std::from_chars(text, text + n, counter);
    std::uint16_t port = 0;
    for (unsigned tries = 0; tries < PORT_COUNT && port == 0; ++tries) {
        const auto candidate = static_cast<std::uint16_t>(FIRST_PORT + counter % PORT_COUNT);
        counter = (counter + 1) % PORT_COUNT;
        if (bindable(candidate)) port = candidate;
    }
    const std::string next = std::to_string(counter);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) < 0) {
        // A lost write only means the next pick starts from an earlier port,
        // which is still checked free.
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return port != 0 ? port : ephemeral_port();
}

}  // namespace brovand_common::sim

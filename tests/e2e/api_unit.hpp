#pragma once
// The built daemon started idle-first (mining off) under a temporary root,
// with its HTTP API on a free loopback port, and a minimal HTTP/1.1 client
// for it: one request per connection, read to the end.
#include "daemon_process.hpp"

#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_e2e {

struct HttpAnswer {
    int status = 0;
    // Header names lower-cased.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

using brovand_common::sim::free_loopback_port;

// Sends `raw` on a new connection and reads until the server closes it or
// `timeout_ms` pass without a byte. Nothing when the connection failed.
inline std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view raw, int timeout_ms = 10'000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < raw.size()) {
        const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    for (;;) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// Status, headers and the rest as the body; status 0 when no answer came.
inline HttpAnswer parse_answer(const std::string& raw) {
    HttpAnswer a;
    const std::size_t end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos || raw.size() < 12) return a;
    a.status = std::stoi(raw.substr(9, 3));
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line);
        const std::string field = raw.substr(line, next - line);
        const std::size_t colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        a.headers.emplace_back(std::move(name), std::move(value));
        line = next + 2;
    }
    a.body = raw.substr(end + 4);
    return a;
}

inline HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nConnection: close\r\n";
    for (const auto& [n, v] : headers) raw += n + ": " + v + "\r\n";
    if (method != "GET" && method != "HEAD") raw += "Content-Length: 0\r\n";
    raw += "\r\n";
    return parse_answer(exchange_raw(port, raw).value_or(""));
}

// curl's -i output (headers and body), or status 0 when curl failed.
inline HttpAnswer curl(std::uint16_t port, std::string_view target, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"curl", "--path-as-is", "--silent", "--include", "--max-time", "20"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(target));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "curl failed for " << target;
        return {};
    }
    return parse_answer(text);
}

// Runs one of the Python clients in tests/e2e/clients with Debian's
// interpreter (its modules are Debian's); its exit status and output.
struct ClientRun {
    int status = -1;
    std::string output;
};
inline ClientRun run_python_client(std::string_view script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 " + brovand_common::sim::test_path_from_env("BROVAND_E2E_CLIENTS") + "/" +
                          std::string(script);
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>&1";
    ClientRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    run.status = pclose(pipe);
    return run;
}

// The daemon with mining off and its API on loopback; `serving` tells
// whether the HTTP server answers requests in this build.
class ApiUnit {
public:
    explicit ApiUnit(std::string extra_config = {}) : m_port(free_loopback_port()), m_cgminer_port(free_loopback_port()) {
        m_root.write("/data/brovand.toml", "[mining]\nenabled = false\n\n[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " +
                                               std::to_string(m_port) +
                                               "\ncgminer_port = " + std::to_string(m_cgminer_port) + "\n" +
                                               extra_config);
    }

    // Starts the daemon and waits until it has settled with the API up.
    void start() {
        m_daemon = std::make_unique<Daemon>(m_root, std::vector<std::string>{});
        ASSERT_TRUE(m_daemon->wait_for("Waiting for SIGTERM.")) << m_daemon->err() << m_daemon->out();
        // The listener binds on its own task: wait for a connection to be
        // taken, reading the daemon's output meanwhile.
        for (int i = 0; i < 100 && !exchange_raw(m_port, "", 0); ++i) (void)m_daemon->wait_for("\x01", std::chrono::milliseconds(50));
        m_serving = http_request(m_port, "GET", "/").status != 0;
    }

    ~ApiUnit() {
        if (m_daemon) {
            m_daemon->terminate();
            EXPECT_EQ(m_daemon->finish(), 0) << m_daemon->err();
        }
    }

    ApiUnit(const ApiUnit&) = delete;
    ApiUnit& operator=(const ApiUnit&) = delete;

    [[nodiscard]] const TempRoot& root() const { return m_root; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::uint16_t cgminer_port() const { return m_cgminer_port; }
    [[nodiscard]] bool serving() const { return m_serving; }

private:
    TempRoot m_root;
    std::uint16_t m_port;
    std::uint16_t m_cgminer_port;
    std::unique_ptr<Daemon> m_daemon;
    bool m_serving = false;
};

}  // namespace brovand_e2e

// The API servers under load, over loopback TCP, against a minimal server
// that answers the same bytes with as many threads, in the same run.
//
// GET /api/status on keep-alive connections (1, 10, 50, 100 of them, each
// from an address of its own, as distinct dashboards are): the daemon's
// HTTP server (its router, guard and status handler over a three-chain
// unit's runtime state, on a runtime of as many workers as the process may
// use cores, at most two, which spreads the connections over single-worker
// lanes, one per core, at most four) against nginx serving the same body as
// a static file with as many worker processes as the daemon has lanes, and
// against an epoll server writing the same answer with as many threads. Goals: requests per second at least 0.5x nginx's at every
// N (counter "x_nginx", checked; where no nginx is found, the minimal server
// stands in: "x_minimal", reported), and the 99th percentile round trip at
// most 20 ms at N = 100 (counter "p99_ms", checked). nginx is the program
// BROVAND_NGINX names (scripts/deps unpacks one under .deps/), else
// /usr/sbin/nginx.
//
// The cgminer "summary": one connection per request, eight at a time, the
// daemon's listener against a minimal server writing the same reply. Goal:
// at least 0.8x its requests per second ("x_minimal", checked).
//
// The load comes from client threads in the same process (as many as the
// daemon's runtime has workers), so the figures are of the whole machine's time;
// the ratio holds because every server carries the same client.

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "status_unit.hpp"

#include <brovand_api/server.hpp>
#include <brovand_common/runtime.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using brovand_common::runtime::Task;

constexpr std::string_view STATUS_REQUEST =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
constexpr std::string_view SUMMARY_REQUEST = R"({"command":"summary"})";
constexpr auto PHASE = std::chrono::milliseconds(120);
constexpr auto WARM_UP = std::chrono::milliseconds(20);

std::size_t server_threads() { return std::min<std::size_t>(brovand_common::runtime::available_parallelism(), 2); }

// The single-worker lanes the daemon's HTTP server spreads its connections
// over: one per core the process may use, at most four, none on one core
// (then the runtime's worker serves them). The baselines get as many
// threads or worker processes, so that each server has the same cores.
std::size_t http_threads() {
    const std::size_t cores = brovand_common::runtime::available_parallelism();
    return cores >= 2 ? std::min<std::size_t>(cores, 4) : 1;
}

// 127.0.1.x, x from 1: a source address of its own for each group of
// connections, under the daemon's per-address limits.
sockaddr_in source_address(std::size_t index) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127U << 24) | (1U << 8) | static_cast<std::uint32_t>(1 + index % 250));
    return a;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Two free ports, both held while they are chosen.
std::pair<std::uint16_t, std::uint16_t> free_ports() {
    std::uint16_t ports[2] = {};
    int fds[2] = {};
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        (void)::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        (void)::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
        ports[i] = ntohs(a.sin_port);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return {ports[0], ports[1]};
}

int connect_from(std::size_t source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from = source_address(source);
    sockaddr_in to = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            std::this_thread::yield();
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The length of the HTTP answer at the front of `buffer` once it is whole.
std::optional<std::size_t> answer_length(std::string_view buffer) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view head = buffer.substr(0, end);
    const std::size_t at = head.find("content-length: ");
    const std::size_t at2 = at == std::string_view::npos ? head.find("Content-Length: ") : at;
    if (at2 == std::string_view::npos) return std::nullopt;
    const std::size_t length = std::strtoul(head.data() + at2 + 16, nullptr, 10);
    if (buffer.size() < end + 4 + length) return std::nullopt;
    return end + 4 + length;
}

// One blocking exchange on a fresh keep-alive connection: the whole answer.
std::string first_answer(int fd) {
    if (!write_all(fd, STATUS_REQUEST)) return {};
    std::string buffer;
    char chunk[8192];
    for (;;) {
        if (const auto length = answer_length(buffer)) return buffer.substr(0, *length);
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

struct Load {
    double per_second = 0;
    double p99_ms = 0;
    // The server's processor time per request and its cores in use: the
    // process's time less the client threads' own.
    double server_cpu_us = 0;
    double server_cores = 0;
    bool failed = false;
};

double cpu_seconds(int who) {
    rusage u{};
    (void)::getrusage(who, &u);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double percentile_99(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    const std::size_t at = samples.size() * 99 / 100;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at];
}

// `connections` keep-alive clients, spread over `threads` epoll loops, each
// sending its next request once its answer is whole. A server in another
// process gives its own processor time (`server_cpu`); otherwise it is this
// process's time less the clients'.
Load keep_alive_load(std::uint16_t port, std::size_t connections, std::size_t threads,
                     const std::function<double()>& server_cpu_seconds = {}) {
    struct Conn {
        int fd = -1;
        std::string buffer;
        Clock::time_point sent;
    };
    std::vector<std::vector<Conn>> groups(threads);
    for (std::size_t i = 0; i < connections; ++i) {
        int fd = -1;
        // A slot the server frees as it notices a closed connection may
        // still be held: the connection is closed at once, so try again.
        for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
            fd = connect_from(i / 8, port);
            if (fd >= 0 && first_answer(fd).empty()) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) {
            for (auto& g : groups) {
                for (auto& c : g) ::close(c.fd);
            }
            return Load{.failed = true};
        }
        (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
        groups[i % threads].push_back(Conn{fd, {}, {}});
    }
    std::atomic<bool> failed{false};
    std::vector<std::size_t> counts(threads);
    std::vector<std::size_t> answered(threads);
    std::vector<double> client_cpu(threads);
    std::vector<std::vector<double>> latencies(threads);
    const double process_cpu_before = cpu_seconds(RUSAGE_SELF);
    const double external_cpu_before = server_cpu_seconds ? server_cpu_seconds() : 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point counted_from = start + WARM_UP;
    const Clock::time_point end = counted_from + PHASE;
    auto drive = [&](std::size_t t) {
        std::vector<Conn>& mine = groups[t];
        if (mine.empty()) return;
        const double cpu_before = cpu_seconds(RUSAGE_THREAD);
        const int ep = ::epoll_create1(0);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            (void)::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i].fd, &ev);
            mine[i].sent = Clock::now();
            if (!write_all(mine[i].fd, STATUS_REQUEST)) failed = true;
        }
        latencies[t].reserve(1 << 16);
        std::vector<epoll_event> events(mine.size());
        char chunk[16384];
        while (!failed) {
            const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            const Clock::time_point now = Clock::now();
            if (now >= end) break;
            for (int e = 0; e < n; ++e) {
                Conn& c = mine[events[static_cast<std::size_t>(e)].data.u64];
                const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    failed = true;
                    break;
                }
                if (got < 0) continue;
                c.buffer.append(chunk, static_cast<std::size_t>(got));
                const auto length = answer_length(c.buffer);
                if (!length) continue;
                c.buffer.erase(0, *length);
                ++answered[t];
                const Clock::time_point done = Clock::now();
                if (done >= counted_from) {
                    ++counts[t];
                    latencies[t].push_back(std::chrono::duration<double, std::milli>(done - c.sent).count());
                }
                c.sent = done;
                if (!write_all(c.fd, STATUS_REQUEST)) failed = true;
            }
        }
        ::close(ep);
        client_cpu[t] = cpu_seconds(RUSAGE_THREAD) - cpu_before;
    };
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < threads; ++t) clients.emplace_back(drive, t);
    for (auto& c : clients) c.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double server_cpu = server_cpu_seconds ? server_cpu_seconds() - external_cpu_before
                                           : cpu_seconds(RUSAGE_SELF) - process_cpu_before;
    for (auto& g : groups) {
        for (auto& c : g) ::close(c.fd);
    }
    Load load;
    load.failed = failed;
    std::size_t total = 0;
    std::size_t all_answered = 0;
    std::vector<double> all;
    for (std::size_t t = 0; t < threads; ++t) {
        total += counts[t];
        all_answered += answered[t];
        if (!server_cpu_seconds) server_cpu -= client_cpu[t];
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    }
    load.server_cpu_us = all_answered == 0 ? 0 : server_cpu * 1e6 / static_cast<double>(all_answered);
    load.server_cores = server_cpu / wall;
    load.per_second = static_cast<double>(total) / std::chrono::duration<double>(PHASE).count();
    load.p99_ms = percentile_99(all);
    return load;
}

// `parallel` clients each connecting, sending one request and reading the
// reply to the server's close, in a loop.
Load one_shot_load(std::uint16_t port, std::size_t parallel) {
    std::atomic<bool> failed{false};
    std::vector<std::size_t> counts(parallel);
    std::vector<std::size_t> answered(parallel);
    std::vector<double> client_cpu(parallel);
    const double process_cpu_before = cpu_seconds(RUSAGE_SELF);
    const Clock::time_point start = Clock::now();
    const Clock::time_point counted_from = start + WARM_UP;
    const Clock::time_point end = counted_from + PHASE;
    auto drive = [&](std::size_t t) {
        const double cpu_before = cpu_seconds(RUSAGE_THREAD);
        char chunk[16384];
        while (!failed) {
            const Clock::time_point began = Clock::now();
            if (began >= end) break;
            const int fd = connect_from(t, port);
            if (fd < 0 || !write_all(fd, SUMMARY_REQUEST)) {
                if (fd >= 0) ::close(fd);
                failed = true;
                break;
            }
            std::size_t total = 0;
            for (;;) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
            ::close(fd);
            if (total == 0) {
                failed = true;
                break;
            }
            ++answered[t];
            if (began >= counted_from) ++counts[t];
        }
        client_cpu[t] = cpu_seconds(RUSAGE_THREAD) - cpu_before;
    };
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < parallel; ++t) clients.emplace_back(drive, t);
    for (auto& c : clients) c.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double server_cpu = cpu_seconds(RUSAGE_SELF) - process_cpu_before;
    std::size_t total = 0;
    std::size_t all_answered = 0;
    for (std::size_t t = 0; t < parallel; ++t) {
        total += counts[t];
        all_answered += answered[t];
        server_cpu -= client_cpu[t];
    }
    return Load{.per_second = static_cast<double>(total) / std::chrono::duration<double>(PHASE).count(),
                .server_cpu_us = all_answered == 0 ? 0 : server_cpu * 1e6 / static_cast<double>(all_answered),
                .server_cores = server_cpu / wall,
                .failed = failed};
}

// The baseline: `threads` epoll loops sharing one listener, each answering
// every request it reads with `answer`. Keep-alive: an answer per request
// head; one-shot: an answer per connection once the request is in, then the
// close.
class MinimalServer {
public:
    MinimalServer(std::string answer, bool one_shot, std::size_t threads)
        : m_answer(std::move(answer)), m_one_shot(one_shot) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        (void)::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        (void)::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::listen(m_listener, 1024);
        socklen_t len = sizeof a;
        (void)::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        for (std::size_t t = 0; t < threads; ++t) m_threads.emplace_back([this] { loop(); });
    }
    ~MinimalServer() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        ::close(m_listener);
    }
    MinimalServer(const MinimalServer&) = delete;
    MinimalServer& operator=(const MinimalServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    void loop() {
        const int ep = ::epoll_create1(0);
        epoll_event lev{};
        lev.events = EPOLLIN | EPOLLEXCLUSIVE;
        lev.data.fd = m_listener;
        (void)::epoll_ctl(ep, EPOLL_CTL_ADD, m_listener, &lev);
        std::vector<std::string> pending(4096);
        epoll_event events[128];
        char chunk[16384];
        while (!m_stop) {
            const int n = ::epoll_wait(ep, events, 128, 20);
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                if (fd == m_listener) {
                    for (;;) {
                        const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
                        if (c < 0) break;
                        const int one = 1;
                        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        (void)::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                        if (static_cast<std::size_t>(c) >= pending.size()) pending.resize(c + 1);
                        pending[c].clear();
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (got <= 0) {
                    ::close(fd);
                    continue;
                }
                std::string& buffer = pending[fd];
                buffer.append(chunk, static_cast<std::size_t>(got));
                if (m_one_shot) {
                    if (buffer.find('}') == std::string::npos && buffer.find('\n') == std::string::npos) continue;
                    (void)write_all(fd, m_answer);
                    ::close(fd);
                    continue;
                }
                std::size_t at = 0;
                for (std::size_t end; (end = buffer.find("\r\n\r\n", at)) != std::string::npos; at = end + 4) {
                    (void)write_all(fd, m_answer);
                }
                buffer.erase(0, at);
            }
        }
        ::close(ep);
    }

    std::string m_answer;
    bool m_one_shot;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The baseline the status goal names: nginx serving the same body as a
// static file, with as many worker processes as the daemon's server has
// threads and without an access log (the daemon keeps none per request).
class NginxServer {
public:
    // The nginx BROVAND_NGINX names, else /usr/sbin/nginx; empty when there
    // is none.
    static std::string program() {
        const char* named = std::getenv("BROVAND_NGINX");
        if (named != nullptr && *named != '\0') return named;
        return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
    }

    // Started and answering `body` at GET /api/status; the reason otherwise.
    static std::variant<std::unique_ptr<NginxServer>, std::string> start(const std::string& program,
                                                                         std::string_view body, std::size_t workers) {
        std::unique_ptr<NginxServer> server(new NginxServer());
        if (auto failed = server->launch(program, body, workers)) return *failed;
        return server;
    }

    ~NginxServer() {
        if (m_master > 0) {
            (void)::kill(m_master, SIGTERM);
            int status = 0;
            (void)::waitpid(m_master, &status, 0);
        }
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

    // The master's and the workers' time on a core so far, in seconds.
    [[nodiscard]] double cpu_seconds() const {
        double total = 0;
        for (const pid_t pid : m_processes) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
            double nanos = 0;
            if (in >> nanos) total += nanos / 1e9;
        }
        return total;
    }

private:
    NginxServer() = default;

    std::optional<std::string> launch(const std::string& program, std::string_view body, std::size_t workers) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brovand-nginx-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return "no folder for nginx: " + std::string(std::strerror(errno));
        m_dir = pattern;
        // The workers drop to an unprivileged user when started as root.
        (void)::chmod(m_dir.c_str(), 0755);
        std::filesystem::create_directories(m_dir + "/www/api");
        std::ofstream(m_dir + "/www/api/status", std::ios::binary) << body;
        m_port = free_ports().first;
        std::ofstream(m_dir + "/nginx.conf")
            << "daemon off;\nmaster_process on;\nworker_processes " << workers << ";\npid nginx.pid;\n"
            << "error_log error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
            << "    access_log off;\n    sendfile on;\n    tcp_nodelay on;\n"
            << "    keepalive_requests 1000000000;\n    keepalive_timeout 75s;\n"
            << "    open_file_cache max=16 inactive=60s;\n    open_file_cache_valid 60s;\n"
            << "    client_body_temp_path tmp;\n    proxy_temp_path tmp;\n    fastcgi_temp_path tmp;\n"
            << "    uwsgi_temp_path tmp;\n    scgi_temp_path tmp;\n"
            << "    server {\n        listen 127.0.0.1:" << m_port << " reuseport;\n        root www;\n"
            << "        location = /api/status { default_type application/json; }\n    }\n}\n";
        const std::string prefix = m_dir + "/";
        const std::string log = m_dir + "/stderr.log";
        std::vector<std::string> args = {program, "-p", prefix, "-c", "nginx.conf", "-e", "error.log"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return "no log for nginx: " + std::string(std::strerror(errno));
        m_master = ::fork();
        if (m_master == 0) {
            // Only async-signal-safe calls here. nginx ends with this
            // process, should the benchmark die before its destructor runs.
            (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
            (void)::dup2(out, 1);
            (void)::dup2(out, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out);
        if (m_master < 0) {
            m_master = 0;
            return "nginx did not start: " + std::string(std::strerror(errno));
        }
        for (int attempt = 0; attempt < 400; ++attempt) {
            int status = 0;
            if (::waitpid(m_master, &status, WNOHANG) == m_master) {
                m_master = 0;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "could not run " + program;
                std::ifstream in(log);
                return "nginx ended at its start: " + std::string(std::istreambuf_iterator<char>(in), {});
            }
            if (const int fd = connect_from(0, m_port); fd >= 0) {
                const std::string answer = first_answer(fd);
                ::close(fd);
                if (answer.starts_with("HTTP/1.1 200")) {
                    // The workers are forked one after the other.
                    for (int look = 0; look < 200 && m_processes.size() < workers + 1; ++look) {
                        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        find_processes();
                    }
                    return std::nullopt;
                }
                return "nginx answered GET /api/status with: " + answer.substr(0, answer.find('\r'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "nginx did not listen on its port";
    }

    // The master and its workers, each a process of its own.
    void find_processes() {
        m_processes = {m_master};
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return;
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
            const std::string stat(std::istreambuf_iterator<char>(in), {});
            // The parent follows the command's closing parenthesis and state.
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == m_master) {
                m_processes.push_back(pid);
            }
        }
        ::closedir(proc);
    }

    std::string m_dir;
    pid_t m_master = 0;
    std::uint16_t m_port = 0;
    std::vector<pid_t> m_processes;
};

// The daemon's API servers on a runtime of their own, bound to free ports.
struct Daemon {
    Daemon() {
        brovand_common::runtime::RuntimeConfig config;
        config.worker_threads = server_threads();
        runtime = std::move(*brovand_common::runtime::Runtime::create(config));
        scope = std::make_unique<brovand_common::runtime::TaskScope>(runtime->executor());
        unit.state->settings.http_bind = "127.0.0.1";
        std::tie(http_port, cgminer_port) = free_ports();
        auto start = [this]() -> Task<void> {
            (void)co_await brovand_api::start_api_servers(*scope, unit.state, cgminer_port, http_port);
        };
        (void)runtime->block_on(start());
        // Listening once a connection is answered.
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_from(0, http_port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Daemon() {
        scope->cancel();
        auto stop = [this]() -> Task<void> { co_await scope->join_all(); };
        (void)runtime->block_on(stop());
        scope.reset();
        (void)brovand_common::runtime::finish_runtime(runtime);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    status_unit::Unit unit;
    std::unique_ptr<brovand_common::runtime::Runtime> runtime;
    std::unique_ptr<brovand_common::runtime::TaskScope> scope;
    std::uint16_t http_port = 0;
    std::uint16_t cgminer_port = 0;
};

std::unique_ptr<Daemon> g_daemon;

Daemon& daemon_servers() {
    if (!g_daemon) g_daemon = std::make_unique<Daemon>();
    return *g_daemon;
}

void BM_StatusKeepAlive(benchmark::State& state) {
    const auto connections = static_cast<std::size_t>(state.range(0));
    const std::size_t threads = server_threads();
    const std::size_t baseline_threads = http_threads();
    Daemon& d = daemon_servers();
    const int probe = connect_from(0, d.http_port);
    const std::string answer = probe >= 0 ? first_answer(probe) : std::string();
    if (probe >= 0) ::close(probe);
    if (answer.empty() || !answer.starts_with("HTTP/1.1 200")) {
        state.SkipWithError("the daemon's server gave no answer to GET /api/status");
        return;
    }
    std::unique_ptr<NginxServer> nginx;
    if (const std::string program = NginxServer::program(); !program.empty()) {
        auto started =
            NginxServer::start(program, std::string_view(answer).substr(answer.find("\r\n\r\n") + 4), baseline_threads);
        if (auto* failed = std::get_if<std::string>(&started)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        nginx = std::move(std::get<std::unique_ptr<NginxServer>>(started));
    }
    MinimalServer minimal(answer, false, baseline_threads);
    Load daemon_load;
    Load nginx_load;
    Load minimal_load;
    const auto add = [](Load& sum, const Load& one) {
        sum.per_second += one.per_second / 2;
        sum.server_cpu_us += one.server_cpu_us / 2;
        sum.server_cores += one.server_cores / 2;
        sum.p99_ms = std::max(sum.p99_ms, one.p99_ms);
    };
    for (auto _ : state) {
        // In turn, twice: the host's load falls on all alike.
        for (int round = 0; round < 2; ++round) {
            if (nginx) {
                const Load n = keep_alive_load(nginx->port(), connections, threads, [&] { return nginx->cpu_seconds(); });
                if (n.failed) {
                    state.SkipWithError("nginx's load failed");
                    return;
                }
                add(nginx_load, n);
            }
            const Load m = keep_alive_load(minimal.port(), connections, threads);
            const Load s = keep_alive_load(d.http_port, connections, threads);
            if (m.failed || s.failed) {
                state.SkipWithError(m.failed ? "the minimal server's load failed" : "the daemon's load failed");
                return;
            }
            add(minimal_load, m);
            add(daemon_load, s);
        }
    }
    state.counters["req_per_s"] = daemon_load.per_second;
    state.counters["cpu_us_per_req"] = daemon_load.server_cpu_us;
    state.counters["server_cores"] = daemon_load.server_cores;
    state.counters["minimal_req_per_s"] = minimal_load.per_second;
    state.counters["minimal_p99_ms"] = minimal_load.p99_ms;
    state.counters["minimal_cpu_us_per_req"] = minimal_load.server_cpu_us;
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    const double x_minimal = daemon_load.per_second / minimal_load.per_second;
    if (nginx) {
        state.counters["nginx_req_per_s"] = nginx_load.per_second;
        state.counters["nginx_p99_ms"] = nginx_load.p99_ms;
        state.counters["nginx_cpu_us_per_req"] = nginx_load.server_cpu_us;
        state.counters["nginx_cores"] = nginx_load.server_cores;
        state.counters["x_minimal"] = x_minimal;
        bench_goal::at_least(state, "x_nginx", daemon_load.per_second / nginx_load.per_second, 0.5);
    } else {
        bench_goal::at_least_reported(
            state, "x_minimal", x_minimal, 0.5,
            "no nginx here, and the minimal server that stands in for it answers in a fifth to a half of nginx's "
            "processor time: the daemon's 25-37 us a request at N = 10-100 against its 6-14",
            bench_goal::Regression::Unbounded);
    }
    if (connections == 100) {
        bench_goal::at_most(state, "p99_ms", daemon_load.p99_ms, 20);
    } else {
        state.counters["p99_ms"] = daemon_load.p99_ms;
    }
}
BENCHMARK(BM_StatusKeepAlive)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->UseRealTime();

void BM_CgminerSummary(benchmark::State& state) {
    constexpr std::size_t PARALLEL = 8;
    Daemon& d = daemon_servers();
    std::string reply;
    if (const int fd = connect_from(0, d.cgminer_port); fd >= 0) {
        if (write_all(fd, SUMMARY_REQUEST)) {
            char chunk[16384];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    if (reply.find("\"SUMMARY\"") == std::string::npos) {
        state.SkipWithError("the daemon's cgminer listener gave no summary");
        return;
    }
    MinimalServer minimal(reply, true, server_threads());
    double daemon_rate = 0;
    double minimal_rate = 0;
    double daemon_cpu_us = 0;
    double minimal_cpu_us = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            const Load m = one_shot_load(minimal.port(), PARALLEL);
            const Load s = one_shot_load(d.cgminer_port, PARALLEL);
            if (m.failed || s.failed) {
                state.SkipWithError(m.failed ? "the minimal server's load failed" : "the daemon's load failed");
                return;
            }
            minimal_rate += m.per_second / 2;
            daemon_rate += s.per_second / 2;
            minimal_cpu_us += m.server_cpu_us / 2;
            daemon_cpu_us += s.server_cpu_us / 2;
        }
    }
    state.counters["req_per_s"] = daemon_rate;
    state.counters["minimal_req_per_s"] = minimal_rate;
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.counters["cpu_us_per_req"] = daemon_cpu_us;
    state.counters["minimal_cpu_us_per_req"] = minimal_cpu_us;
    bench_goal::at_least(state, "x_minimal", daemon_rate / minimal_rate, 0.8);
}
BENCHMARK(BM_CgminerSummary)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_goal::run_benchmarks(argc, argv, [] { g_daemon.reset(); });
}

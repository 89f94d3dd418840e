#pragma once
// brovand-sim (the daemon's default run on a simulated unit, in real time)
// as a child process of a test.

#include "sanitizer_reports.hpp"

#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace brovand_e2e {

// How a child is started: its log appended to rather than replaced, and
// environment entries set (a value) or removed (none) over the test's own.
struct SimProcessOptions {
    bool append_log = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// brovand-sim as a child process, its output in `log`; stopped with SIGTERM
// (SIGKILL after 30 s) when destroyed. Unless the test sets TMPDIR itself,
// the child's temporary files go to a folder of its own, which must be empty
// once the child has exited by itself: what is left there is a temporary
// root it did not remove.
class SimProcess {
public:
    SimProcess(const std::vector<std::string>& args, const std::string& log, const SimProcessOptions& options = {}) {
        std::vector<std::string> argv_text = {brovand_common::sim::test_path_from_env("BROVAND_SIM_BIN")};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool own_tmpdir = std::none_of(options.env.begin(), options.env.end(),
                                             [](const auto& o) { return o.first == "TMPDIR"; });
        if (own_tmpdir) m_tmpdir.emplace();
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const bool overridden = std::any_of(options.env.begin(), options.env.end(), [&](const auto& o) {
                return entry.size() > o.first.size() && entry.starts_with(o.first) && entry[o.first.size()] == '=';
            });
            const bool tmpdir = m_tmpdir && (entry.starts_with("TMPDIR=") || entry.starts_with("BROVAND_TEST_PORTS="));
            if (!overridden && !tmpdir) env_text.emplace_back(entry);
        }
        if (m_tmpdir) {
            // Ports are still counted with every other test process.
            env_text.push_back("BROVAND_TEST_PORTS=" + brovand_common::sim::loopback_port_counter_path());
            env_text.push_back("TMPDIR=" + m_tmpdir->path("/").string());
        }
        for (const auto& [name, value] : options.env) {
            if (value) env_text.push_back(name + "=" + *value);
        }
        m_reports.apply(env_text);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                         O_WRONLY | O_CREAT | (options.append_log ? O_APPEND : O_TRUNC), 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { (void)stop(); }

    [[nodiscard]] bool started() const { return m_pid > 0; }

    // The exit status, -1 when it had to be killed. The exit is awaited on
    // a pidfd, so nothing polls on a timer.
    int stop() {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGTERM);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        bool exited = true;
        if (pidfd >= 0) {
            pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
            exited = ::poll(&watch, 1, 30'000) > 0;
            ::close(pidfd);
        }
        if (!exited) ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_reports.expect_none();
        if (m_tmpdir && exited && WIFEXITED(status)) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(m_tmpdir->path("/"), ec)) {
                ADD_FAILURE() << "left in the child's temporary folder: " << entry.path().string();
            }
        }
        m_tmpdir.reset();
        return m_status = (exited && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }

private:
    ChildReports m_reports;
    // The child's TMPDIR, removed with what is left in it once it has exited.
    std::optional<brovand_common::sim::TempRoot> m_tmpdir;
    pid_t m_pid = -1;
    int m_status = -1;
};

// One command to the cgminer API on loopback; its reply (empty when none came
// within 5 s).
inline std::string cgminer_reply(std::uint16_t port, std::string_view command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, command.data(), command.size(), 0) == static_cast<ssize_t>(command.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    while (!reply.empty() && reply.back() == '\0') reply.pop_back();
    return reply;
}

// The data of the first generic webhook alert named `event` among
// `requests` (a loopback sink's), if one came.
inline std::optional<nlohmann::json> posted_alert(const std::vector<brovand_common::sim::LoopbackRequest>& requests,
                                                  std::string_view event) {
    for (const auto& request : requests) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body["alert"].is_object() && body["alert"].value("event", "") == event)
            return body["alert"].value("data", nlohmann::json::object());
    }
    return std::nullopt;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t occurrences(const std::string& haystack, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
    return n;
}

// Waits, on file-change events, until `path` holds `text` `times` times;
// false after `limit` without it.
inline bool wait_for_text(const std::string& path, std::string_view text, std::size_t times,
                          std::chrono::seconds limit) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    (void)::inotify_add_watch(fd, path.c_str(), IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool found = occurrences(read_file(path), text) >= times;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) > 0) {
            char events[4096];
            (void)::read(fd, events, sizeof(events));
        }
        found = occurrences(read_file(path), text) >= times;
    }
    ::close(fd);
    return found;
}

// The whole reply to GET `path` from the HTTP API on loopback `port` (what
// arrived within 10 s; empty when nothing did).
inline std::string http_get_reply(std::uint16_t port, std::string_view path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string request =
            "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// The body of GET `path`; empty when it does not answer 200 within 10 s.
inline std::string http_get_body(std::uint16_t port, std::string_view path) {
    const std::string reply = http_get_reply(port, path);
    if (!reply.starts_with("HTTP/1.1 200")) return {};
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// The HTTP API answers on `port` (any status line).
inline bool api_answers(std::uint16_t port) { return http_get_reply(port, "/api/auth/status").starts_with("HTTP/1.1 "); }

// Asks `done` every `every` until it holds or `limit` has passed; whether it
// held. For a brovand-sim process, which runs on real time: no test clock
// reaches into it, so its answers can only be awaited.
template <class Done>
bool poll_until(std::chrono::milliseconds limit, std::chrono::milliseconds every, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// The `data` of the first alert `event` that `sink` received, waiting up to
// `limit` for it to arrive; none when it never came.
inline std::optional<nlohmann::json> awaited_alert(const brovand_common::sim::LoopbackHttpServer& sink,
                                                   std::string_view event,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::optional<nlohmann::json> data;
    (void)poll_until(limit, std::chrono::milliseconds(250), [&] {
        data = posted_alert(sink.requests(), event);
        return data.has_value();
    });
    return data;
}

// The share count /api/status serves (its top-level "accepted"); none when
// the API does not answer with it.
inline std::optional<std::uint64_t> api_accepted(std::uint16_t port) {
    const auto body = nlohmann::json::parse(http_get_body(port, "/api/status"), nullptr, false);
    if (!body.is_object() || !body.contains("accepted") || !body["accepted"].is_number_unsigned()) return std::nullopt;
    return body["accepted"].get<std::uint64_t>();
}

// The key=value words of a line.
inline std::map<std::string, std::string> line_fields(std::string_view line) {
    std::map<std::string, std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// What brovand-sim's Stratum V2 pool made of every share of a run, from its
// "sim: pool shares accepted=<a> rejected=<r> duplicates=<d>" line: empty
// when it took at least `accepted` and refused none (as invalid or as a
// duplicate), else the line (or that there is none).
inline std::string sv2_pool_refusals(const std::string& out, std::uint64_t accepted) {
    const std::size_t at = out.find("sim: pool shares ");
    if (at == std::string::npos) return "no pool shares line";
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const auto judged = line_fields(line);
    const bool took = judged.contains("accepted") && std::stoull(judged.at("accepted")) >= accepted;
    const bool none_refused = judged.contains("rejected") && judged.at("rejected") == "0" &&
                              judged.contains("duplicates") && judged.at("duplicates") == "0";
    return took && none_refused ? std::string() : line;
}

// Every pool view shows the Stratum V2 session to brovand-sim's pool:
// /api/status protocol "sv2", encrypted, and the stratum2+tcp endpoint on
// loopback; /api/pools that pool in use; the cgminer `pools` reply its slot
// "Alive" at the same endpoint. `shown` gets the view that did not (or the
// status pool object).
inline bool api_shows_sv2_pool(std::uint16_t http_port, std::uint16_t cgminer_port, std::string& shown) {
    const auto body = nlohmann::json::parse(http_get_body(http_port, "/api/status"), nullptr, false);
    if (!body.is_object() || !body["pool"].is_object()) {
        shown = body.dump();
        return false;
    }
    const nlohmann::json& pool = body["pool"];
    shown = pool.dump();
    const std::string url = pool.value("url", "");
    if (pool.value("protocol", "") != "sv2" || !pool.value("encrypted", false) ||
        !url.starts_with("stratum2+tcp://127.0.0.1:")) {
        return false;
    }
    const auto listed = nlohmann::json::parse(http_get_body(http_port, "/api/pools"), nullptr, false);
    if (!listed.is_object() || !listed["pools"].is_array() || listed["pools"].empty() ||
        listed["pools"][0].value("telemetry_source", "") != "runtime_state") {
        shown = "/api/pools " + listed.dump();
        return false;
    }
    const auto slots =
        nlohmann::json::parse(cgminer_reply(cgminer_port, R"({"command":"pools"})"), nullptr, false);
    if (!slots.is_object() || !slots["POOLS"].is_array() || slots["POOLS"].empty() ||
        slots["POOLS"][0].value("Status", "") != "Alive" || slots["POOLS"][0].value("URL", "") != url) {
        shown = "cgminer pools " + slots.dump();
        return false;
    }
    return true;
}

// The generic boot phase GET "/api/boot/phase" answers ("booting",
// "starting", "mining"); none without one.
inline std::optional<std::string> api_boot_phase(std::uint16_t port) {
    const auto body = nlohmann::json::parse(http_get_body(port, "/api/boot/phase"), nullptr, false);
    if (!body.is_object() || !body["phase"].is_object() || body["phase"].value("kind", "") != "generic") {
        return std::nullopt;
    }
    return body["phase"].value("phase", "");
}

// The milestones GET "/api/system/boot_timeline" lists as observed, in order.
inline std::vector<std::string> api_boot_milestones(std::uint16_t port) {
    const auto body = nlohmann::json::parse(http_get_body(port, "/api/system/boot_timeline"), nullptr, false);
    std::vector<std::string> out;
    if (!body.is_object() || !body["observed"].is_array()) return out;
    for (const auto& mark : body["observed"]) out.push_back(mark.value("phase", ""));
    return out;
}

}  // namespace brovand_e2e

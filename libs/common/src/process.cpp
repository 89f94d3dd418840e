#include <brovand_common/process.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <time.h>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

#include <brovand_common/env.hpp>

extern char** environ;

namespace brovand_common::process {
namespace {

constexpr std::array<std::string_view, 4> ROOT_BIN_DIRS = {"/bin", "/usr/bin", "/sbin", "/usr/sbin"};
constexpr std::string_view DEFAULT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

std::unexpected<CommandError> spawn_failed(int errnum) {
    return std::unexpected(CommandError{CommandErrorKind::SpawnFailed, errnum, os_error_text(errnum)});
}

std::unexpected<CommandError> io_failed(int errnum) {
    return std::unexpected(CommandError{CommandErrorKind::Io, errnum, os_error_text(errnum)});
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The real path to execute, or an errno.
std::expected<std::string, int> resolve_program(const fs::Root& root, const std::string& program) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (root.is_host()) {
        if (program.find('/') != std::string::npos) return program;
        const std::string path = env::var("PATH").value_or(std::string(DEFAULT_PATH));
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (dir.empty()) dir = ".";
            std::string candidate = fmt::format("{}/{}", dir, program);
            if (is_executable_file(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return std::unexpected(ENOENT);
    }
    // Under a test root nothing outside the root's bin directories may run.
    if (program.find('/') != std::string::npos) {
        const std::filesystem::path logical = std::filesystem::path(program).lexically_normal();
        if (!logical.is_absolute()) return std::unexpected(ENOENT);
        const std::string dir = logical.parent_path().string();
        bool allowed = false;
        for (auto d : ROOT_BIN_DIRS) allowed = allowed || dir == d;
        if (!allowed) return std::unexpected(ENOENT);
        std::string real = root.resolve(logical.string()).string();
        if (!is_executable_file(real)) return std::unexpected(ENOENT);
        return real;
    }
    for (auto d : ROOT_BIN_DIRS) {
        std::string real = root.resolve(fmt::format("{}/{}", d, program)).string();
        if (is_executable_file(real)) return real;
    }
    return std::unexpected(ENOENT);
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
struct ExecPlan {
    std::string path;
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int max_fd = 1024;

    void finish() {
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
            max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
        }
    }
};

std::expected<ExecPlan, int> make_plan(const fs::Root& root, const Command& command) {
    auto path = resolve_program(root, command.program);
    if (!path) return std::unexpected(path.error());
    ExecPlan plan;
    plan.path = std::move(*path);
    plan.argv_storage.push_back(command.program);
    for (const auto& a : command.args) plan.argv_storage.push_back(a);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!root.is_host() && entry.starts_with("PATH=")) continue;
        plan.env_storage.emplace_back(entry);
    }
    if (!root.is_host()) {
        std::string path_var = "PATH=";
        for (std::size_t i = 0; i < ROOT_BIN_DIRS.size(); ++i) {
            if (i) path_var += ':';
            path_var += root.resolve(ROOT_BIN_DIRS[i]).string();
        }
        plan.env_storage.push_back(std::move(path_var));
    }
    plan.finish();
    return plan;
}

void write_errno(int fd, int err) {
    const char* p = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Child side, async-signal-safe only: default signal actions, nothing
// blocked, no inherited descriptors above stderr, then exec. On failure the
// errno goes to `err_fd` (close-on-exec, so a successful exec closes it).
[[noreturn]] void exec_child(const ExecPlan& plan, int err_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    write_errno(err_fd, errno);
    ::_exit(127);
}

// Moves `fd` to `target` without the close-on-exec flag.
void install_fd(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

// Reads the exec-error pipe to its end: 0 when the exec succeeded.
int read_exec_error(int fd) {
    int err = 0;
    char* p = reinterpret_cast<char*>(&err);
    std::size_t got = 0;
    while (got < sizeof err) {
        const ssize_t n = ::read(fd, p + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof err ? (err != 0 ? err : EIO) : 0;
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

int wait_blocking(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A pipe's two ends, both close-on-exec; the errno when none was made.
std::expected<std::pair<Fd, Fd>, int> cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// The child's standard streams: its stdin, and the pipes whose write ends
// become its stdout and stderr.
struct ChildStreams {
    Fd in_child;
    Fd out_read;
    Fd out_write;
    Fd err_read;
    Fd err_write;
};

// Makes the output pipes of `streams`; the errno when one could not be made.
int open_output_pipes(ChildStreams& streams) {
    auto out = cloexec_pipe();
    if (!out) return out.error();
    auto err = cloexec_pipe();
    if (!err) return err.error();
    streams.out_read = std::move(out->first);
    streams.out_write = std::move(out->second);
    streams.err_read = std::move(err->first);
    streams.err_write = std::move(err->second);
    return 0;
}

// Forks a child that runs `plan` on `streams` (in a process group of its own
// when asked) and closes the child's ends here. The child's pid once its exec
// succeeded; the errno of a failed pipe, fork or exec, the child reaped.
std::expected<pid_t, int> start_child(const ExecPlan& plan, ChildStreams& streams, bool own_group) {
    auto exec = cloexec_pipe();
    if (!exec) return std::unexpected(exec.error());
    auto& [exec_read, exec_write] = *exec;
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        if (own_group) ::setpgid(0, 0);
        install_fd(streams.in_child.get(), STDIN_FILENO);
        install_fd(streams.out_write.get(), STDOUT_FILENO);
        install_fd(streams.err_write.get(), STDERR_FILENO);
        exec_child(plan, exec_write.get());
    }
    streams.in_child.reset();
    streams.out_write.reset();
    streams.err_write.reset();
    exec_write.reset();
    if (const int err = read_exec_error(exec_read.get())) {
        int status = 0;
        (void)wait_blocking(pid, &status);
        return std::unexpected(err);
    }
    return pid;
}

}  // namespace

std::string ExitStatus::display() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* abbrev = sigabbrev_np(*signal);
        if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
        return fmt::format("signal: {}", *signal);
    }
    return "unknown status";
}

RealCommandRunner::RealCommandRunner(fs::Root root) : m_root(std::move(root)) {}

RunResult RealCommandRunner::run(const Command& command) {
    auto plan = make_plan(m_root, command);
    if (!plan) return spawn_failed(plan.error());

    int fds[2];
    // stdin through a socket, so that writing to a child that stopped reading
    // fails with EPIPE instead of raising SIGPIPE.
    Fd in_parent;
    ChildStreams streams;
    if (command.stdin_data) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return spawn_failed(errno);
        in_parent = Fd(fds[0]);
        streams.in_child = Fd(fds[1]);
        ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
    } else {
        streams.in_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (streams.in_child.get() < 0) return spawn_failed(errno);
    }
    if (const int err = open_output_pipes(streams)) return spawn_failed(err);
    // Own process group, so a timeout kills whatever the child started.
    const auto started = start_child(*plan, streams, true);
    if (!started) return spawn_failed(started.error());
    const pid_t pid = *started;
    Fd& out_read = streams.out_read;
    Fd& err_read = streams.err_read;

    const auto start = std::chrono::steady_clock::now();
    auto remaining_ms = [&]() -> int {
        if (!command.timeout) return -1;
        const auto left = *command.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start);
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    auto kill_and_reap = [&]() {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        (void)wait_blocking(pid, &status);
        return std::unexpected(CommandError{CommandErrorKind::TimedOut, 0,
                                            fmt::format("timed out after {} ms", command.timeout->count())});
    };

    Output output;
    std::string_view to_write = command.stdin_data ? std::string_view(*command.stdin_data) : std::string_view();
    if (in_parent.get() >= 0 && to_write.empty()) ::shutdown(in_parent.get(), SHUT_WR);
    int io_error = 0;
    while (out_read.get() >= 0 || err_read.get() >= 0) {
        pollfd pfds[3];
        nfds_t n = 0;
        const bool writing = in_parent.get() >= 0 && !to_write.empty();
        if (writing) pfds[n++] = {in_parent.get(), POLLOUT, 0};
        const nfds_t out_index = n;
        if (out_read.get() >= 0) pfds[n++] = {out_read.get(), POLLIN, 0};
        const nfds_t err_index = n;
        if (err_read.get() >= 0) pfds[n++] = {err_read.get(), POLLIN, 0};
        const int wait = remaining_ms();
        if (wait == 0) return kill_and_reap();
        const int ready = ::poll(pfds, n, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            io_error = errno;
            break;
        }
        if (ready == 0) continue;
        if (writing && pfds[0].revents != 0) {
            const ssize_t w = ::send(in_parent.get(), to_write.data(), to_write.size(), MSG_NOSIGNAL);
            if (w > 0) {
                to_write.remove_prefix(static_cast<std::size_t>(w));
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                to_write = {};  // the child stopped reading; not our failure
            }
            if (to_write.empty()) in_parent.reset();
        }
        auto drain = [&](Fd& fd, std::string& into, short revents) {
            if (revents == 0) return;
            char buf[4096];
            const ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r > 0) {
                into.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        if (out_read.get() >= 0) drain(out_read, output.out, pfds[out_index].revents);
        if (err_read.get() >= 0) drain(err_read, output.err, pfds[err_index].revents);
    }
    in_parent.reset();
    if (io_error != 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        (void)wait_blocking(pid, &status);
        return io_failed(io_error);
    }

    int status = 0;
    if (!command.timeout) {
        if (const int err = wait_blocking(pid, &status)) return io_failed(err);
        output.status = decode_status(status);
        return output;
    }
    // The child closed its output but may still run: wait within the timeout.
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return io_failed(errno);
        if (remaining_ms() == 0) return kill_and_reap();
        sleep_ms(std::min(remaining_ms(), 10));
    }
    output.status = decode_status(status);
    return output;
}

SpawnResult RealCommandRunner::spawn_detached(const Command& command) {
    auto plan = make_plan(m_root, command);
    if (!plan) return spawn_failed(plan.error());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failed(errno);
    Fd exec_read(fds[0]);
    Fd exec_write(fds[1]);

    const pid_t middle = ::fork();
    if (middle < 0) return spawn_failed(errno);
    if (middle == 0) {
        // The middle child leaves our session and exits at once; the
        // grandchild is adopted by init, which reaps it.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            write_errno(exec_write.get(), errno);
            ::_exit(1);
        }
        if (grandchild == 0) exec_child(*plan, exec_write.get());
        ::_exit(0);
    }
    exec_write.reset();
    int status = 0;
    (void)wait_blocking(middle, &status);
    // End of file once the grandchild has executed (or both have exited).
    if (const int err = read_exec_error(exec_read.get())) return spawn_failed(err);
    return {};
}

PipedResult CommandRunner::spawn_piped(const Command&) {
    return std::unexpected(CommandError{CommandErrorKind::SpawnFailed, ENOSYS, os_error_text(ENOSYS)});
}

namespace {

class RealPipedChild final : public PipedChild {
public:
    RealPipedChild(pid_t pid, Fd in, Fd out, Fd err)
        : m_pid(pid), m_in(std::move(in)), m_out(std::move(out)), m_err(std::move(err)) {}

    ~RealPipedChild() override {
        std::lock_guard lock(m_mutex);
        if (m_waited) return;
        // Nobody will wait: a thread of its own reaps the child whenever it
        // ends, so it never stays a zombie and is never killed for our sake.
        std::thread([pid = m_pid] {
            int status = 0;
            (void)wait_blocking(pid, &status);
        }).detach();
    }

    std::expected<std::size_t, CommandError> write_stdin(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_in.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io_failed(errno);
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    void close_stdin() override { m_in.reset(); }

    std::expected<std::size_t, CommandError> read_stdout(std::span<char> buf) override { return read_from(m_out, buf); }
    std::expected<std::size_t, CommandError> read_stderr(std::span<char> buf) override { return read_from(m_err, buf); }

    void kill() override {
        std::lock_guard lock(m_mutex);
        if (!m_waited) ::kill(m_pid, SIGKILL);
    }

    std::expected<ExitStatus, CommandError> wait() override {
        // Wait without reaping, so that a kill made meanwhile can never hit
        // a recycled pid; reap under the lock.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return io_failed(errno);
        }
        std::lock_guard lock(m_mutex);
        int status = 0;
        if (const int err = wait_blocking(m_pid, &status)) return io_failed(err);
        m_waited = true;
        return decode_status(status);
    }

private:
    static std::expected<std::size_t, CommandError> read_from(Fd& fd, std::span<char> buf) {
        if (fd.get() < 0) return 0;
        while (true) {
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return io_failed(errno);
        }
    }

    pid_t m_pid;
    Fd m_in;
    Fd m_out;
    Fd m_err;
    std::mutex m_mutex;
    bool m_waited = false;
};

}  // namespace

PipedResult RealCommandRunner::spawn_piped(const Command& command) {
    auto plan = make_plan(m_root, command);
    if (!plan) return spawn_failed(plan.error());
    int fds[2];
    // stdin through a socket: writing to a child that stopped reading fails
    // with EPIPE instead of raising SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return spawn_failed(errno);
    Fd in_parent(fds[0]);
    ChildStreams streams;
    streams.in_child = Fd(fds[1]);
    if (const int err = open_output_pipes(streams)) return spawn_failed(err);
    const auto started = start_child(*plan, streams, false);
    if (!started) return spawn_failed(started.error());
    ::shutdown(in_parent.get(), SHUT_RD);
    return std::make_unique<RealPipedChild>(*started, std::move(in_parent), std::move(streams.out_read),
                                            std::move(streams.err_read));
}

}  // namespace brovand_common::process

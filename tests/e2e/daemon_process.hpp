/*
 * Starts the daemon with both output streams on pipes and lets a test follow it while it runs.
 * Whatever read_some takes from the pipes is collected in two strings that are not cleared, and
 * wait_for and seen search them. A usual run constructs a Daemon, waits for a text, calls
 * terminate and then finish, which drains the pipes and reaps the child. The destructor kills and
 * reaps a child that was not finished.
 */
#pragma once
// The built daemon as a child process under a temporary root, for the cases
// that run the binary whole. Its path comes from BROVAND_BIN.
#include "sanitizer_reports.hpp"

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brovand_e2e {

using brovand_common::sim::TempRoot;

// The daemon as a child process with its standard output and error on pipes.
class Daemon {
public:
    Daemon(const TempRoot& root, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            // Whole prefixes are dropped here, so the child sees only the settings appended below
            // and those in extra_env.
            if (entry.starts_with("BROVAND_") || entry.starts_with("BROVA_") || entry.starts_with("NO_COLOR=") ||
                entry.starts_with("BROVAOS_")) {
                continue;
            }
            env_text.emplace_back(entry);
        }
        env_text.push_back("BROVAND_ROOT=" + root.root().base().string());
        env_text.push_back("BROVAOS_LOG_RING_DISABLE=1");
        env_text.push_back("NO_COLOR=1");
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        m_reports.apply(env_text);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text = {brovand_common::sim::test_path_from_env("BROVAND_BIN")};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        int err[2];
        // Close-on-exec keeps the original pipe ends out of the daemon. The copies that dup2 makes
        // on 1 and 2 lack the flag and survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int spawned = posix_spawn(&m_pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends, or the pipes would not reach end of file when
        // the daemon exits.
        close(out[1]);
        close(err[1]);
        m_fds = {out[0], err[0]};
        if (spawned != 0) {
            ADD_FAILURE() << "spawn failed: " << std::strerror(spawned);
            m_pid = -1;
        }
    }

    ~Daemon() {
        // A negative m_status means finish has not reaped the child. After reaping, the pid may
        // belong to another process and must not be signalled; the test for a positive pid also
        // covers a failed spawn.
        if (m_pid > 0 && m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_reports.expect_none();
        }
        for (int fd : m_fds) {
            if (fd >= 0) close(fd);
        }
    }

    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Reads output until `text` has appeared on stdout or stderr, or both
    // streams ended; gives up after `limit`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // One deadline covers all reads, so steady output can't extend the wait. Text already
        // collected matches at once, even if an earlier call read it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!seen(text)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // The daemon is settled once it waits for its stop: in management-only
    // mode, or with the idle-first API up when mining is off.
    bool seen(std::string_view text) const {
        auto has = [this](std::string_view t) {
            return m_out.find(t) != std::string::npos || m_err.find(t) != std::string::npos;
        };
        if (has(text)) return true;
        return text == std::string_view("Waiting for SIGTERM.") &&
               has("API servers online in idle-first mode");
    }

    // Reads to the end of both streams and reaps the process.
    int finish() {
        // The 60 s limit is for silence and starts anew with each chunk. Draining before waitpid
        // keeps the daemon from blocking on a full pipe.
        while (read_some(60'000)) {
        }
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid) return -1;
        // Death by an unhandled SIGTERM gives 128 + 15 = 143. Storing a status also tells the
        // destructor that the child is gone.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_reports.expect_none();
        return m_status;
    }

    void terminate() const { kill(m_pid, SIGTERM); }
    [[nodiscard]] pid_t pid() const { return m_pid; }

    [[nodiscard]] const std::string& out() const { return m_out; }
    [[nodiscard]] const std::string& err() const { return m_err; }

private:
    // False once both streams have ended or nothing came within `timeout_ms`.
    bool read_some(int timeout_ms) {
        std::array<pollfd, 2> watch{};
        nfds_t n = 0;
        for (int fd : m_fds) {
            // Open streams are packed to the front, so with stdout closed watch[0] is stderr. That
            // is why the loop below identifies a stream by its descriptor and not by its index.
            if (fd >= 0) watch[n++] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        }
        if (n == 0 || poll(watch.data(), n, timeout_ms) <= 0) return false;
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, not just POLLIN: a hangup without data also has to reach read,
            // which then returns 0 and closes the stream.
            if (watch[i].revents == 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t got = read(watch[i].fd, buffer.data(), buffer.size());
            const bool is_out = watch[i].fd == m_fds[0];
            if (got <= 0) {
                close(watch[i].fd);
                (is_out ? m_fds[0] : m_fds[1]) = -1;
            } else {
                (is_out ? m_out : m_err).append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
        return true;
    }

    ChildReports m_reports;
    pid_t m_pid = -1;
    // -1 marks a stream that is closed or was not opened; polling and the destructor skip it.
    std::array<int, 2> m_fds{-1, -1};
    int m_status = -1;
    std::string m_out;
    std::string m_err;
};

}  // namespace brovand_e2e

// The built daemon started under a temporary root: which configuration it
// reports on standard error, the recipe guard's refusal, and a clean stop on
// SIGTERM from the management-only state.
#include <brovand_common/sim/temp_root.hpp>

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
#include <brovand_common/sim/test_data.hpp>

extern char** environ;

namespace {

using brovand_common::sim::TempRoot;

// The daemon as a child process with its standard output and error on pipes.
class Daemon {
public:
    Daemon(const TempRoot& root, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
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
        close(out[1]);
        close(err[1]);
        m_fds = {out[0], err[0]};
        if (spawned != 0) {
            ADD_FAILURE() << "spawn failed: " << std::strerror(spawned);
            m_pid = -1;
        }
    }

    ~Daemon() {
        if (m_pid > 0 && m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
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
        while (read_some(60'000)) {
        }
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid) return -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

    void terminate() const { kill(m_pid, SIGTERM); }

    [[nodiscard]] const std::string& out() const { return m_out; }
    [[nodiscard]] const std::string& err() const { return m_err; }

private:
    // False once both streams have ended or nothing came within `timeout_ms`.
    bool read_some(int timeout_ms) {
        std::array<pollfd, 2> watch{};
        nfds_t n = 0;
        for (int fd : m_fds) {
            if (fd >= 0) watch[n++] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        }
        if (n == 0 || poll(watch.data(), n, timeout_ms) <= 0) return false;
        for (nfds_t i = 0; i < n; ++i) {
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

    pid_t m_pid = -1;
    std::array<int, 2> m_fds{-1, -1};
    int m_status = -1;
    std::string m_out;
    std::string m_err;
};

constexpr const char* WAITING = "Waiting for SIGTERM.";
constexpr const char* VALID = "[mining]\nenabled = false\n";
constexpr const char* INVALID = "[mining]\nenabeld = false\n";

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

TEST(E2eStartup, ConfigurationSourceLines) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        std::string first_stderr_line;  // empty: the banner comes first
        const char* config_path;        // the start event's field
    };
    const std::vector<Case> cases = {
        {"primary loads", {{"/data/unit.toml", VALID}}, "", "config_path=\"/data/unit.toml\""},
        {"primary present but invalid",
         {{"/data/unit.toml", INVALID}, {"/etc/brovand.toml", VALID}},
         "brovand: config at /data/unit.toml is PRESENT but INVALID (failed to parse config file: /data/unit.toml: ",
         "config_path=\"<management-only-default:invalid-primary>\""},
        {"primary absent, fallback used",
         {{"/etc/brovand.toml", VALID}},
         "brovand: config /data/unit.toml absent — using fallback /etc/brovand.toml\n",
         "config_path=\"/etc/brovand.toml\""},
        {"neither usable",
         {},
         "brovand: no usable config — /data/unit.toml absent and /etc/brovand.toml failed (failed to read config "
         "file: /etc/brovand.toml: No such file or directory (os error 2)) — entering MANAGEMENT-ONLY with safe "
         "defaults (mining disabled) instead of crashing\n",
         "config_path=\"<management-only-default:no-config>\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        for (const auto& [path, content] : c.files) root.write(path, content);
        Daemon daemon(root, {"--config", "/data/unit.toml"});
        ASSERT_TRUE(daemon.wait_for(WAITING)) << daemon.err() << daemon.out();
        daemon.terminate();
        EXPECT_EQ(daemon.finish(), 0) << daemon.err();
        if (c.first_stderr_line.empty()) {
            EXPECT_EQ(first_line(daemon.err()), "\n");
        } else if (c.first_stderr_line.ends_with("\n")) {
            EXPECT_EQ(first_line(daemon.err()), c.first_stderr_line);
        } else {
            EXPECT_TRUE(first_line(daemon.err()).starts_with(c.first_stderr_line)) << first_line(daemon.err());
            // The parser's report spans several lines; the sentence ends after it.
            EXPECT_NE(daemon.err().find(") — NOT reverting to the baked default; entering MANAGEMENT-ONLY with safe "
                                        "defaults (mining disabled)\n"),
                      std::string::npos);
        }
        EXPECT_NE(daemon.out().find(c.config_path), std::string::npos) << daemon.out();
        EXPECT_NE(daemon.out().find("Received SIGTERM, initiating graceful shutdown"), std::string::npos);
        // Idle-first or management-only: either way the stop is clean.
        EXPECT_NE(daemon.out().find("stopped cleanly"), std::string::npos);
    }
}

TEST(E2eStartup, RecipeGuardRefusesWithStatus78) {
    TempRoot root;
    root.write("/data/brovand.toml", VALID);
    root.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    // Not an S19j Pro target, so the default mode runs and no API is started.
    root.write("/etc/brovaos/board_target", "am2-s19j-xil-25\n");
    Daemon refused(root, {}, {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE=1"});
    EXPECT_EQ(refused.finish(), 78);
    EXPECT_NE(refused.out().find("Wave-55a guard REFUSING to start: 1 forbidden env var(s)"), std::string::npos)
        << refused.out();

    Daemon bypassed(root, {}, {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE=1", "BROVA_BYPASS_WAVE54_GUARD=1"});
    ASSERT_TRUE(bypassed.wait_for(WAITING)) << bypassed.err() << bypassed.out();
    bypassed.terminate();
    EXPECT_EQ(bypassed.finish(), 0);
    EXPECT_NE(bypassed.out().find("Wave-55a guard BYPASSED via BROVA_BYPASS_WAVE54_GUARD"), std::string::npos);
}

TEST(E2eStartup, SiliconProfilesLoadedAtStartup) {
    const std::string bundle =
        R"({"schema_version":1,"miner_model":"antminer_s19j_pro_a","hashboard":"BHB42601","chip":"bm1362",)"
        R"("source":{"vendor":"v","firmware_version":"1","extracted_from_sha256":"s","extraction_date":"d"},)"
        R"("source_class":"datasheet","presets":[{"step":1,"freq_mhz":500,"voltage_v":1.2,"source":"datasheet"}]})";
    auto loaded_line = [](const std::string& out) {
        const std::size_t at = out.find("silicon-profile registry loaded from disk (REST /api/profiles/silicon/*)");
        if (at == std::string::npos) return std::string();
        return out.substr(at, out.find('\n', at) - at);
    };
    struct Case {
        const char* name;
        bool with_dir;
        const char* counts;
    };
    for (const Case& c : {Case{"one valid, one broken", true, "loaded=1 skipped=1"},
                          Case{"no profile directory", false, "loaded=0 skipped=0"}}) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.write("/data/brovand.toml", VALID);
        if (c.with_dir) {
            root.write("/etc/brovand/profiles.d/good.json", bundle);
            root.write("/etc/brovand/profiles.d/vendor/broken.json", "{");
        }
        Daemon daemon(root, {});
        ASSERT_TRUE(daemon.wait_for(WAITING)) << daemon.err() << daemon.out();
        daemon.terminate();
        EXPECT_EQ(daemon.finish(), 0) << daemon.err();
        const std::string line = loaded_line(daemon.out());
        EXPECT_NE(line.find(c.counts), std::string::npos) << daemon.out();
        EXPECT_NE(line.find("/etc/brovand/profiles.d"), std::string::npos) << line;
    }
}

}  // namespace

/*
 * Checks running commands to completion, starting them detached, and the fake runner that stands
 * in for both. The real runner resolves programs inside a temp root, and a child that ran to an
 * exit code is a result even when the code is not zero. A start that fails or a timeout comes back
 * as an error with a kind and a message. The fake is loaded with answers first, then called, then
 * asked which calls it saw.
 */
#include <brovand_common/process.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace process = brovand_common::process;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::TempRoot;
using namespace std::chrono_literals;

namespace {

// Every real-runner test runs under a temp root, where only scripts the test
// wrote can be found; the scripts use shell built-ins only.
class Process : public ::testing::Test {
protected:
    // Must stay declared before runner, which is built from its root.
    TempRoot tmp;
    process::RealCommandRunner runner{tmp.root()};
};

TEST_F(Process, RunsWithArgumentsStdinAndCollectsBothStreams) {
    tmp.executable("/usr/bin/greet",
                   "#!/bin/sh\necho \"args:$*\"\nwhile read -r line; do echo \"in:$line\"; done\necho oops >&2\nexit 3\n");
    // More stdin than a pipe buffer holds, so writing and reading interleave.
    std::string input;
    // 20000 lines of 5 bytes make 100000 bytes, above the usual 64 KiB pipe on Linux. The script
    // answers while it reads, so a runner that wrote all of stdin first would block.
    for (int i = 0; i < 20000; ++i) input += "line\n";
    auto result = runner.run({"greet", {"a b", "c"}, input, 10s});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, (process::ExitStatus{3, std::nullopt}));
    EXPECT_EQ(result->status.display(), "exit status: 3");
    EXPECT_TRUE(result->out.starts_with("args:a b c\nin:line\n"));
    EXPECT_EQ(result->out.size(), std::string("args:a b c\n").size() + 20000 * std::string("in:line\n").size());
    EXPECT_EQ(result->err, "oops\n");

    // Without stdin data the child reads end of file at once.
    auto empty = runner.run({"/usr/bin/greet", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->out, "args:\n");
}

// Blocked and ignored signals pass through fork and exec unless they are reset. The test therefore
// blocks SIGUSR1 and ignores SIGUSR2 in itself, and the child prints its own masks from /proc.
TEST_F(Process, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    tmp.executable("/bin/sigstate",
                   "#!/bin/sh\nwhile read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done "
                   "< /proc/$$/status\n");
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr2 {};
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);

    auto result = runner.run({"sigstate", {}, std::nullopt, 10s});

    // Both settings are put back before the first ASSERT after the run, since a failed ASSERT
    // returns at once and would leave them changed for later tests.
    sigaction(SIGUSR2, &old_usr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    // A leak would show as a set bit. With the common Linux numbers 10 and 12, SIGUSR1 would give
    // 0x200 in SigBlk and SIGUSR2 0x800 in SigIgn.
    EXPECT_EQ(result->out, "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

TEST_F(Process, ProgramsOutsideTheRootBinDirectoriesAreRefused) {
    // This script exists and is executable, so its refusal below comes from where it lies and not
    // from a missing file.
    tmp.executable("/etc/init.d/S82brovand", "#!/bin/sh\nexit 0\n");
    tmp.executable("/bin/which-reboot", "#!/bin/sh\ncommand -v reboot || echo none\n");
    for (const char* program : {"reboot", "/sbin/reboot", "/etc/init.d/S82brovand", "../etc/init.d/S82brovand",
                                "/bin/../etc/init.d/S82brovand", ""}) {
        SCOPED_TRACE(program);
        auto result = runner.run({program, {}, std::nullopt, 10s});
        ASSERT_FALSE(result);
        // Every refusal looks like a program that does not exist, whether the path was bare,
        // absolute or led out through "..".
        EXPECT_EQ(result.error(), (process::CommandError{process::CommandErrorKind::SpawnFailed, ENOENT,
                                                         "No such file or directory (os error 2)"}));
        EXPECT_FALSE(runner.spawn_detached({program, {}, std::nullopt, std::nullopt}));
    }
    // The child's own PATH cannot reach the host's tools either.
    auto which = runner.run({"which-reboot", {}, std::nullopt, 10s});
    ASSERT_TRUE(which);
    EXPECT_EQ(which->out, "none\n");
}

// The file is found and executable, so the failure comes from exec itself. That error still has to
// reach the caller as a failed start, not as an exit code of the child.
TEST_F(Process, ExecFailureReachesTheCallerAsAFailedStart) {
    tmp.executable("/bin/garbage", "\x01\x02\x03 not a program");
    const process::CommandError expected{process::CommandErrorKind::SpawnFailed, ENOEXEC,
                                         "Exec format error (os error 8)"};
    auto run = runner.run({"garbage", {}, std::nullopt, 10s});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), expected);
    auto spawn = runner.spawn_detached({"garbage", {}, std::nullopt, std::nullopt});
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error(), expected);
}

TEST_F(Process, TimeoutKillsTheChild) {
    // A busy loop of built-ins neither ends nor closes its output, so the 100 ms limit is what
    // stops the run.
    tmp.executable("/bin/spin", "#!/bin/sh\nwhile :; do :; done\n");
    auto result = runner.run({"spin", {}, std::nullopt, 100ms});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, process::CommandErrorKind::TimedOut);
    EXPECT_EQ(result.error().message, "timed out after 100 ms");
    // Reaped: nothing of ours is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(Process, DetachedChildOutlivesItsStarterWithoutAZombie) {
    // The child reports through a FIFO, so the test blocks on it instead of
    // polling for a file.
    const auto fifo = tmp.path("/tmp/report");
    tmp.mkdir("/tmp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tmp.executable("/bin/sh-restart", "#!/bin/sh\necho \"$1 parent=$PPID\" > \"$2\"\n");

    // Opening a FIFO for writing blocks until a reader opens it. The script is therefore held
    // there, still unfinished, while the waitpid check below runs.
    ASSERT_TRUE(runner.spawn_detached({"sh-restart", {"started", fifo.string()}, std::nullopt, std::nullopt}));
    // The intermediate child is already reaped and the program is not our child.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // Blocks until the script opens its end; the read loop then ends when the script exits and
    // closes it.
    const int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[128] = {};
    std::string report;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(fd);
    ASSERT_TRUE(report.starts_with("started parent=")) << report;
    // The script's parent must not be this process, which would otherwise have to reap it.
    EXPECT_NE(report, "started parent=" + std::to_string(getpid()) + "\n");
}

TEST(ExitStatus, DisplaysLikeTheSystemTools) {
    EXPECT_EQ((process::ExitStatus{0, std::nullopt}).display(), "exit status: 0");
    EXPECT_EQ((process::ExitStatus{std::nullopt, SIGKILL}).display(), "signal: 9 (SIGKILL)");
    // Death by a signal leaves no exit code and does not count as success.
    EXPECT_FALSE((process::ExitStatus{std::nullopt, SIGKILL}).success());
}

// An answer is used up by the call that takes it. The first fw_setenv call gets the scripted code
// 1, while the later one finds nothing left and succeeds by default; the two /bin/sh starts go the
// same way.
TEST(FakeCommandRunner, RecordsAndAnswersFromItsScript) {
    FakeCommandRunner fake;
    fake.push_output("fw_setenv", 1, "", "Cannot parse config file\n");
    fake.push_timeout("", 5s);
    fake.push_spawn_failure("/bin/sh", EAGAIN);

    auto first = fake.run({"fw_setenv", {"bootcount", "0"}, std::nullopt, 5s});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status.code, 1);
    EXPECT_EQ(first->err, "Cannot parse config file\n");

    // A program without its own script takes the shared answer, then the default.
    auto second = fake.run({"tar", {"-xf", "/tmp/fw.tar"}, "data", std::nullopt});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, process::CommandErrorKind::TimedOut);
    auto third = fake.run({"fw_setenv", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->status.success());

    auto spawn = fake.spawn_detached({"/bin/sh", {"-c", "sleep 5; /etc/init.d/S82brovand restart"}, {}, {}});
    ASSERT_FALSE(spawn);
    EXPECT_EQ(spawn.error().message, "Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(fake.spawn_detached({"/bin/sh", {}, {}, {}}));

    const auto calls = fake.calls();
    // Three runs and two detached starts, in call order. The timed-out and refused ones are
    // recorded too.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"fw_setenv", "bootcount", "0"}));
    EXPECT_EQ(calls[1].stdin_data, "data");
    EXPECT_TRUE(calls[3].detached);
    EXPECT_EQ(calls[3].args[0], "-c");
}

}  // namespace

// The built daemon's command line, run under a temporary root: flags, one-shot
// precedence and exit statuses as an operator sees them.
#include "sanitizer_reports.hpp"

#include <brovand/entry/cli.hpp>

#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <brovand_common/sim/test_data.hpp>

// Runs the daemon binary to its end, once per command line, and compares exit status, stdout and
// stderr with exact expected text. run_daemon builds the environment and arguments, spawns the
// child, waits, and returns an Ended. One test walks a table of flag combinations, each under a
// fresh root. The other keeps one root across its runs, because each run depends on the files that
// the steps before it wrote there.
extern char** environ;

namespace {

using brovand_common::sim::TempRoot;

struct Ended {
    // Stays -1 when the spawn failed, a value no case expects. A normal exit gives its exit code.
    int status = -1;
    std::string out;
    std::string err;
};

// Starts the daemon binary with `args` under `root` (stdout and stderr to
// files inside the root) and waits up to 60 s for it to end.
Ended run_daemon(const TempRoot& root, const std::vector<std::string>& args) {
    // True means the entry is passed on. The names include the equals sign, so only exact
    // variables are dropped: BROVAND_LOG=debug goes, while BROVAND_LOG_X=1 would stay. This keeps
    // the caller's settings from changing the output under test.
    const auto inherited = [](std::string_view entry) {
        for (std::string_view name : {"BROVAND_ROOT=", "BROVAND_LOG=", "NO_COLOR=", "BROVAOS_LOG_RING_DIR="}) {
            if (entry.starts_with(name)) return false;
        }
        return true;
    };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (inherited(*e)) env_text.emplace_back(*e);
    }
    env_text.push_back("BROVAND_ROOT=" + root.root().base().string());
    env_text.push_back("BROVAOS_LOG_RING_DISABLE=1");
    const brovand_e2e::ChildReports reports;
    reports.apply(env_text);
    // envp holds raw pointers into the strings of env_text, so every addition has to come first;
    // growing the vector afterwards could leave them dangling. argv below depends on argv_text in
    // the same way.
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {brovand_common::sim::test_path_from_env("BROVAND_BIN")};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out_path = root.path("/tmp/e2e-stdout").string();
    const std::string err_path = root.path("/tmp/e2e-stderr").string();
    // The directory must exist before the spawn, since O_CREAT makes the output files but not
    // their parent.
    root.mkdir("/tmp");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters when several runs share one root: each starts with empty files, so Ended
    // holds the output of that run alone.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    // posix_spawn returns the error number itself, so strerror takes that value and not errno.
    if (spawned != 0) {
        ADD_FAILURE() << "spawn failed: " << std::strerror(spawned);
        return ended;
    }

    // A pidfd becomes readable when its process ends, which lets poll wait with a time limit;
    // waitpid has none.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
        if (poll(&watch, 1, 60'000) == 0) {
            ADD_FAILURE() << "daemon did not end";
            // The killed child is still reaped by waitpid below and reports 128 + 9 = 137.
            kill(pid, SIGKILL);
        }
        close(pidfd);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Checked after the child has been reaped, when it can write no more reports.
    reports.expect_none();
    ended.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    ended.out = root.read("/tmp/e2e-stdout");
    ended.err = root.read("/tmp/e2e-stderr");
    return ended;
}

// The listed flags go in as given, so the caller writes the brackets and quotes, as in ["--bogus",
// "-x"]. The whole text is compared byte for byte, including the help text at its end.
std::string refusal(std::string_view listed) {
    return "brovand: ERROR: unrecognized flag(s) " + std::string(listed) +
           ". Refusing to start to prevent silent daemonization on a typo'd flag (Wave C strict-reject; G-T8-1 "
           "closed in Wave B). The canonical flag list:\n\n" +
           brovand::main::help_text() + "\n";
}

TEST(CliE2e, FlagTableAndExitStatuses) {
    // Taken from the linked help_text, so a changed flag list needs no edit here; the daemon's
    // output has one newline more.
    const std::string help = brovand::main::help_text() + "\n";
    const std::string usage =
        "usage: brovand --verify-bundle <sysupgrade.tar|extracted-dir>\n"
        "  Verifies the bundle's ed25519 signature + MANIFEST against the compile-time-pinned\n"
        "  OTA key (and /etc/brovaos/release_ed25519.pub if present). Read-only; never flashes.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The rows show the order of decisions. Help beats version, and both beat an unknown flag.
    // Unknown flags are refused before any one-shot runs, and only they are listed: --set-fan 50
    // is absent from the refusal. Status 2 stands for a bad command line, 1 for an operation that
    // was tried and failed.
    const std::vector<Case> cases = {
        {{"--help"}, 0, help, ""},
        {{"-h", "--bogus"}, 0, help, ""},
        {{"--version", "--help"}, 0, help, ""},
        {{"--version"}, 0, "brovand 0.9.0\n", ""},
        {{"-V", "--tap-mode"}, 0, "brovand 0.9.0\n", ""},
        {{"--bogus"}, 2, "", refusal(R"(["--bogus"])")},
        {{"--bogus", "-x", "--set-fan", "50"}, 2, "", refusal(R"(["--bogus", "-x"])")},
        {{"--config=/data/brovand.toml"}, 2, "", refusal(R"(["--config=/data/brovand.toml"])")},
        {{"--set-fan"}, 2, "", "brovand --set-fan: missing PWM argument (usage: --set-fan <0-100> [--allow-loud])\n"},
        {{"--verify-bundle"}, 2, "", usage},
        {{"--verify-bundle", ""}, 2, "", usage},
        {{"--verify-bundle", "/tmp/sysupgrade.tar"},
         1,
         "",
         "FAIL: sysupgrade bundle verification failed: OTA bundle: failed to read extracted root "
         "'/tmp/sysupgrade.tar': No such file or directory (os error 2)\n"},
        // An earlier one-shot in the fixed order wins whatever the positions.
        {{"--verify-bundle", "--get-fan"},
         1,
         "",
         "brovand --get-fan: no 'fan-control' UIO found under /sys/class/uio\n"},
        {{"--stock-fpga", "--get-fan", "--set-fan", "25"},
         1,
         "",
         "brovand --set-fan: no 'fan-control' UIO found under /sys/class/uio \u2014 cannot set fan PWM\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempRoot root;
        const Ended ended = run_daemon(root, c.args);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.err, c.err);
    }
}

// A signed bundle checked by the built daemon under its root: the pinned
// key decides, in both bundle forms.
TEST(CliE2e, VerifyBundleChecksSignedBundlesAgainstThePinnedKey) {
    TempRoot root;
    const brovand_common::sim::TestSigningKey key;
    const brovand_common::sim::BundleMembers members = brovand_common::sim::signed_members(key);
    root.write("/tmp/b.tar", brovand_common::sim::bundle_tar("sysupgrade-s9", members));
    for (const auto& [name, content] : members) root.write("/tmp/x/sysupgrade-s9/" + name, content);
    // No public key is under the root yet, so even a correctly signed bundle is refused. Writing
    // the key file below is all that changes before the runs that succeed.
    Ended ended = run_daemon(root, {"--verify-bundle", "/tmp/b.tar"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err,
              "FAIL: sysupgrade bundle verification failed: OTA bundle: no trusted OTA public key is available in "
              "firmware or /etc/brovaos/release_ed25519.pub\n");
    root.write("/etc/brovaos/release_ed25519.pub", key.public_pem());
    for (const char* path : {"/tmp/b.tar", "/tmp/x"}) {
        ended = run_daemon(root, {"--verify-bundle", path});
        EXPECT_EQ(ended.status, 0) << path;
        EXPECT_EQ(ended.out, std::string("OK: sysupgrade bundle verified (ed25519 signature + MANIFEST): ") + path +
                                 " [pinned against /etc/brovaos/release_ed25519.pub]\n");
    }
    // Changed only after the same directory has verified, so the failure below comes from the
    // kernel's content.
    root.write("/tmp/x/sysupgrade-s9/kernel", "tampered");
    ended = run_daemon(root, {"--verify-bundle", "/tmp/x"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("kernel payload sha256 mismatch"), std::string::npos) << ended.err;
}

}  // namespace

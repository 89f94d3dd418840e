// The fan and safe power-off one-shots of the built daemon, run under a
// temporary root holding a fake fan block (a 4096-byte file as /dev/uioN) and
// sysfs GPIO lines.

#include "sanitizer_reports.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

// Each test builds its own temporary tree, runs the daemon to completion with run_daemon, then
// compares the exit status, the printed text and the files left in the tree. The fan registers are
// checked through reg, which reads the fake block back as the daemon left it. Nothing runs
// concurrently with the checks, so a test may start a second daemon on the same tree and build on
// the state the first one left.
extern char** environ;

namespace {

using brovand_common::sim::TempRoot;

struct DaemonRun {
    // Stays -1 when the spawn failed or a signal ended the daemon, so neither can pass for a real
    // exit code.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the daemon with `args` under `root` and a clean environment plus
// `extra_env`; standard output and error go to files inside the root.
DaemonRun run_daemon(const TempRoot& root, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {}) {
    const std::string out_path = root.path("/e2e-stdout").string();
    const std::string err_path = root.path("/e2e-stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as descriptors 1 and 2. O_TRUNC matters where a test runs the daemon
    // twice under one root: the second run's text replaces the first's.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> argv_s{brovand_common::sim::test_path_from_env("BROVAND_BIN")};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"BROVAND_ROOT=" + root.path("/").string(), "PATH=/usr/bin:/bin"};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    const brovand_e2e::ChildReports reports;
    reports.apply(env_s);
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The pointers refer into the strings, so both vectors must be complete by here; a later
    // insertion could reallocate them and leave the pointers dangling.
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    DaemonRun run;
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, and takes the program
    // path as given, without a PATH search.
    const int rc = posix_spawn(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) return run;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Checked only after waitpid, once the child has finished writing.
    reports.expect_none();
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = root.read("/e2e-stdout");
    run.err = root.read("/e2e-stderr");
    return run;
}

// A fan-control block as the kernel shows it.
void fan_block(const TempRoot& root, int n, std::string_view name = "fan-control") {
    root.write("/sys/class/uio/uio" + std::to_string(n) + "/name", std::string(name) + "\n");
    root.write("/dev/uio" + std::to_string(n), std::string(4096, '\0'));
}

// Reads one 32-bit word in host byte order; the offset must leave four bytes inside the block.
std::uint32_t reg(const TempRoot& root, int n, std::uint32_t offset) {
    const std::string bytes = root.read("/dev/uio" + std::to_string(n));
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

TEST(E2eFanTest, SetFanWritesTheBlockAndPrintsTheSnapshot) {
    TempRoot root;
    fan_block(root, 0);
    const DaemonRun run = run_daemon(root, {"--set-fan", "80"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The request of 80 is clamped to 30 (0x1e), and both PWM registers must hold the clamped
    // value.
    EXPECT_EQ(reg(root, 0, 0x10), 30u);
    EXPECT_EQ(reg(root, 0, 0x14), 30u);
    EXPECT_EQ(run.out,
              "brovand --set-fan: uio=0 variant=Am1S9 requested_pwm=30 commanded_pwm=30 commanded_pwm0=30 "
              "commanded_pwm1=30 am2_c52_fan_mode=none front_fan_surface_attached=false raw_pwm0=0x0000001e "
              "raw_pwm1=0x0000001e max_rpm=0 raw_rps=[0:0,1:0] per_fan_rpm=[1:0]\n");
    EXPECT_EQ(run.err,
              "brovand --set-fan: clamped requested PWM 80 -> 30 (allow_loud=false; PWM_SAFETY_MAX=30, PWM_MAX=100)\n");
}

TEST(E2eFanTest, GetFanReadsWithoutWriting) {
    TempRoot root;
    fan_block(root, 1);
    // 16 zero bytes, the little-endian word 0x14 (20) at offset 0x10, then 4076 zeros make 4096.
    // The explicit length 4 keeps the zero bytes that a plain C string would drop.
    root.write("/dev/uio1", std::string(0x10, '\0') + std::string("\x14\0\0\0", 4) + std::string(4096 - 0x14, '\0'));
    const DaemonRun run = run_daemon(root, {"--get-fan"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("brovand --get-fan: uio=1 variant=Am1S9 requested_pwm=none commanded_pwm=20 "))
        << run.out;
    EXPECT_NE(run.out.find("] raw_regs=[0x00:0x00000000,"), std::string::npos);
    // Still the seeded 20, so the read left the duty alone.
    EXPECT_EQ(reg(root, 1, 0x10), 20u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(E2eFanTest, FanOneShotsWithoutAFanBlockExit1) {
    TempRoot root;
    const DaemonRun set = run_daemon(root, {"--set-fan", "10"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "brovand --set-fan: no 'fan-control' UIO found under /sys/class/uio — cannot set fan PWM\n");
    // A missing value exits 2, distinct from the 1 of a valid request that finds no fan block.
    const DaemonRun bad = run_daemon(root, {"--set-fan"});
    EXPECT_EQ(bad.status, 2);
}

TEST(E2eFanTest, SafeOffOnAnEmptyTree) {
    TempRoot root;
    const DaemonRun run = run_daemon(root, {"--safe-off"});
    // The uncut power decides the status, yet the fan step is still attempted, as the last message
    // shows.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "brovand --safe-off: platform='' -> cut=Unknown (cutting ASIC power first, then fans to quiet idle)\n"
              "brovand --safe-off: unknown platform '' — ASIC power was NOT cut. Use the unit's power switch or its "
              "init.d safety path.\n"
              "brovand --safe-off: no 'fan-control' UIO found — fans left as-is (power already cut)\n");
    EXPECT_TRUE(run.out.empty());
}

TEST(E2eFanTest, SafeOffOnAnAm2Tree) {
    TempRoot root;
    root.write("/etc/brovaos/platform", "zynq-bm3-am2-s19jpro\n");
    // The line starts as an input at 0, so the 1 and "high" checked below can only come from the
    // daemon. With active-low polarity, off is level 1.
    root.attribute("/sys/class/gpio/gpio907/direction", "in");
    root.attribute("/sys/class/gpio/gpio907/value", "0");
    fan_block(root, 0);
    fan_block(root, 1, "board-control");
    const DaemonRun run = run_daemon(root, {"--safe-off"}, {"BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(root.read("/sys/class/gpio/gpio907/value"), "1");
    // The direction write carries the OFF level, so the line never drives
    // the other level on its way to an output.
    EXPECT_EQ(root.read("/sys/class/gpio/gpio907/direction"), "high");
    EXPECT_EQ(reg(root, 0, 0x10), 10u);
    EXPECT_EQ(reg(root, 1, 0x04) & 0xFF, 0x34u);  // C52 fan mode switched on the way
    EXPECT_EQ(run.err,
              "brovand --safe-off: platform='zynq-bm3-am2-s19jpro' -> cut=Am2PwrControl (cutting ASIC power first, "
              "then fans to quiet idle)\n"
              "brovand --safe-off: fans commanded to quiet idle PWM 10 (uio0, Am2Uio16); RPM is separate proof\n");

    // Without a polarity the line is left alone and the command fails.
    root.attribute("/sys/class/gpio/gpio907/value", "0");
    // No polarity variable is passed this time; the platform file and fan blocks are unchanged.
    const DaemonRun refused = run_daemon(root, {"--safe-off"});
    EXPECT_EQ(refused.status, 1);
    // The newline belongs to the seeded attribute, whereas the daemon's earlier write left a bare
    // "1", so a rewritten bare "0" would fail here too.
    EXPECT_EQ(root.read("/sys/class/gpio/gpio907/value"), "0\n");
}

}  // namespace

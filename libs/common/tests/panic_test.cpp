/*
 * Checks what is printed and how the process ends when code panics, throws to the top or takes a
 * fatal signal. Each case runs its statement in a death-test child, so hooks and handlers
 * installed there do not reach the parent. The parent matches the child's stderr and its exit code
 * or signal. The two echo hooks write lines of a known shape, which lets a pattern tell hook
 * output from the standard report.
 */
#include <brovand_common/panic.hpp>
#include <brovand_common/sim/death_test_style.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace panic = brovand_common::panic;

namespace {

// Each case ends its process, so each runs in a child.
class PanicDeathTest : public ::testing::Test {
protected:
    // The style is set before each case because the flag is read when a death-test macro runs.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, brovand_common::sim::death_test_style()); }
};

void echo_hook(const panic::PanicInfo& info) {
    const std::string line = fmt::format("hook got [{}] at [{}]\n", info.message, info.location);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void echo_signal_hook(int signo) {
    // Signal context: a fixed text and write(2) only.
    char line[] = "signal hook ran for 00\n";
    // Offsets 20 and 21 are the two zeros after "for ". SIGSEGV, 11 on Linux, gives "11", and
    // SIGILL, 4, gives "04"; two digits hold signal numbers up to 99.
    line[20] = static_cast<char>('0' + signo / 10);
    line[21] = static_cast<char>('0' + signo % 10);
    (void)!::write(STDERR_FILENO, line, sizeof line - 1);
}

// Exit code 0 also shows that run_hook returns to its caller, since an abort inside it would end
// the child before _Exit.
TEST_F(PanicDeathTest, WithoutHookTheStandardReportGoesToStderr) {
    EXPECT_EXIT(
        {
            panic::run_hook({"boom", "src/x.cpp:3:7"});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "thread '.*' panicked at src/x\\.cpp:3:7:\nboom\n");
}

// The message carries the source text of the condition, "chains == 4", not the value 3.
TEST_F(PanicDeathTest, FailedAssertRunsTheHookThenAborts) {
    EXPECT_EXIT(
        {
            panic::set_hook(echo_hook);
            const int chains = 3;
            BROVAND_ASSERT(chains == 4);
        },
        ::testing::KilledBySignal(SIGABRT),
        "hook got \\[assertion failed: chains == 4\\] at \\[.*panic_test\\.cpp:[0-9]+:[0-9]+\\]");
}

TEST_F(PanicDeathTest, FailedAssertWithoutHookPrintsTheReport) {
    EXPECT_DEATH(BROVAND_ASSERT(1 + 1 == 3), "panicked at .*panic_test\\.cpp:[0-9]+:[0-9]+:\nassertion failed: 1 \\+ 1 == 3");
}

TEST_F(PanicDeathTest, UncaughtExceptionEndsInTheHookOnce) {
    EXPECT_EXIT(
        {
            panic::install_process_handlers();
            panic::set_hook(echo_hook);
            panic::set_signal_hook(echo_signal_hook);
            try {
                throw std::runtime_error("pool task blew up");
            } catch (...) {
                // Called inside the handler, so the exception is still current and its text can be
                // read on the way down. The abort that follows also raises SIGABRT, whose hook
                // prints other words and so does not count as a second "hook got".
                std::terminate();
            }
        },
        ::testing::KilledBySignal(SIGABRT),
        // Once: no second hook line. (An emulator may add its own line about
        // the signal after it, so the end of the output is not anchored.)
        ::testing::AllOf(::testing::HasSubstr("hook got [uncaught exception: pool task blew up] at []\n"),
                         ::testing::Not(::testing::ContainsRegex("hook got(.|\n)*hook got"))));
}

TEST_F(PanicDeathTest, FatalSignalsRunTheSignalHookAndKeepTheirExitStatus) {
    struct Case {
        int signo;
        const char* line;
    };
    const Case cases[] = {
        {SIGSEGV, "fatal signal SIGSEGV \\(segmentation fault\\)"},
        {SIGBUS, "fatal signal SIGBUS \\(bus error\\)"},
        {SIGILL, "fatal signal SIGILL \\(illegal instruction\\)"},
        {SIGFPE, "fatal signal SIGFPE \\(arithmetic exception\\)"},
        {SIGABRT, "fatal signal SIGABRT \\(aborted\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signo));
        // The hook's line must come directly before the report line, and the number is padded to
        // match the hook's two digits.
        const std::string expected = fmt::format("signal hook ran for {:02}\n{}", c.signo, c.line);
        EXPECT_EXIT(
            {
                panic::install_process_handlers();
                panic::set_signal_hook(echo_signal_hook);
                raise(c.signo);
            },
            ::testing::KilledBySignal(c.signo), expected);
    }
}

}  // namespace

/*
 * Checks children whose stdin, stdout and stderr are pipes the caller works while the child runs.
 * Two tests start real shell scripts from a temp root, and one drives the scripted fake through
 * the same calls. Output is drained from two threads, then the child is waited for and its status
 * compared.
 */
#include <brovand_common/process.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace process = brovand_common::process;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::PipedScript;
using brovand_common::sim::TempRoot;

namespace {

// Reads one stream to its end. A read error ends the loop just like end of file, so callers
// compare the size or the tail of the text to notice a short read.
std::string drain(process::PipedChild& child, bool err) {
    std::string all;
    std::array<char, 4096> buf{};
    while (true) {
        auto n = err ? child.read_stderr(buf) : child.read_stdout(buf);
        if (!n || *n == 0) return all;
        all.append(buf.data(), *n);
    }
}

// Both streams read while the child runs: more output than a pipe holds on
// each, so a reader that waited for the end would deadlock.
TEST(ProcessPiped, RealChildStreamsBothPipesAndReadsStdin) {
    TempRoot tmp;
    process::RealCommandRunner runner(tmp.root());
    tmp.executable("/bin/talk",
                   "#!/bin/sh\nread -r word\ni=0\nwhile [ $i -lt 20000 ]; do echo \"out $word\"; echo \"err $i\" >&2; "
                   "i=$((i+1)); done\nexit 3\n");
    auto child = runner.spawn_piped({"talk", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(child) << child.error().message;
    // Six letters and the newline make 7 bytes; the script's read needs the newline to finish its
    // line.
    ASSERT_EQ((*child)->write_stdin("REVERT\n"), 7u);
    (*child)->close_stdin();
    std::string err;
    // Each stream gets its own reader. Draining them in turn could leave the child blocked on the
    // full pipe nobody is reading, and the first drain would then not see its end.
    std::thread err_reader([&] { err = drain(**child, true); });
    const std::string out = drain(**child, false);
    // The join must come before err is looked at, because the other thread writes it.
    err_reader.join();
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    // "out REVERT\n" is 11 bytes, so 220000 bytes are expected.
    EXPECT_EQ(out.size(), 20000 * std::string("out REVERT\n").size());
    EXPECT_TRUE(err.ends_with("err 19999\n"));
}

TEST(ProcessPiped, RealChildKilledAndNotFound) {
    TempRoot tmp;
    process::RealCommandRunner runner(tmp.root());
    // The script waits in read while the test keeps its stdin open, so the kill is what ends it.
    tmp.executable("/bin/forever", "#!/bin/sh\nread -r never\n");
    auto child = runner.spawn_piped({"forever", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(child);
    (*child)->kill();
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    (*child)->kill();  // after the wait: nothing to signal
    // Outside the root's bin directories nothing starts.
    auto missing = runner.spawn_piped({"sh", {"-c", "true"}, std::nullopt, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, process::CommandErrorKind::SpawnFailed);
}

TEST(ProcessPiped, FakeChildFollowsItsScript) {
    FakeCommandRunner runner;
    PipedScript script;
    script.out("a\n").err("e1\n").out("b\n");
    script.repeat_line = "x\n";
    script.repeat = 1000;
    script.exit_code = 2;
    runner.push_piped("writer", script);
    runner.push_piped_failure("missing", ENOENT);
    auto child = runner.spawn_piped({"writer", {"arg"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->write_stdin("REVERT\n"));
    std::string err;
    std::thread err_reader([&] { err = drain(**child, true); });
    const std::string out = drain(**child, false);
    err_reader.join();
    EXPECT_EQ(out.substr(0, 4), "a\nb\n");
    // "a\nb\n" is 4 bytes and 1000 repeats of "x\n" add 2000.
    EXPECT_EQ(out.size(), 4 + 2000u);
    EXPECT_EQ(err, "e1\n");
    EXPECT_EQ((*child)->wait()->code, 2);
    EXPECT_EQ(runner.stdin_of(0), "REVERT\n");
    EXPECT_EQ(runner.calls()[0].argv(), (std::vector<std::string>{"writer", "arg"}));
    EXPECT_EQ(runner.spawn_piped({"missing", {}, std::nullopt, std::nullopt}).error().os_error, ENOENT);

    PipedScript deaf;
    deaf.ignores_stdin = true;
    deaf.runs_until_killed = true;
    runner.push_piped("", deaf);
    auto other = runner.spawn_piped({"anything", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->write_stdin("REVERT\n"));
    // The first child has been waited for but still counts: the number drops when the child
    // objects are released, as the two resets below show.
    EXPECT_EQ(runner.live_children(), 2u);
    (*other)->kill();
    // The kill also ends the fake's output, so this drain returns instead of waiting.
    EXPECT_EQ(drain(**other, false), "");
    EXPECT_EQ((*other)->wait()->signal, SIGKILL);
    child->reset();
    other->reset();
    EXPECT_EQ(runner.live_children(), 0u);
}

}  // namespace

/*
 * Checks the helpers that read thread names and states out of /proc. Most cases write a small
 * /proc tree under a temp root and pass that root in, so the results do not depend on the host.
 * One check reads the real /proc of the running test.
 */
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::process_threads;
using brovand_common::sim::TempRoot;
using brovand_common::sim::thread_state;

TEST(ProcThreads, CountsTheThreadsAndNamesThoseNamedApartFromTheProcess) {
    TempRoot tmp;
    tmp.write("/proc/42/comm", "brovand\n");
    tmp.write("/proc/42/task/42/comm", "brovand\n");
    tmp.write("/proc/42/task/43/comm", "grpc_global_tim\n");
    tmp.write("/proc/42/task/44/comm", "brovand\n");
    tmp.write("/proc/42/task/45/comm", "grpc-cq\n");
    const auto threads = process_threads(tmp.root(), 42);
    EXPECT_EQ(threads.total, 4);
    // Threads 42 and 44 share the process's name, so they count in the total but are not listed.
    // The names come in text order, '-' before '_', although grpc_global_tim has the lower thread
    // id.
    EXPECT_EQ(threads.named, (std::vector<std::string>{"grpc-cq", "grpc_global_tim"}));

    // A process that has ended has no tree left.
    const auto gone = process_threads(tmp.root(), 7);
    EXPECT_EQ(gone.total, 0);
    EXPECT_TRUE(gone.named.empty());

    // This process, on the host: at least the thread running the test.
    EXPECT_GE(process_threads(brovand_common::fs::Root{}).total, 1);
}

// A thread name may itself hold parentheses, so "12 (a (b) c) S" must be cut at the last one to
// give 'S'. The letter must follow a space, which is why "12 (x)S 1" has no state.
TEST(ProcThreads, StateIsTheLetterAfterTheLastParenthesis) {
    struct Case {
        const char* stat;  // nullptr: the thread has ended
        std::optional<char> state;
    };
    const Case cases[] = {
        {"12 (brovand) R 1 12 12 0 -1", 'R'},
        {"12 (a (b) c) S 1 12 12 0 -1", 'S'},
        {"12 (x) D", 'D'},
        {"12 (x)", std::nullopt},
        {"12 (x)S 1", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat == nullptr ? "(ended)" : c.stat);
        TempRoot tmp;
        // Without the write there is no stat file, which is how an ended thread looks.
        if (c.stat != nullptr) tmp.write("/proc/self/task/12/stat", c.stat);
        EXPECT_EQ(thread_state(tmp.root(), 12), c.state);
    }
}

}  // namespace

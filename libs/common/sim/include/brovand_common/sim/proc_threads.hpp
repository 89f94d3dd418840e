#pragma once
// What the kernel shows of a process's threads under /proc, read through a
// root: the host's for a live process, a temporary tree in this helper's own
// test.

#include <optional>
#include <string>
#include <vector>

#include <brovand_common/fs.hpp>

namespace brovand_common::sim {

struct ProcessThreads {
    int total = 0;
    // Names of the threads not named as the process is, sorted: the ones a
    // library started and named (the runtime's and a test's own keep the
    // process's name).
    std::vector<std::string> named;
};

// The threads of process `pid`; 0 is this process ("/proc/self"). A process
// that has ended, or a root with no such tree, has none.
[[nodiscard]] ProcessThreads process_threads(const fs::Root& root, int pid = 0);

// The scheduler's state letter of thread `tid` of this process ('R' while it
// runs or waits for a core); nothing once the thread has ended or when its
// stat line does not parse.
[[nodiscard]] std::optional<char> thread_state(const fs::Root& root, int tid);

}  // namespace brovand_common::sim

// Process entry: builds the runtime and blocks on the daemon's async main,
// which does all of the daemon's work.
#include <brovand/main.hpp>

#include <brovand_common/error.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/runtime.hpp>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Status of a process whose async main panicked; the hook has reported it.
constexpr int PANIC_EXIT_STATUS = 101;

void report(const brovand_common::Error& error) {
    const std::string text = "Error: " + error.report() + "\n";
    std::fputs(text.c_str(), stderr);
}

}  // namespace

int main() {
    brovand_common::panic::install_process_handlers();
    // A peer that goes away mid-write must fail that write with EPIPE, not
    // end the process that holds the hash boards.
    std::signal(SIGPIPE, SIG_IGN);

    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        report(runtime.error());
        return 1;
    }
    auto ended = (*runtime)->block_on(brovand::main::async_main());
    if (!ended) return PANIC_EXIT_STATUS;
    if (!*ended) {
        report(ended->error());
        return 1;
    }
    return 0;
}

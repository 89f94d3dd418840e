// The process as a whole: runtime, async main, exit status.
#include <brovand/entry/entry.hpp>
#include <brovand/entry/main.hpp>
#include <brovand/entry/panic_hook.hpp>

#include <brovand_common/panic.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace brovand::main {

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int report_error(const brovand_common::Error& error) {
    std::string text;
    const int status = exit_status_of(MainOutcome(std::unexpected(error)), text);
    write_stderr(text);
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    // Faults from here on end in the hook that puts the hardware safe.
    brovand_common::panic::install_process_handlers();
    install_panic_hook();
    // A peer that goes away mid-write must fail that write with EPIPE, not
    // end the process that holds the hash boards.
    std::signal(SIGPIPE, SIG_IGN);

    int status = exit_status::FAILURE;
    brovand_common::Result<brovand_common::fs::Root> root = brovand_common::fs::Root::from_env();
    if (!root) {
        status = report_error(root.error());
    } else if (auto runtime = brovand_common::runtime::Runtime::create(runtime_settings(*root)); !runtime) {
        status = report_error(runtime.error());
    } else if (auto seams = process_seams((*runtime)->executor()); !seams) {
        status = report_error(seams.error());
    } else {
        std::vector<std::string> args = collect_args(argc, argv);
        if (!args.empty()) args.erase(args.begin());
        const brovand_common::runtime::JoinResult<MainOutcome> ended =
            (*runtime)->block_on(async_main(std::move(args), std::move(*seams)));
        if (!ended) {
            status = ended.error().is_panic() ? exit_status::PANIC : report_error(ended.error().to_error());
        } else {
            std::string err;
            status = exit_status_of(*ended, err);
            write_stderr(err);
        }
        // Every owner has cancelled and joined its tasks by now. One that
        // still runs would touch freed memory if the process went on, so it
        // is named and the process fails.
        const std::vector<std::string> left = brovand_common::runtime::finish_runtime(*runtime);
        for (const std::string& name : left) write_stderr("Error: still running at exit: " + name + "\n");
        if (!left.empty()) status = exit_status::FAILURE;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace brovand::main

#pragma once
// Process entry: sizes and builds the asynchronous runtime, blocks on async
// main, and turns how it ended into the process's exit status. Also the
// dispatch of the one-shot commands that async main runs in place of the
// daemon.

#include <boost/asio/awaitable.hpp>
#include <brovand/entry/cli.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brovand::main {

// How async main ended. A value is the process's exit status: 0 for a clean
// stop or a management-only state that ended, a one-shot's own status, 2 for
// a refused flag, 78 for the recipe guard. An error ends the process with
// status 1 after "Error: " and its report on stderr.
using MainOutcome = brovand_common::Result<int>;

// ---------------------------------------------------------------------------
// Runtime sizing

// The file naming this control board's target, one line ("am2-s17pro").
inline constexpr std::string_view BOARD_TARGET_PATH = "/etc/brovaos/board_target";
inline constexpr std::size_t CONSTRAINED_WORKER_THREADS = 2;
inline constexpr std::size_t CONSTRAINED_MAX_BLOCKING_THREADS = 4;

// The small boards get a reduced thread budget. Exact, case-sensitive match
// of the trimmed marker text.
[[nodiscard]] bool is_constrained_board_target(std::string_view target);

// Worker count and blocking ceiling for this board: 2 and 4 on a constrained
// target; otherwise the runtime's defaults (also when the marker is missing,
// unreadable or empty, which is not reported).
[[nodiscard]] brovand_common::runtime::RuntimeConfig runtime_settings(const brovand_common::fs::Root& root);

// ---------------------------------------------------------------------------
// Exit

// The status of `outcome`, writing "Error: " and the error's report to
// `stderr_text` for an error.
[[nodiscard]] int exit_status_of(const MainOutcome& outcome, std::string& stderr_text);

// The whole process: installs the panic handlers, builds the runtime sized by
// runtime_settings, blocks on async main with the arguments, and returns the
// exit status (after flushing stdout and stderr). The caller ends the process
// with it at once, without unwinding the runtime.
[[nodiscard]] int run(int argc, char** argv);

// ---------------------------------------------------------------------------
// One-shot commands

struct MainSeams;

// Runs the one-shot with the seams' root, clock, signals and output and gives
// its exit status. The commands that only touch files run on the blocking
// pool; "--hold-fan" waits for SIGINT or SIGTERM.
[[nodiscard]] boost::asio::awaitable<int, brovand_common::runtime::Executor> run_one_shot(OneShot command,
                                                                                          MainSeams seams);

// The release key the running firmware trusts, when present.
inline constexpr std::string_view PINNED_RELEASE_KEY_PATH = "/etc/brovaos/release_ed25519.pub";

// "--verify-bundle": checks a firmware bundle's signature and manifest
// without flashing anything. 0 verified, 1 failed, 2 usage error. Writes its
// report to `out` / `err`.
[[nodiscard]] int cmd_verify_bundle(const brovand_common::fs::Root& root, const std::optional<std::string>& bundle_path,
                                    std::string& out, std::string& err);

}  // namespace brovand::main

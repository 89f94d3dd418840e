#pragma once
// The daemon's asynchronous main: command line, start-up sequence, dispatch
// into exactly one mode. Everything it touches outside the process comes in
// through MainSeams, so the whole start-up path runs in-process in tests
// (temp root, test clock, fake signals, fake command runner, captured output).

#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/entry/entry.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_common::clock {
class Clock;
}
namespace brovand_common::process {
class CommandRunner;
}
namespace brovand_common::runtime {
class SignalSource;
}

namespace brovand::daemon {
class BoardBringUp;
struct RunState;
struct ThermalSupervisorInputs;
}

namespace brovand::main {

// Writes one chunk of text to a standard stream (stdout or stderr).
using TextSink = std::function<void(std::string_view)>;

struct MainSeams {
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::shared_ptr<brovand_common::runtime::SignalSource> signals;
    std::shared_ptr<brovand_common::process::CommandRunner> runner;
    // Standard output and standard error, for everything written before
    // logging exists (configuration lines, one-shots, the banner).
    TextSink out;
    TextSink err;
    // The process installs its logging subscriber once; in-process tests
    // leave it off and capture events instead.
    bool init_logging = true;
    // The machine's device seams for the default mode; none: the host's
    // under `root`.
    std::optional<brovand_hal::HwEnv> hw;
    // The default mode's board path; null: the FPGA board bring-up.
    std::shared_ptr<brovand::daemon::BoardBringUp> board;
    // The default mode's thermal supervisor; empty: the daemon's own.
    std::function<brovand_common::runtime::Task<void>(brovand_common::sync::CancellationToken,
                                                      brovand::daemon::ThermalSupervisorInputs)>
        thermal_supervisor;
    // The default mode's webhook transport and its running-state hook (see
    // `brovand::daemon::DaemonSeams`); defaults: production, none.
    brovand::daemon::WebhookSenderSeams webhook{};
    std::function<void(const brovand::daemon::RunState&)> on_running{};
    // The relay mode's miner health poll: the local miner's cgminer API.
    std::string relay_miner_api_host = "127.0.0.1";
    std::uint16_t relay_miner_api_port = 4028;
};

// The seams of the real process: root from BROVAND_ROOT, the real clock,
// signals and command runner, stdout and stderr. Fails when BROVAND_ROOT is
// not an absolute path.
[[nodiscard]] brovand_common::Result<MainSeams> process_seams(brovand_common::runtime::Executor executor);

// Runs the daemon to its end. `args` is argv without the program name.
// Gives the exit status of every path that ends on its own terms (0 after a
// clean stop or a management-only state, 2 for a usage error, 78 for the
// recipe guard, a one-shot's own status), or the error that the process
// reports as "Error: ..." with status 1.
[[nodiscard]] brovand_common::runtime::Task<MainOutcome> async_main(std::vector<std::string> args, MainSeams seams);

}  // namespace brovand::main

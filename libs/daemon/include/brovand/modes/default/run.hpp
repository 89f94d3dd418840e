#pragma once
// The default mining run: decides once whether the hardware may be touched,
// brings the board up under the init time limit, falls back to the
// idle-first API when it must not or cannot mine, otherwise wires the mining
// runtime in a fixed order, waits for the stop, saves the sample history and
// powers the boards down through the graceful shutdown.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string>

namespace brovand::daemon {

// "/data/brovand-recovery-ladder.json".
[[nodiscard]] std::string recovery_ladder_path();

// Whether "/etc/brovaos/platform" names the am1-s9 board (missing: no).
[[nodiscard]] bool am1_s9_platform(const brovand_common::fs::Root& root);

// Ends in exactly one of four ways: the idle-first API's result (not
// mining-ready; the destructive-write gate; a failed or timed-out bring-up,
// after teardown), or, after a successful start and the stop, the graceful
// shutdown's result. An error of a start-up step that needs a service
// bring-up did not provide ends the run early with that error; main then
// runs its own teardown.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(std::shared_ptr<DaemonContext> context);

// The last steps of a successful run: the runtime-health task, the wait for
// the stop, the history save, the graceful shutdown (whose result it
// returns).
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> finish_run(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> state);

}  // namespace brovand::daemon

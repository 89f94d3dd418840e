#pragma once
// The running daemon's one way to have itself restarted by the init system:
// leave the marker "/tmp/brovand_restart" holding the reason, then start a
// detached shell that sleeps the delay and runs "/etc/init.d/S82brovand
// restart" (output to "/tmp/brovand_restart_cmd.log"), sending the daemon
// SIGTERM when the init script fails.

#include <brovand_api/flash_guard.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::restart {

inline constexpr std::string_view RESTART_MARKER_PATH = "/tmp/brovand_restart";
inline constexpr std::string_view RESTART_LOG_PATH = "/tmp/brovand_restart_cmd.log";
inline constexpr std::string_view INIT_SCRIPT_PATH = "/etc/init.d/S82brovand";

// The shell text: "sleep <delay>; <init script> restart ><log> 2>&1 || kill
// -TERM <pid>", with the paths as `root` resolves them (the same on the
// board). The reason never enters it.
[[nodiscard]] std::string restart_command(const brovand_common::fs::Root& root, std::uint64_t delay_s,
                                          std::int64_t pid);

// The latch and the seams of one process. Only the first request while
// nothing is scheduled writes the marker and starts the shell; a failed start
// clears the latch so a later request tries again.
class RestartRequester {
public:
    RestartRequester(brovand_common::fs::Root root, std::shared_ptr<brovand_common::process::CommandRunner> runner);

    // Never fails towards the caller; blocks only for the file write and the
    // spawn. Any thread. Not scheduled while a firmware flash holds the flash
    // guard (the restart would cut the write short); once scheduled, the
    // guard stays held so that no flash starts before the restart comes.
    void request_restart(std::string_view reason, std::uint64_t delay_s);

    [[nodiscard]] bool scheduled() const { return m_scheduled.load(); }

private:
    brovand_common::fs::Root m_root;
    std::shared_ptr<brovand_common::process::CommandRunner> m_runner;
    std::atomic<bool> m_scheduled{false};
    std::optional<brovand_api::FlashHold> m_flash_hold;
};

// The process's requester: root from BROVAND_ROOT, the real command runner.
void request_restart(std::string_view reason, std::uint64_t delay_s);

}  // namespace brovand::restart

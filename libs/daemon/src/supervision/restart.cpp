#include <brovand/supervision/restart.hpp>

#include <brovand_common/fs_no_follow.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

namespace brovand::restart {

namespace {

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;
namespace process = brovand_common::process;

constexpr std::string_view TARGET = "brovand::restart";

void log_spawn_failure(std::string_view reason, std::string_view error) {
    BROVAND_ERROR(TARGET, "Failed to schedule daemon restart via init.d", blog::text("reason", reason),
                  blog::display("error", error));
}

}  // namespace

std::string restart_command(const fs::Root& root, std::uint64_t delay_s, std::int64_t pid) {
    return fmt::format("sleep {}; {} restart >{} 2>&1 || kill -TERM {}", delay_s,
                       root.resolve(INIT_SCRIPT_PATH).string(), root.resolve(RESTART_LOG_PATH).string(), pid);
}

RestartRequester::RestartRequester(fs::Root root, std::shared_ptr<process::CommandRunner> runner)
    : m_root(std::move(root)), m_runner(std::move(runner)) {}

void RestartRequester::request_restart(std::string_view reason, std::uint64_t delay_s) {
    if (m_scheduled.exchange(true)) {
        BROVAND_INFO(TARGET, "Daemon restart already scheduled", blog::text("reason", reason));
        return;
    }
    std::optional<brovand_api::FlashHold> hold =
        brovand_api::process_flash_guard().try_hold(brovand_api::FlashHolder::Restart);
    if (!hold) {
        m_scheduled.store(false);
        const std::string_view refused = brovand_api::flash_guard_refusal(brovand_api::process_flash_guard().holder());
        BROVAND_WARN(TARGET, "Daemon restart not scheduled", blog::text("reason", reason),
                     blog::text("refused", refused));
        return;
    }
    // Only for whoever inspects the unit afterwards; the restart goes ahead
    // without it. "/tmp" is everyone's: a link planted there is not followed.
    (void)fs::write_no_follow(m_root, RESTART_MARKER_PATH, reason);

    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", restart_command(m_root, delay_s, static_cast<std::int64_t>(::getpid()))};
    process::SpawnResult spawned = m_runner->spawn_detached(command);
    if (!spawned) {
        m_scheduled.store(false);
        log_spawn_failure(reason, spawned.error().message);
        return;
    }
    m_flash_hold.emplace(std::move(*hold));
    BROVAND_WARN(TARGET, "Scheduled daemon restart via init.d", blog::text("reason", reason),
                 blog::field("delay_s", delay_s));
}

void request_restart(std::string_view reason, std::uint64_t delay_s) {
    struct Process {
        std::unique_ptr<RestartRequester> requester;
        std::string error;
    };
    static Process process_requester = [] {
        Process p;
        brovand_common::Result<fs::Root> root = fs::Root::from_env();
        if (!root) {
            p.error = root.error().display_chain();
            return p;
        }
        p.requester = std::make_unique<RestartRequester>(*root, std::make_shared<process::RealCommandRunner>(*root));
        return p;
    }();
    if (!process_requester.requester) {
        log_spawn_failure(reason, process_requester.error);
        return;
    }
    process_requester.requester->request_restart(reason, delay_s);
}

}  // namespace brovand::restart

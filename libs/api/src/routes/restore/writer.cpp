#include "internal.hpp"

#include <brovand_api/flash_guard.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/select.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;
namespace process = brovand_common::process;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::size_t HELD_CHARS = LOG_LINE_CHARS + 1;

bool is_regular(const fs::Root& root, std::string_view path) {
    struct stat st {};
    return ::stat(root.resolve(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The most recent line the script wrote to stderr.
struct LastLine {
    std::mutex mutex;
    std::optional<std::string> text;
};

struct Outcome {
    std::optional<process::CommandError> spawn_error;
    std::expected<process::ExitStatus, process::CommandError> status =
        std::unexpected(process::CommandError{process::CommandErrorKind::Io, 0, "not run"});
    std::optional<std::string> last_stderr;
};

// Runs the revert script to its end: feeds the confirmation line, pumps
// both streams into the status while it runs, then waits. Blocking.
Outcome run_script(process::CommandRunner& runner, process::Command command, std::shared_ptr<RestoreRuntime> runtime) {
    Outcome outcome;
    auto spawned = runner.spawn_piped(command);
    if (!spawned) {
        outcome.spawn_error = spawned.error();
        return outcome;
    }
    process::PipedChild& child = **spawned;
    // A script that never reads its stdin changes nothing here.
    (void)child.write_stdin("REVERT\n");
    child.close_stdin();
    LastLine last;
    std::jthread err_pump([&child, &runtime, &last] {
        pump_writer_lines([&child](std::span<char> buf) { return child.read_stderr(buf); },
                          [&runtime, &last](std::string line) {
                              {
                                  std::lock_guard lock(last.mutex);
                                  last.text = line;
                              }
                              runtime->push_recent_log_line("[err] " + line);
                          });
    });
    pump_writer_lines([&child](std::span<char> buf) { return child.read_stdout(buf); },
                      [&runtime](std::string line) { runtime->push_recent_log_line(line); });
    err_pump.join();
    outcome.status = child.wait();
    std::lock_guard lock(last.mutex);
    outcome.last_stderr = last.text;
    return outcome;
}

}  // namespace

namespace {

// Strict UTF-8 checked one byte at a time, so a line is checked whole while
// only its head is held.
class Utf8Stream {
public:
    void feed(unsigned char b) {
        if (!m_ok) return;
        if (m_need == 0) {
            if (b < 0x80) return;
            if (b >= 0xC2 && b <= 0xDF) {
                start(1, 0x80, 0xBF);
            } else if (b == 0xE0) {
                start(2, 0xA0, 0xBF);
            } else if (b == 0xED) {
                start(2, 0x80, 0x9F);
            } else if (b >= 0xE1 && b <= 0xEF) {
                start(2, 0x80, 0xBF);
            } else if (b == 0xF0) {
                start(3, 0x90, 0xBF);
            } else if (b == 0xF4) {
                start(3, 0x80, 0x8F);
            } else if (b >= 0xF1 && b <= 0xF3) {
                start(3, 0x80, 0xBF);
            } else {
                m_ok = false;
            }
            return;
        }
        if (b < m_lo || b > m_hi) {
            m_ok = false;
            return;
        }
        m_lo = 0x80;
        m_hi = 0xBF;
        --m_need;
    }
    [[nodiscard]] bool valid_end() const { return m_ok && m_need == 0; }
    void reset() { *this = Utf8Stream{}; }

private:
    void start(int need, unsigned char lo, unsigned char hi) {
        m_need = need;
        m_lo = lo;
        m_hi = hi;
    }
    bool m_ok = true;
    int m_need = 0;
    unsigned char m_lo = 0x80;
    unsigned char m_hi = 0xBF;
};

}  // namespace

void pump_writer_lines(const std::function<std::expected<std::size_t, process::CommandError>(std::span<char>)>& read,
                       const std::function<void(std::string)>& push) {
    std::array<char, 8192> buf{};
    std::string held;
    std::size_t chars = 0;
    bool holding = false;  // the bytes of the current character are kept
    unsigned char last = 0;
    bool pending = false;
    Utf8Stream utf8;
    // After a line that is not text nothing more is pushed, but the pipe is
    // read to its end so the script never blocks on a full pipe.
    bool pushing = true;
    auto end_line = [&] {
        if (pushing && utf8.valid_end()) {
            if (last == '\r' && !held.empty() && held.back() == '\r') held.pop_back();
            push(std::move(held));
        } else {
            pushing = false;
        }
        held.clear();
        chars = 0;
        holding = false;
        last = 0;
        pending = false;
        utf8.reset();
    };
    while (true) {
        auto n = read(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
            const auto b = static_cast<unsigned char>(buf[i]);
            if (b == '\n') {
                end_line();
                continue;
            }
            pending = true;
            last = b;
            utf8.feed(b);
            if (!pushing) continue;
            if ((b & 0xC0) != 0x80) {
                holding = chars < HELD_CHARS;
                if (holding) ++chars;
            }
            if (holding) held.push_back(static_cast<char>(b));
        }
    }
    if (pending) end_line();
}

Task<void> spawn_flash_writer(std::shared_ptr<AppState> state, FlashWriterInputs in) {
    std::shared_ptr<RestoreRuntime> runtime = state->restore_to_stock;
    std::shared_ptr<brovand_common::clock::Clock> clock =
        state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>();
    auto dwelt = co_await brovand_common::runtime::select(state->shutdown.cancelled(), clock->sleep(runtime->dwell));
    auto fail = [&](std::string reason) {
        runtime->set_phase(RestorePhase::failed(PhaseKind::FlashFailed, std::move(reason), in.backup_path),
                           now_ms(*state));
    };
    // The system's reboot or power-off that stops the daemon would race the
    // writer: nothing is written once the stop has begun.
    if (dwelt.index() == 0 || state->shutdown.is_cancelled()) {
        BROVAND_WARN(TARGET, "Restore-to-Stock: the daemon began to stop during the dwell \u2014 no flash, BROVA_OS "
                             "stays installed");
        fail("daemon stopping before the flash; nothing written");
        co_return;
    }
    Task<std::expected<StagedFingerprint, std::string>> again = fingerprint_staged_file(state->root, in.staged_path);
    auto post = co_await std::move(again);
    if (!post) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: post-dwell fingerprint FAILED \u2014 refusing flash (W9-C R4-H1)",
                      blog::text("error", post.error()));
        fail("post-dwell fingerprint failed: " + post.error());
        co_return;
    }
    if (std::filesystem::path(post->canonical_path) != std::filesystem::path(in.staged_path) ||
        post->sha256 != in.preflight_sha256) {
        BROVAND_ERROR(TARGET,
                      "Restore-to-Stock: TOCTOU drift detected between preflight and flash dispatch \u2014 refusing "
                      "flash (W9-C R4-H1)",
                      blog::text("preflight_path", in.staged_path), blog::text("post_dwell_path", post->canonical_path),
                      blog::text("preflight_sha", in.preflight_sha256), blog::text("post_dwell_sha", post->sha256));
        fail(fmt::format("staged tarball drifted between preflight and dispatch (preflight sha {} \u2192 post-dwell sha {})",
                         in.preflight_sha256.substr(0, 16), post->sha256.substr(0, 16)));
        co_return;
    }
    runtime->set_phase(RestorePhase::with_backup(PhaseKind::FlashRunning, in.backup_path), now_ms(*state));
    BROVAND_WARN(TARGET, "Restore-to-Stock: invoking revert_to_stock.sh via setsid (W9-C R3-HIGH/R4-H3 detach)",
                 blog::text("staged_path", in.staged_path), blog::text("script", in.script));
    const bool setsid = is_regular(state->root, "/usr/bin/setsid") || is_regular(state->root, "/bin/setsid");
    process::Command command;
    const std::string script_real = state->root.resolve(in.script).string();
    const std::string staged_real = state->root.resolve(in.staged_path).string();
    if (setsid) {
        command.program = "setsid";
        command.args = {"sh", script_real, staged_real, post->sha256};
    } else {
        BROVAND_WARN(TARGET,
                     "Restore-to-Stock: setsid not on PATH \u2014 falling back to plain sh. Daemon restart during the "
                     "30s window will cancel the writer. Install util-linux for setsid (W9-C Option A).");
        command.program = "sh";
        command.args = {script_real, staged_real, post->sha256};
    }
    std::shared_ptr<process::CommandRunner> runner = state->runner;
    if (!runner) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: failed to spawn writer \u2014 BROVA_OS still active, no flash",
                      blog::text("error", "no command runner on this target"));
        fail("spawn failed: no command runner on this target");
        co_return;
    }
    auto job = [runner, command, runtime] { return run_script(*runner, command, runtime); };
    auto ran = co_await run_blocking(std::move(job));
    if (!ran) {
        fail("child.wait() failed: background task failed");
        co_return;
    }
    if (ran->spawn_error) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: failed to spawn writer \u2014 BROVA_OS still active, no flash",
                      blog::text("error", ran->spawn_error->message));
        fail("spawn failed: " + ran->spawn_error->message);
        co_return;
    }
    if (!ran->status) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: failed to wait on writer", blog::text("error", ran->status.error().message));
        fail("child.wait() failed: " + ran->status.error().message);
        co_return;
    }
    const process::ExitStatus status = *ran->status;
    if (status.code == 0) {
        BROVAND_INFO(TARGET,
                     "Restore-to-Stock: writer exit 0 \u2014 stock UBI written, bootslot flipped, upgrade_stage cleared");
        runtime->set_phase(RestorePhase::with_backup(PhaseKind::FlashSucceeded, in.backup_path, now_ms(*state)),
                           now_ms(*state));
        process::Command reboot = setsid ? process::Command{"setsid", {"reboot"}, std::nullopt, std::nullopt}
                                         : process::Command{"reboot", {}, std::nullopt, std::nullopt};
        auto rebooting = [runner, reboot] { (void)runner->run(reboot); };
        (void)co_await run_blocking(std::move(rebooting));
        co_return;
    }
    const std::string last = ran->last_stderr.value_or("(empty)");
    BROVAND_ERROR(TARGET, "Restore-to-Stock: writer FAILED \u2014 BROVA_OS still active, no flash, no reboot",
                  blog::text("last_stderr", last));
    const std::string code = status.code ? fmt::format("Some({})", *status.code) : std::string("None");
    fail(fmt::format("writer exit code {}; stderr={}", code, last));
}

Task<void> supervise_flash_writer(std::shared_ptr<AppState> state, FlashWriterInputs in, InFlightGuard guard,
                                  FlashHold hold) {
    InFlightGuard held_guard = std::move(guard);
    FlashHold held_flash = std::move(hold);
    const std::string backup = in.backup_path;
    auto writer = state->background_tasks->spawn(spawn_flash_writer(state, std::move(in)));
    auto joined = co_await writer.join();
    if (joined) co_return;
    const std::string error = joined.error().to_error().display_chain();
    if (joined.error().is_cancelled()) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: spawned writer task cancelled \u2014 recording FlashFailed",
                      blog::text("error", error));
        state->restore_to_stock->set_phase(
            RestorePhase::failed(PhaseKind::FlashFailed, "spawned writer cancelled: " + error, backup), now_ms(*state));
    } else {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: spawned writer task PANICKED \u2014 recording FlashFailed",
                      blog::text("error", error));
        state->restore_to_stock->set_phase(
            RestorePhase::failed(PhaseKind::FlashFailed, "spawned writer panicked: " + error, backup), now_ms(*state));
    }
}

}  // namespace brovand_api::routes::restore_to_stock

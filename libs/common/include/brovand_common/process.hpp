#pragma once
// Child processes (sh, tar, dd, nandwrite, flash_erase, fw_setenv, reboot, ip,
// i2ctransfer) run through one CommandRunner, so that tests substitute a fake
// and nothing under test can reboot, flash or reconfigure the machine it runs
// on.
//
// The real runner is synchronous: run() blocks until the child ends or its
// timeout passes, so async code calls it on the blocking pool.
//
// Under a root other than "/" (tests, a simulated unit) program names resolve
// only to /bin, /usr/bin, /sbin and /usr/sbin inside the root, and the
// child's PATH lists only those; any other program is refused as not found.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <brovand_common/fs.hpp>

namespace brovand_common::process {

struct Command {
    // A bare name is searched (PATH on the board, the root's bin directories
    // under a test root); a name with a slash is taken as a logical path.
    std::string program;
    std::vector<std::string> args;  // argv[1..]
    // Bytes fed to the child's stdin, which then sees end of file; none:
    // stdin reads from /dev/null. Not used by spawn_detached.
    std::optional<std::string> stdin_data;
    // The child (and its process group) is killed when it runs longer. Not
    // used by spawn_detached.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ExitStatus {
    std::optional<int> code;    // normal exit
    std::optional<int> signal;  // killed by this signal

    [[nodiscard]] bool success() const { return code == 0; }
    // "exit status: 3", "signal: 9 (SIGKILL)".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Output {
    ExitStatus status;
    std::string out;  // everything written to stdout
    std::string err;  // everything written to stderr
};

enum class CommandErrorKind : std::uint8_t {
    SpawnFailed,  // fork or exec failed; os_error says why
    TimedOut,     // killed after the timeout
    Io,           // talking to the child failed
};

struct CommandError {
    CommandErrorKind kind;
    int os_error = 0;
    // "No such file or directory (os error 2)", "timed out after 500 ms".
    std::string message;

    [[nodiscard]] Error to_error() const { return Error(message); }
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

using RunResult = std::expected<Output, CommandError>;
using SpawnResult = std::expected<void, CommandError>;

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs to the end (or the timeout) and collects the output.
    [[nodiscard]] virtual RunResult run(const Command& command) = 0;
    // Starts a child that outlives everything: no handle, never waited for,
    // never a zombie of ours. It inherits stdin, stdout, stderr. Success means
    // the program was executed; a failed fork or exec is reported here.
    [[nodiscard]] virtual SpawnResult spawn_detached(const Command& command) = 0;
};

// fork/exec. Children start with every signal at its default action and
// none blocked, and inherit no descriptor beyond stdin, stdout and stderr.
class RealCommandRunner final : public CommandRunner {
public:
    explicit RealCommandRunner(fs::Root root);

    [[nodiscard]] RunResult run(const Command& command) override;
    [[nodiscard]] SpawnResult spawn_detached(const Command& command) override;

private:
    fs::Root m_root;
};

}  // namespace brovand_common::process

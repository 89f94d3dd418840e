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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// A running child whose stdin, stdout and stderr are pipes, read as it
// writes. Every call blocks: async code makes them on the blocking pool.
// stdout, stderr and wait may be used from three threads at once; kill from
// any. Dropping the handle closes our ends of the pipes but neither kills
// nor waits for the child (its exit is still reaped, never left a zombie).
class PipedChild {
public:
    virtual ~PipedChild() = default;
    // Writes all of `bytes`: how many went in before the child stopped
    // reading (a closed stdin is an error, never SIGPIPE).
    [[nodiscard]] virtual std::expected<std::size_t, CommandError> write_stdin(std::string_view bytes) = 0;
    virtual void close_stdin() = 0;
    // Up to buf.size() bytes as the child writes them; 0 at end of file.
    [[nodiscard]] virtual std::expected<std::size_t, CommandError> read_stdout(std::span<char> buf) = 0;
    [[nodiscard]] virtual std::expected<std::size_t, CommandError> read_stderr(std::span<char> buf) = 0;
    // SIGKILL, unless the child has already been waited for.
    virtual void kill() = 0;
    // Until the child ends. Once only.
    [[nodiscard]] virtual std::expected<ExitStatus, CommandError> wait() = 0;
};

using PipedResult = std::expected<std::unique_ptr<PipedChild>, CommandError>;

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs to the end (or the timeout) and collects the output.
    [[nodiscard]] virtual RunResult run(const Command& command) = 0;
    // Starts a child that outlives everything: no handle, never waited for,
    // never a zombie of ours. It inherits stdin, stdout, stderr. Success means
    // the program was executed; a failed fork or exec is reported here.
    [[nodiscard]] virtual SpawnResult spawn_detached(const Command& command) = 0;
    // Starts a child with piped stdin, stdout and stderr (the command's
    // stdin_data and timeout are not used). Runners that cannot refuse it
    // as a failed start.
    [[nodiscard]] virtual PipedResult spawn_piped(const Command& command);
};

// fork/exec. Children start with every signal at its default action and
// none blocked, and inherit no descriptor beyond stdin, stdout and stderr.
class RealCommandRunner final : public CommandRunner {
public:
    explicit RealCommandRunner(fs::Root root);

    [[nodiscard]] RunResult run(const Command& command) override;
    [[nodiscard]] SpawnResult spawn_detached(const Command& command) override;
    [[nodiscard]] PipedResult spawn_piped(const Command& command) override;

private:
    fs::Root m_root;
};

}  // namespace brovand_common::process

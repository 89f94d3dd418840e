#pragma once
// A CommandRunner that never starts a process: it records every command and
// answers from a script. Unscripted runs succeed with empty output;
// unscripted spawns succeed.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <brovand_common/process.hpp>

namespace brovand_common::sim {

struct RecordedCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;
    std::optional<std::chrono::milliseconds> timeout;
    bool detached = false;

    // program followed by args.
    [[nodiscard]] std::vector<std::string> argv() const;
};

// What a fake piped child does. Its output goes out in the order given,
// then `repeat` copies of `repeat_line` on stdout (listings of any length
// without holding them). Like a real child whose output fills its pipes, it
// ends only once everything it writes has been read (or it is killed).
struct PipedScript {
    struct Chunk {
        bool to_stderr = false;
        std::string bytes;
    };
    std::vector<Chunk> chunks;
    std::string repeat_line;
    std::size_t repeat = 0;
    // How it ends: an exit code, or killed by a signal.
    std::optional<int> exit_code = 0;
    std::optional<int> signal;
    // Never reads stdin: writes to it fail as to a closed pipe.
    bool ignores_stdin = false;
    // After its output it keeps running until killed (then: SIGKILL).
    bool runs_until_killed = false;

    PipedScript& out(std::string bytes) {
        chunks.push_back({false, std::move(bytes)});
        return *this;
    }
    PipedScript& err(std::string bytes) {
        chunks.push_back({true, std::move(bytes)});
        return *this;
    }
};

class FakeCommandRunner final : public process::CommandRunner {
public:
    // Answers for the next runs of `program` (or of any program when empty),
    // in order; a program's own answers go first.
    void push_run(std::string program, process::RunResult result);
    void push_output(std::string program, int exit_code, std::string out = {}, std::string err = {});
    void push_timeout(std::string program, std::chrono::milliseconds after);
    // The next spawn_detached of `program` (any when empty) fails to start.
    void push_spawn_failure(std::string program, int errnum);
    // The next spawn_piped of `program` (any when empty) runs `script`, or
    // fails to start with `errnum`. Unscripted piped children exit 0 at once
    // with no output.
    void push_piped(std::string program, PipedScript script);
    void push_piped_failure(std::string program, int errnum);
    // Called with each command run (not spawned) before its answer is
    // taken, outside the runner's lock: a fake dd writes its image here.
    void on_run(std::function<void(const process::Command&)> hook);
    // What piped children were given on stdin, per call (empty for others).
    [[nodiscard]] std::string stdin_of(std::size_t call) const;
    // Piped children started and not yet ended.
    [[nodiscard]] std::size_t live_children() const;

    [[nodiscard]] std::vector<RecordedCommand> calls() const;
    void clear_calls();

    [[nodiscard]] process::RunResult run(const process::Command& command) override;
    [[nodiscard]] process::SpawnResult spawn_detached(const process::Command& command) override;
    [[nodiscard]] process::PipedResult spawn_piped(const process::Command& command) override;

    struct ChildLog;

private:
    template <class T>
    using Script = std::map<std::string, std::deque<T>, std::less<>>;

    template <class T>
    static std::optional<T> take(Script<T>& script, const std::string& program);
    // In a long-running unit the record keeps its newest calls; not while a
    // piped child's log is kept under the index of its call.
    void trim_calls_locked();

    mutable std::mutex m_mutex;
    std::vector<RecordedCommand> m_calls;
    Script<process::RunResult> m_runs;
    Script<process::SpawnResult> m_spawns;
    Script<std::expected<PipedScript, int>> m_piped;
    std::map<std::size_t, std::shared_ptr<ChildLog>> m_children;
    std::function<void(const process::Command&)> m_on_run;
};

}  // namespace brovand_common::sim

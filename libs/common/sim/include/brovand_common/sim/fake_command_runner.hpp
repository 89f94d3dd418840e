#pragma once
// A CommandRunner that never starts a process: it records every command and
// answers from a script. Unscripted runs succeed with empty output;
// unscripted spawns succeed.

#include <deque>
#include <map>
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

class FakeCommandRunner final : public process::CommandRunner {
public:
    // Answers for the next runs of `program` (or of any program when empty),
    // in order; a program's own answers go first.
    void push_run(std::string program, process::RunResult result);
    void push_output(std::string program, int exit_code, std::string out = {}, std::string err = {});
    void push_timeout(std::string program, std::chrono::milliseconds after);
    // The next spawn_detached of `program` (any when empty) fails to start.
    void push_spawn_failure(std::string program, int errnum);

    [[nodiscard]] std::vector<RecordedCommand> calls() const;
    void clear_calls();

    [[nodiscard]] process::RunResult run(const process::Command& command) override;
    [[nodiscard]] process::SpawnResult spawn_detached(const process::Command& command) override;

private:
    template <class T>
    using Script = std::map<std::string, std::deque<T>, std::less<>>;

    template <class T>
    static std::optional<T> take(Script<T>& script, const std::string& program);

    mutable std::mutex m_mutex;
    std::vector<RecordedCommand> m_calls;
    Script<process::RunResult> m_runs;
    Script<process::SpawnResult> m_spawns;
};

}  // namespace brovand_common::sim

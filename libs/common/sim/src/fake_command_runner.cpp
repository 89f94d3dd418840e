#include <brovand_common/sim/fake_command_runner.hpp>

#include <fmt/format.h>

namespace brovand_common::sim {

std::vector<std::string> RecordedCommand::argv() const {
    std::vector<std::string> out{program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

void FakeCommandRunner::push_run(std::string program, process::RunResult result) {
    std::lock_guard lock(m_mutex);
    m_runs[std::move(program)].push_back(std::move(result));
}

void FakeCommandRunner::push_output(std::string program, int exit_code, std::string out, std::string err) {
    process::Output output;
    output.status.code = exit_code;
    output.out = std::move(out);
    output.err = std::move(err);
    push_run(std::move(program), std::move(output));
}

void FakeCommandRunner::push_timeout(std::string program, std::chrono::milliseconds after) {
    push_run(std::move(program),
             std::unexpected(process::CommandError{process::CommandErrorKind::TimedOut, 0,
                                                   fmt::format("timed out after {} ms", after.count())}));
}

void FakeCommandRunner::push_spawn_failure(std::string program, int errnum) {
    std::lock_guard lock(m_mutex);
    m_spawns[std::move(program)].push_back(std::unexpected(
        process::CommandError{process::CommandErrorKind::SpawnFailed, errnum, os_error_text(errnum)}));
}

std::vector<RecordedCommand> FakeCommandRunner::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeCommandRunner::clear_calls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

template <class T>
std::optional<T> FakeCommandRunner::take(Script<T>& script, const std::string& program) {
    for (const std::string& key : {program, std::string()}) {
        auto it = script.find(key);
        if (it != script.end() && !it->second.empty()) {
            T value = std::move(it->second.front());
            it->second.pop_front();
            return value;
        }
    }
    return std::nullopt;
}

process::RunResult FakeCommandRunner::run(const process::Command& command) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({command.program, command.args, command.stdin_data, command.timeout, false});
    if (auto scripted = take(m_runs, command.program)) return std::move(*scripted);
    process::Output ok;
    ok.status.code = 0;
    return ok;
}

process::SpawnResult FakeCommandRunner::spawn_detached(const process::Command& command) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({command.program, command.args, std::nullopt, std::nullopt, true});
    if (auto scripted = take(m_spawns, command.program)) return std::move(*scripted);
    return {};
}

}  // namespace brovand_common::sim

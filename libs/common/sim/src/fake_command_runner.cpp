/*
 * Stands in for a process runner: tests queue results per program, and run(), spawn_detached() and
 * spawn_piped() record the command and take the next queued result instead of starting anything.
 * The three kinds of call have separate queues, each used up front to back. A piped call yields a
 * FakePipedChild that plays its script to the reading threads and shares a ChildLog with the
 * runner. One mutex guards queues and calls; each child has its own for its streams, and its log a
 * third.
 */
#include <brovand_common/sim/fake_command_runner.hpp>

#include <brovand_common/sim/bounded_log.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>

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

// Nothing sleeps here: run() returns the error at once, and `after` appears just in the text, so
// 250 gives "timed out after 250 ms".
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
    // The program's own queue goes first; the one under the default-constructed name serves
    // programs whose own queue is missing or used up.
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

void FakeCommandRunner::on_run(std::function<void(const process::Command&)> hook) {
    std::lock_guard lock(m_mutex);
    m_on_run = std::move(hook);
}

process::RunResult FakeCommandRunner::run(const process::Command& command) {
    std::function<void(const process::Command&)> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_on_run;
    }
    // Called without the lock, so the hook may use this runner. It comes before the recording and
    // the lookup: calls() does not show this command yet, and a result the hook pushes can answer
    // this very run.
    if (hook) hook(command);
    std::lock_guard lock(m_mutex);
    m_calls.push_back({command.program, command.args, command.stdin_data, command.timeout, false});
    trim_calls_locked();
    if (auto scripted = take(m_runs, command.program)) return std::move(*scripted);
    // With nothing scripted the command succeeds: exit code 0.
    process::Output ok;
    ok.status.code = 0;
    return ok;
}

void FakeCommandRunner::trim_calls_locked() {
    // m_children is keyed by position in m_calls, so dropping old calls would make the keys point
    // at other commands. Once a piped child has been made, the list is left whole.
    if (m_children.empty()) keep_newest_in_long_run(m_calls);
}

process::SpawnResult FakeCommandRunner::spawn_detached(const process::Command& command) {
    std::lock_guard lock(m_mutex);
    // Neither stdin data nor a timeout is recorded for a detached command, and the on_run hook is
    // not called.
    m_calls.push_back({command.program, command.args, std::nullopt, std::nullopt, true});
    trim_calls_locked();
    if (auto scripted = take(m_spawns, command.program)) return std::move(*scripted);
    return {};
}

// Owned jointly by the child and the runner, so a test can still read the stdin bytes after the
// code under test has destroyed the child.
struct FakeCommandRunner::ChildLog {
    std::mutex mutex;
    std::string stdin_bytes;
    bool ended = false;
};

namespace {

process::CommandError io_error(int errnum) {
    return process::CommandError{process::CommandErrorKind::Io, errnum, os_error_text(errnum)};
}

class FakePipedChild final : public process::PipedChild {
public:
    FakePipedChild(PipedScript script, std::shared_ptr<FakeCommandRunner::ChildLog> log)
        : m_script(std::move(script)), m_log(std::move(log)) {
        // A stream counts as left until its reader has been told of its end; one that the script
        // never writes to starts as finished, so wait() does not need it read.
        for (const auto& c : m_script.chunks) {
            if (c.to_stderr) {
                m_err_left = true;
            } else {
                m_out_left = true;
            }
        }
        m_out_left = m_out_left || m_script.repeat > 0;
    }
    ~FakePipedChild() override {
        std::lock_guard lock(m_log->mutex);
        m_log->ended = true;
    }

    std::expected<std::size_t, process::CommandError> write_stdin(std::string_view bytes) override {
        std::lock_guard lock(m_mutex);
        // Fails as a write to a pipe without a reader does, and nothing reaches the log.
        if (m_script.ignores_stdin || m_stdin_closed || m_killed) return std::unexpected(io_error(EPIPE));
        std::lock_guard log_lock(m_log->mutex);
        m_log->stdin_bytes.append(bytes);
        return bytes.size();
    }
    void close_stdin() override {
        std::lock_guard lock(m_mutex);
        m_stdin_closed = true;
    }

    std::expected<std::size_t, process::CommandError> read_stdout(std::span<char> buf) override {
        return read(false, buf);
    }
    std::expected<std::size_t, process::CommandError> read_stderr(std::span<char> buf) override {
        return read(true, buf);
    }

    void kill() override {
        std::lock_guard lock(m_mutex);
        // After wait() has given a status the child is gone, so a late kill changes nothing.
        if (m_waited) return;
        m_killed = true;
        m_changed.notify_all();
    }

    std::expected<process::ExitStatus, process::CommandError> wait() override {
        std::unique_lock lock(m_mutex);
        // Output it could not hand over keeps it from ending, as a full pipe
        // would; one that runs until killed waits for the kill.
        m_changed.wait(lock, [this] {
            // The flags fall when a read returns 0, not with the last byte. A caller that stops
            // reading after the last chunk therefore blocks here until another thread reads on to
            // the end or kills the child.
            return m_killed || (!m_out_left && !m_err_left && !m_script.runs_until_killed);
        });
        m_waited = true;
        process::ExitStatus status;
        // A kill overrides the scripted ending, and a scripted signal overrides the exit code.
        if (m_killed) {
            status.signal = SIGKILL;
        } else if (m_script.signal) {
            status.signal = m_script.signal;
        } else {
            status.code = m_script.exit_code;
        }
        return status;
    }

private:
    // The next piece of the stream, in script order: a stream waits while
    // the other one's chunk comes first, as the child writes them in turn.
    std::expected<std::size_t, process::CommandError> read(bool err, std::span<char> buf) {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (m_killed) {
                (err ? m_err_left : m_out_left) = false;
                m_changed.notify_all();
                return 0;
            }
            if (m_next < m_script.chunks.size()) {
                PipedScript::Chunk& chunk = m_script.chunks[m_next];
                if (chunk.to_stderr == err) {
                    // A small buffer takes a chunk in pieces: "hello" read with 3 bytes gives
                    // "hel", leaves m_offset at 3, then gives "lo" and moves to the next chunk.
                    const std::size_t n = std::min(buf.size(), chunk.bytes.size() - m_offset);
                    std::memcpy(buf.data(), chunk.bytes.data() + m_offset, n);
                    m_offset += n;
                    if (m_offset == chunk.bytes.size()) advance();
                    m_changed.notify_all();
                    return n;
                }
                // The chunk at the front belongs to the other stream. Its reader wakes this one on
                // progress, so code that drains stdout before stderr can hang here as it could
                // with a real child.
                m_changed.wait(lock);
                continue;
            }
            if (!err && m_repeated < m_script.repeat) {
                const std::string& line = m_script.repeat_line;
                std::size_t n = 0;
                // Repeated lines follow once the chunks are through, as many whole ones as fit: a
                // 6-byte line and a 16-byte buffer give 12 bytes, since a third line would need
                // 18.
                while (m_repeated < m_script.repeat && n + line.size() - m_offset <= buf.size()) {
                    std::memcpy(buf.data() + n, line.data() + m_offset, line.size() - m_offset);
                    n += line.size() - m_offset;
                    m_offset = 0;
                    ++m_repeated;
                }
                // Not even one line fitted, so a part goes out. With 6 bytes and a buffer of 4,
                // this read gives 4 and the next one starts with the other 2.
                if (n == 0) {
                    n = std::min(buf.size(), line.size() - m_offset);
                    std::memcpy(buf.data(), line.data() + m_offset, n);
                    m_offset += n;
                    if (m_offset == line.size()) {
                        m_offset = 0;
                        ++m_repeated;
                    }
                }
                return n;
            }
            // This stream is done; a child that runs on keeps it open.
            if (m_script.runs_until_killed) {
                // The reader sees no end of stream before the kill, just as with a process that
                // holds its pipe open.
                m_changed.wait(lock);
                continue;
            }
            (err ? m_err_left : m_out_left) = false;
            // Wakes wait(), which may have been held up by this stream alone.
            m_changed.notify_all();
            return 0;
        }
    }

    void advance() {
        ++m_next;
        m_offset = 0;
    }

    PipedScript m_script;
    std::shared_ptr<FakeCommandRunner::ChildLog> m_log;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next = 0;
    // Position in the current chunk, later in repeat_line; back to 0 whenever a piece is complete.
    std::size_t m_offset = 0;
    std::size_t m_repeated = 0;
    bool m_out_left = false;
    bool m_err_left = false;
    bool m_stdin_closed = false;
    bool m_killed = false;
    bool m_waited = false;
};

}  // namespace

void FakeCommandRunner::push_piped(std::string program, PipedScript script) {
    std::lock_guard lock(m_mutex);
    m_piped[std::move(program)].push_back(std::move(script));
}

void FakeCommandRunner::push_piped_failure(std::string program, int errnum) {
    std::lock_guard lock(m_mutex);
    // Held as a bare errno until spawn_piped() turns it into a SpawnFailed error.
    m_piped[std::move(program)].push_back(std::unexpected(errnum));
}

std::string FakeCommandRunner::stdin_of(std::size_t call) const {
    std::lock_guard lock(m_mutex);
    auto it = m_children.find(call);
    // `call` is a position in calls(); one that made no piped child gives an empty string.
    if (it == m_children.end()) return {};
    std::lock_guard log_lock(it->second->mutex);
    return it->second->stdin_bytes;
}

std::size_t FakeCommandRunner::live_children() const {
    std::lock_guard lock(m_mutex);
    std::size_t live = 0;
    for (const auto& [call, log] : m_children) {
        std::lock_guard log_lock(log->mutex);
        live += log->ended ? 0 : 1;
    }
    return live;
}

process::PipedResult FakeCommandRunner::spawn_piped(const process::Command& command) {
    std::lock_guard lock(m_mutex);
    // Recorded before the script is looked at, so a spawn that fails still shows up in calls().
    m_calls.push_back({command.program, command.args, std::nullopt, std::nullopt, false});
    std::optional<std::expected<PipedScript, int>> scripted = take(m_piped, command.program);
    PipedScript script;
    if (scripted) {
        if (!*scripted) {
            const int errnum = scripted->error();
            return std::unexpected(
                process::CommandError{process::CommandErrorKind::SpawnFailed, errnum, os_error_text(errnum)});
        }
        script = std::move(**scripted);
    }
    auto log = std::make_shared<ChildLog>();
    // The key is the position of the call just recorded, the number stdin_of() takes.
    m_children[m_calls.size() - 1] = log;
    return std::make_unique<FakePipedChild>(std::move(script), std::move(log));
}

}  // namespace brovand_common::sim

#include <brovand_hal/sim/edge_script.hpp>

namespace brovand_hal::sim {

struct ScriptedEdgeWaiter::Line {
    std::mutex mutex;
    std::deque<EdgeStep> steps;
    // Time already waited toward the front step (an edge or the end of a
    // stall that an earlier wait gave up on).
    HwClock::Duration progress{};
    int open_errno = 0;
    std::size_t opens = 0;
    std::size_t rearms = 0;
    std::size_t waits = 0;
    std::size_t live = 0;
};

EdgeStep EdgeStep::edges(std::uint64_t count, HwClock::Duration every) {
    EdgeStep s;
    s.kind = Kind::Edge;
    s.after = every;
    s.repeat = count;
    return s;
}

EdgeStep EdgeStep::stall(HwClock::Duration quiet) {
    EdgeStep s;
    s.kind = Kind::Stall;
    s.after = quiet;
    return s;
}

EdgeStep EdgeStep::interrupt() {
    EdgeStep s;
    s.kind = Kind::Interrupt;
    return s;
}

EdgeStep EdgeStep::fail(int errnum) {
    EdgeStep s;
    s.kind = Kind::Fail;
    s.errnum = errnum;
    return s;
}

EdgeStep EdgeStep::spurious() {
    EdgeStep s;
    s.kind = Kind::Spurious;
    return s;
}

namespace {

class ScriptedEdgeSource final : public gpio::EdgeSource {
public:
    ScriptedEdgeSource(std::shared_ptr<ScriptedEdgeWaiter::Line> line, std::shared_ptr<FakeHwClock> clock)
        : m_line(std::move(line)), m_clock(std::move(clock)) {}
    ~ScriptedEdgeSource() override {
        std::lock_guard lock(m_line->mutex);
        --m_line->live;
    }
    ScriptedEdgeSource(const ScriptedEdgeSource&) = delete;
    ScriptedEdgeSource& operator=(const ScriptedEdgeSource&) = delete;

    void rearm() override {
        std::lock_guard lock(m_line->mutex);
        ++m_line->rearms;
    }

    std::expected<gpio::EdgeWake, OsError> wait(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(m_line->mutex);
        ++m_line->waits;
        HwClock::Duration left = timeout;
        auto& steps = m_line->steps;
        while (!steps.empty()) {
            EdgeStep& step = steps.front();
            switch (step.kind) {
                case EdgeStep::Kind::Interrupt:
                    steps.pop_front();
                    return gpio::EdgeWake::Interrupted;
                case EdgeStep::Kind::Fail: {
                    const int errnum = step.errnum;
                    steps.pop_front();
                    return std::unexpected(OsError::from_errno(errnum));
                }
                case EdgeStep::Kind::Spurious:
                    steps.pop_front();
                    return gpio::EdgeWake::Other;
                case EdgeStep::Kind::Stall:
                case EdgeStep::Kind::Edge: {
                    if (step.kind == EdgeStep::Kind::Edge && step.repeat == 0) {
                        steps.pop_front();
                        continue;
                    }
                    const HwClock::Duration need = step.after - m_line->progress;
                    if (need > left) {
                        m_line->progress += left;
                        m_clock->advance(left);
                        return gpio::EdgeWake::Timeout;
                    }
                    m_clock->advance(need);
                    left -= need;
                    m_line->progress = {};
                    if (step.kind == EdgeStep::Kind::Stall) {
                        steps.pop_front();
                        continue;
                    }
                    if (--step.repeat == 0) steps.pop_front();
                    return gpio::EdgeWake::Edge;
                }
            }
        }
        // Script used up: a stalled line.
        m_clock->advance(left);
        return gpio::EdgeWake::Timeout;
    }

private:
    std::shared_ptr<ScriptedEdgeWaiter::Line> m_line;
    std::shared_ptr<FakeHwClock> m_clock;
};

}  // namespace

ScriptedEdgeWaiter::ScriptedEdgeWaiter(std::shared_ptr<FakeHwClock> clock) : m_clock(std::move(clock)) {}

ScriptedEdgeWaiter::Line& ScriptedEdgeWaiter::line(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_lines.find(path);
    if (it == m_lines.end()) it = m_lines.emplace(std::string(path), std::make_shared<Line>()).first;
    return *it->second;
}

void ScriptedEdgeWaiter::script(std::string_view path, std::vector<EdgeStep> steps) {
    Line& l = line(path);
    std::lock_guard lock(l.mutex);
    for (auto& s : steps) l.steps.push_back(s);
}

void ScriptedEdgeWaiter::fail_open(std::string_view path, int errnum) {
    Line& l = line(path);
    std::lock_guard lock(l.mutex);
    l.open_errno = errnum;
}

std::size_t ScriptedEdgeWaiter::opens(std::string_view path) const {
    auto& l = line(path);
    std::lock_guard lock(l.mutex);
    return l.opens;
}

std::size_t ScriptedEdgeWaiter::rearms(std::string_view path) const {
    auto& l = line(path);
    std::lock_guard lock(l.mutex);
    return l.rearms;
}

std::size_t ScriptedEdgeWaiter::waits(std::string_view path) const {
    auto& l = line(path);
    std::lock_guard lock(l.mutex);
    return l.waits;
}

std::size_t ScriptedEdgeWaiter::open_sources(std::string_view path) const {
    auto& l = line(path);
    std::lock_guard lock(l.mutex);
    return l.live;
}

std::expected<std::unique_ptr<gpio::EdgeSource>, OsError> ScriptedEdgeWaiter::open(std::string_view path) {
    std::shared_ptr<Line> shared;
    {
        line(path);
        std::lock_guard lock(m_mutex);
        shared = m_lines.find(path)->second;
    }
    std::lock_guard lock(shared->mutex);
    ++shared->opens;
    if (shared->open_errno != 0) return std::unexpected(OsError::from_errno(shared->open_errno));
    ++shared->live;
    return std::make_unique<ScriptedEdgeSource>(shared, m_clock);
}

}  // namespace brovand_hal::sim

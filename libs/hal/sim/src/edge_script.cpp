#include <brovand_hal/sim/edge_script.hpp>

#include <algorithm>
#include <optional>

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

// A step that ends a wait at once (an interrupt, a failure, a spurious
// wake), taken off the front of the script; none for an edge or a stall.
std::optional<std::expected<gpio::EdgeWake, OsError>> take_instant(std::deque<EdgeStep>& steps) {
    const EdgeStep& step = steps.front();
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
        case EdgeStep::Kind::Edge:
        case EdgeStep::Kind::Stall:
            break;
    }
    return std::nullopt;
}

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
            if (auto instant = take_instant(steps)) return *instant;
            EdgeStep& step = steps.front();
            switch (step.kind) {
                case EdgeStep::Kind::Interrupt:
                case EdgeStep::Kind::Fail:
                case EdgeStep::Kind::Spurious:
                    break;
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

    [[nodiscard]] const std::shared_ptr<ScriptedEdgeWaiter::Line>& line() const { return m_line; }

private:
    std::shared_ptr<ScriptedEdgeWaiter::Line> m_line;
    std::shared_ptr<FakeHwClock> m_clock;
};

// Time from now to the line's next event (an edge, or a step that ends a
// wait at once), through its stalls, consuming nothing; none once its script
// is used up.
std::optional<HwClock::Duration> until_event(const ScriptedEdgeWaiter::Line& line) {
    HwClock::Duration t{};
    HwClock::Duration progress = line.progress;
    for (const EdgeStep& step : line.steps) {
        switch (step.kind) {
            case EdgeStep::Kind::Interrupt:
            case EdgeStep::Kind::Fail:
            case EdgeStep::Kind::Spurious:
                return t;
            case EdgeStep::Kind::Edge:
                if (step.repeat == 0) continue;
                return t + (step.after - progress);
            case EdgeStep::Kind::Stall:
                t += step.after - progress;
                progress = {};
                continue;
        }
    }
    return std::nullopt;
}

// Moves the line `d` forward through its stalls, up to its next event.
void pass(ScriptedEdgeWaiter::Line& line, HwClock::Duration d) {
    auto& steps = line.steps;
    while (!steps.empty()) {
        EdgeStep& step = steps.front();
        if (step.kind == EdgeStep::Kind::Edge && step.repeat == 0) {
            steps.pop_front();
            continue;
        }
        if (step.kind == EdgeStep::Kind::Stall) {
            const HwClock::Duration need = step.after - line.progress;
            if (need > d) {
                line.progress += d;
                return;
            }
            d -= need;
            line.progress = {};
            steps.pop_front();
            continue;
        }
        if (step.kind == EdgeStep::Kind::Edge) line.progress += std::min(d, step.after - line.progress);
        return;
    }
}

// The event at the line's front, which pass() has reached.
std::expected<gpio::EdgeWake, OsError> take_event(ScriptedEdgeWaiter::Line& line) {
    auto& steps = line.steps;
    if (auto instant = take_instant(steps)) return *instant;
    EdgeStep& step = steps.front();
    line.progress = {};
    if (--step.repeat == 0) steps.pop_front();
    return gpio::EdgeWake::Edge;
}

}  // namespace

std::expected<gpio::AnyEdgeWake, OsError> ScriptedEdgeWaiter::wait_any(std::span<gpio::EdgeSource* const> sources,
                                                                       std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<Line>> lines;
    for (gpio::EdgeSource* s : sources) lines.push_back(static_cast<ScriptedEdgeSource*>(s)->line());
    // Each line locked once, in address order.
    std::vector<Line*> order;
    for (const auto& l : lines) order.push_back(l.get());
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Line* l : order) locks.emplace_back(l->mutex);
    for (Line* l : order) ++l->waits;

    std::optional<std::size_t> first;
    HwClock::Duration soonest{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto at = until_event(*lines[i]);
        if (at && (!first || *at < soonest)) {
            first = i;
            soonest = *at;
        }
    }
    const HwClock::Duration limit = timeout;
    if (!first || soonest > limit) {
        for (Line* l : order) pass(*l, limit);
        m_clock->advance(limit);
        return gpio::AnyEdgeWake{0, gpio::EdgeWake::Timeout};
    }
    for (Line* l : order) pass(*l, soonest);
    m_clock->advance(soonest);
    auto wake = take_event(*lines[*first]);
    if (!wake) return std::unexpected(wake.error());
    return gpio::AnyEdgeWake{*first, *wake};
}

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

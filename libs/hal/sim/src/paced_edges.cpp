#include <brovand_hal/sim/paced_edges.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace brovand_hal::sim {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto SLICE = std::chrono::milliseconds(20);

class PacedEdgeSource final : public gpio::EdgeSource {
public:
    explicit PacedEdgeSource(std::shared_ptr<PacedEdgeWaiter::Line> line) : m_line(std::move(line)) {}

    // Clears the pending edge: the next one is the first still to come.
    void rearm() override {
        const auto now = Steady::now();
        if (!next_edge(now)) return;
        while (*m_next <= now) *m_next += period();
    }

    std::expected<gpio::EdgeWake, OsError> wait(std::chrono::milliseconds timeout) override {
        PacedEdgeSource* self = this;
        std::span<PacedEdgeSource* const> one(&self, 1);
        return wait_on(one, timeout).wake;
    }

    // The soonest edge among `sources`, slept for in slices so that a new
    // rate shows; Timeout once `timeout` passed without one.
    static gpio::AnyEdgeWake wait_on(std::span<PacedEdgeSource* const> sources, std::chrono::milliseconds timeout) {
        const auto deadline = Steady::now() + timeout;
        for (;;) {
            const auto now = Steady::now();
            std::optional<std::size_t> first;
            Steady::time_point soonest{};
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const auto at = sources[i]->next_edge(now);
                if (at && (!first || *at < soonest)) {
                    first = i;
                    soonest = *at;
                }
            }
            if (first && soonest <= now) {
                sources[*first]->take(now);
                return gpio::AnyEdgeWake{*first, gpio::EdgeWake::Edge};
            }
            if (now >= deadline) return gpio::AnyEdgeWake{0, gpio::EdgeWake::Timeout};
            auto until = std::min(deadline, now + SLICE);
            if (first) until = std::min(until, soonest);
            std::this_thread::sleep_until(until);
        }
    }

private:
    [[nodiscard]] Steady::duration period() const {
        return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / m_rate));
    }

    // When the next edge comes (in the past: one is pending); none while the
    // line carries no edges. A line that starts edging starts a period on.
    std::optional<Steady::time_point> next_edge(Steady::time_point now) {
        const double rate = m_line->rate.load();
        if (!(rate > 0.0)) {
            m_next.reset();
            return std::nullopt;
        }
        if (rate != m_rate) {
            m_rate = rate;
            if (m_next) m_next = std::min(*m_next, now + period());
        }
        if (!m_next) m_next = now + period();
        return m_next;
    }

    // The pending edge was seen; the following one is a period later.
    void take(Steady::time_point now) {
        (void)now;
        *m_next += period();
    }

    std::shared_ptr<PacedEdgeWaiter::Line> m_line;
    double m_rate = 0.0;
    std::optional<Steady::time_point> m_next;
};

}  // namespace

std::shared_ptr<PacedEdgeWaiter::Line> PacedEdgeWaiter::line(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_lines.find(path);
    if (it == m_lines.end()) it = m_lines.emplace(std::string(path), std::make_shared<Line>()).first;
    return it->second;
}

void PacedEdgeWaiter::set_rate(std::string_view path, double edges_per_second) {
    line(path)->rate.store(edges_per_second);
}

std::size_t PacedEdgeWaiter::opens(std::string_view path) const { return line(path)->opens.load(); }

std::expected<std::unique_ptr<gpio::EdgeSource>, OsError> PacedEdgeWaiter::open(std::string_view path) {
    auto shared = line(path);
    shared->opens.fetch_add(1);
    return std::make_unique<PacedEdgeSource>(std::move(shared));
}

std::expected<gpio::AnyEdgeWake, OsError> PacedEdgeWaiter::wait_any(std::span<gpio::EdgeSource* const> sources,
                                                                    std::chrono::milliseconds timeout) {
    std::vector<PacedEdgeSource*> paced;
    paced.reserve(sources.size());
    for (gpio::EdgeSource* s : sources) paced.push_back(static_cast<PacedEdgeSource*>(s));
    return PacedEdgeSource::wait_on(paced, timeout);
}

}  // namespace brovand_hal::sim

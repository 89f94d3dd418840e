#pragma once
// Scripted edge waits for tachometer samplers: per value-file path, a list of
// steps (an edge after some time, a stall, an interrupted wait, a poll
// failure, a wake-up without an edge) played in the virtual time of a
// FakeHwClock. A wait moves the clock forward by the time it waited (never
// recorded as a sleep). Once a script is used up the line is stalled: every
// wait times out after its whole timeout.
//
// Sources opened on the same path share its script, so two samplers of one
// line split its edges as they would on the board.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_hal/gpio_edge.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand_hal::sim {

struct EdgeStep {
    enum class Kind : std::uint8_t { Edge, Stall, Interrupt, Fail, Spurious };
    Kind kind = Kind::Edge;
    // Edge: time before each edge; Stall: the quiet time.
    HwClock::Duration after{};
    // Fail: the poll's errno.
    int errnum = 0;
    // Edge: how many edges, `after` apart.
    std::uint64_t repeat = 1;

    [[nodiscard]] static EdgeStep edges(std::uint64_t count, HwClock::Duration every = {});
    [[nodiscard]] static EdgeStep stall(HwClock::Duration quiet);
    [[nodiscard]] static EdgeStep interrupt();
    [[nodiscard]] static EdgeStep fail(int errnum);
    [[nodiscard]] static EdgeStep spurious();
};

class ScriptedEdgeWaiter final : public gpio::EdgeWaiter {
public:
    explicit ScriptedEdgeWaiter(std::shared_ptr<FakeHwClock> clock);

    // Appends steps to the path's script.
    void script(std::string_view path, std::vector<EdgeStep> steps);
    // Opening `path` fails with `errnum`.
    void fail_open(std::string_view path, int errnum);

    [[nodiscard]] std::size_t opens(std::string_view path) const;
    [[nodiscard]] std::size_t rearms(std::string_view path) const;
    [[nodiscard]] std::size_t waits(std::string_view path) const;
    // Sources of the path not yet released.
    [[nodiscard]] std::size_t open_sources(std::string_view path) const;

    [[nodiscard]] std::expected<std::unique_ptr<gpio::EdgeSource>, OsError> open(std::string_view path) override;
    // Plays every line's script together: the clock moves to the soonest
    // event of any line (all lines' stalls and waits advance with it).
    [[nodiscard]] std::expected<gpio::AnyEdgeWake, OsError> wait_any(std::span<gpio::EdgeSource* const> sources,
                                                                     std::chrono::milliseconds timeout) override;

    struct Line;  // shared by the sources of one path

private:
    Line& line(std::string_view path) const;

    std::shared_ptr<FakeHwClock> m_clock;
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::shared_ptr<Line>, std::less<>> m_lines;
};

}  // namespace brovand_hal::sim

#pragma once
// Tachometer lines whose edges come in real time at a rate the simulation
// sets per line (a fan turning at the speed its duty gives, or stopped), for
// the units that run on the real clock. A line's value file is flagged like
// the kernel flags it: one pending edge at most, cleared by a re-arm, so a
// sampler that falls behind loses edges as it would on the board.
//
// Waits sleep on the steady clock in short slices, so a rate set while a
// wait is under way takes effect within a slice.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <brovand_hal/gpio_edge.hpp>

namespace brovand_hal::sim {

class PacedEdgeWaiter final : public gpio::EdgeWaiter {
public:
    // Falling edges a second on the line at `path` (a line's "value" file);
    // 0 or less: no edges at all. Lines never set carry none.
    void set_rate(std::string_view path, double edges_per_second);
    // Sources of the path opened so far.
    [[nodiscard]] std::size_t opens(std::string_view path) const;

    [[nodiscard]] std::expected<std::unique_ptr<gpio::EdgeSource>, OsError> open(std::string_view path) override;
    [[nodiscard]] std::expected<gpio::AnyEdgeWake, OsError> wait_any(std::span<gpio::EdgeSource* const> sources,
                                                                     std::chrono::milliseconds timeout) override;

    struct Line {
        std::atomic<double> rate{0.0};
        std::atomic<std::size_t> opens{0};
    };

private:
    std::shared_ptr<Line> line(std::string_view path) const;

    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::shared_ptr<Line>, std::less<>> m_lines;
};

}  // namespace brovand_hal::sim

#pragma once
// Single-worker runtimes the API's listeners spread accepted connections
// over. A connection stays on its lane's one thread from its first read to
// its close: its completions never hop between workers, and each lane's
// reactor is its own, so busy connections on two lanes never contend for one
// reactor's lock or wake each other's thread for every request.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace brovand_api::http {

class Lanes {
public:
    struct Lane {
        explicit Lane(std::unique_ptr<brovand_common::runtime::Runtime> r);
        // Cancels what still runs on the lane, then joins its thread.
        ~Lane();
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;

        [[nodiscard]] brovand_common::runtime::Executor executor() const { return runtime->executor(); }

        std::unique_ptr<brovand_common::runtime::Runtime> runtime;
        std::optional<brovand_common::runtime::TaskScope> connections;
    };

    // How many lanes a listener on `clock` uses: one per core the process
    // may run on, up to four, when there are two or more; none under a
    // test's virtual clock, which must see every connection on the runtime
    // it drives.
    [[nodiscard]] static std::size_t count_for(const brovand_common::clock::Clock& clock);

    // None when fewer than two lanes could start: one would only add a hop.
    // Each lane's blocking pool gets `max_blocking_threads`, the ceiling of
    // the runtime the listener runs on, so that lanes never widen a budget a
    // small board was given.
    [[nodiscard]] static std::unique_ptr<Lanes> start(std::size_t count, std::size_t max_blocking_threads);

    // The lane with the fewest open connections.
    [[nodiscard]] Lane& least_busy();

    // Cancels every lane's connections and waits for them to end.
    [[nodiscard]] brovand_common::runtime::Task<void> stop();

private:
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

}  // namespace brovand_api::http

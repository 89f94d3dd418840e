/*
 * Spreads connections over a small set of runtimes with one worker each, so the load can use
 * several cores. count_for() picks a number, start() builds that many lanes or gives up on the
 * idea, and a listener then asks least_busy() where to put a connection. A null result from
 * start() means the connections stay on the listener's own runtime.
 */
#include "lanes.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace brovand_api::http {

namespace {

constexpr std::string_view LANES_TARGET = "brovand_api::http";
// Past this many cores the API's load no longer needs a lane on each.
constexpr std::size_t MAX_LANES = 4;
// How a lane's thread shows in /proc, so an operator can tell the API's
// threads from the mining's.
constexpr const char* LANE_THREAD_NAME = "api-lane";

}  // namespace

Lanes::Lane::Lane(std::unique_ptr<brovand_common::runtime::Runtime> r)
    : runtime(std::move(r)), connections(std::in_place, runtime->executor()) {}

// The scope goes before the runtime, because it was built on that runtime's executor. Names
// returned by finish_runtime() are tasks still running at the end, and they are logged.
Lanes::Lane::~Lane() {
    connections.reset();
    const std::vector<std::string> left = brovand_common::runtime::finish_runtime(runtime);
    for (const std::string& name : left) {
        BROVAND_WARN(LANES_TARGET, "connection lane still ran a task at its end",
                     brovand_common::log::text("task", name));
    }
}

std::size_t Lanes::count_for(const brovand_common::clock::Clock& clock) {
    if (dynamic_cast<const brovand_common::clock::RealClock*>(&clock) == nullptr) return 0;
    const std::size_t cores = brovand_common::runtime::available_parallelism();
    return cores >= 2 ? std::min(cores, MAX_LANES) : 0;
}

std::unique_ptr<Lanes> Lanes::start(std::size_t count, std::size_t max_blocking_threads) {
    auto lanes = std::make_unique<Lanes>();
    for (std::size_t i = 0; i < count; ++i) {
        brovand_common::runtime::RuntimeConfig config;
        config.worker_threads = 1;
        config.max_blocking_threads = max_blocking_threads;
        config.worker_name = LANE_THREAD_NAME;
        auto runtime = brovand_common::runtime::Runtime::create(config);
        if (!runtime) {
            BROVAND_WARN(LANES_TARGET, "connection lane could not start; connections share the runtime",
                         brovand_common::log::display("error", runtime.error().display_chain()));
            // Lanes already started are kept: if the third of four fails, two remain in use. If
            // the second fails, the check below drops the single lane and returns null.
            break;
        }
        lanes->m_lanes.push_back(std::make_unique<Lane>(std::move(*runtime)));
    }
    if (lanes->m_lanes.size() < 2) return nullptr;
    return lanes;
}

Lanes::Lane& Lanes::least_busy() {
    // Needs at least one lane, which start() ensures. On a tie the earlier lane wins.
    Lane* best = m_lanes.front().get();
    std::size_t fewest = best->connections->active();
    for (const auto& lane : m_lanes) {
        const std::size_t open = lane->connections->active();
        if (open < fewest) {
            best = lane.get();
            fewest = open;
        }
    }
    return *best;
}

brovand_common::runtime::Task<void> Lanes::stop() {
    for (const auto& lane : m_lanes) (void)co_await brovand_common::clock::stop_scope(&*lane->connections);
}

}  // namespace brovand_api::http

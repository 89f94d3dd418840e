// Cost of log events the filter drops. Goal: an event below the subscriber's
// level, with three fields and format arguments, costs at most 5 ns and never
// allocates. The program exits nonzero when a filtered event allocates.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "brovand_common/log.hpp"

namespace {

namespace blog = brovand_common::log;

// Like the daemon's filter: INFO for our own targets, nothing for others.
class DaemonLikeFilter final : public blog::Subscriber {
public:
    std::optional<blog::Level> max_level() const noexcept override { return blog::Level::Info; }
    bool enabled(blog::Level level, std::string_view target) const noexcept override {
        return level >= blog::Level::Info && target.starts_with("brovand");
    }
    void on_event(const blog::Event& event) noexcept override { benchmark::DoNotOptimize(event.message.data()); }
};

void install_once() {
    static const bool installed = [] {
        auto st = blog::install(std::make_unique<DaemonLikeFilter>());
        if (!st) std::abort();
        return true;
    }();
    (void)installed;
}

// Runs `emit` in the timed loop and fails the run if any iteration
// allocated; returns the processor time per event.
template <class F>
double run_filtered(benchmark::State& state, F emit) {
    install_once();
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) emit();
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    if (alloc_counter::allocation_count() != before) {
        alloc_counter::fail_run(state, "a filtered-out event allocated");
    }
    return ns;
}

const std::string g_reason = "over temperature";

void BM_FilteredByLevel(benchmark::State& state) {
    unsigned t_ms = 1234;
    double rail_v = 12.8;
    const double ns = run_filtered(state, [&] {
        BROVAND_DEBUG("brovand::s19j_hybrid_mining", "[T+{}] PSU heartbeat armed, hz={}", t_ms, 2,
                      blog::field("t_ms", t_ms), blog::field("rail_v", rail_v), blog::text("reason", g_reason));
        benchmark::ClobberMemory();
    });
    bench_goal::at_most(state, "ns_per_event", ns, 5.0);
}
BENCHMARK(BM_FilteredByLevel);

// Passes the level test, dropped by the target check (reported, no target).
void BM_FilteredByTarget(benchmark::State& state) {
    unsigned t_ms = 1234;
    double rail_v = 12.8;
    run_filtered(state, [&] {
        BROVAND_INFO("hyper::proto::h1", "[T+{}] conn {}", t_ms, 2, blog::field("t_ms", t_ms),
                     blog::field("rail_v", rail_v), blog::text("reason", g_reason));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_FilteredByTarget);

// For comparison: an event that passes and is formatted.
void BM_Enabled(benchmark::State& state) {
    install_once();
    unsigned t_ms = 1234;
    double rail_v = 12.8;
    for (auto _ : state) {
        BROVAND_INFO("brovand::s19j_hybrid_mining", "[T+{}] PSU heartbeat armed, hz={}", t_ms, 2,
                     blog::field("t_ms", t_ms), blog::field("rail_v", rail_v), blog::text("reason", g_reason));
    }
}
BENCHMARK(BM_Enabled);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

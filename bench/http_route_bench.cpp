// Route lookup runs on every API request's head. Goals: looking up every
// binding, the parameter path, an unknown path (404) and an unbound method
// (405) costs no allocation, and at most 2x one std::lower_bound over the
// sorted path literals for the same paths. A wrong allocation count fails the
// run; the time ratio is the counter "x_lower_bound", a checked goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_timing.hpp"

#include <brovand_api/router/route_table.hpp>
#include <brovand_api/router/router.hpp>

namespace {

namespace http = brovand_api::http;
namespace rest = brovand_api::rest;

struct Probe {
    http::Method method;
    std::string path;
};

const rest::Router& router() {
    static const rest::Router r = rest::build_router();
    return r;
}

// Every literal path of the table, sorted: the baseline's search space.
const std::vector<std::string_view>& sorted_literals() {
    static const std::vector<std::string_view> paths = [] {
        std::vector<std::string_view> v;
        for (const rest::RouteEntry& e : rest::route_table()) {
            if (!e.path.ends_with("/:id")) v.push_back(e.path);
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    }();
    return paths;
}

std::vector<Probe> all_bindings() {
    std::vector<Probe> probes;
    for (const rest::RouteEntry& e : rest::route_table()) {
        std::string p(e.path);
        if (p.ends_with("/:id")) p.replace(p.size() - 3, 3, "s19-bin2");
        probes.push_back({e.method, std::move(p)});
    }
    return probes;
}

const std::vector<Probe>& probes_of(int kind) {
    static const std::vector<std::vector<Probe>> sets{
        all_bindings(),
        {{http::Method::Get, "/api/profiles/silicon/s19-bin2"}},
        {{http::Method::Get, "/api/autotuner/statuses"}},
        {{http::Method::Put, "/api/diagnostics/hashreport/status"}},
    };
    return sets[static_cast<std::size_t>(kind)];
}

constexpr const char* NAMES[] = {"all bindings", ":id", "404", "405"};
constexpr rest::Router::Outcome OUTCOMES[] = {rest::Router::Outcome::Matched, rest::Router::Outcome::Matched,
                                              rest::Router::Outcome::NotFound,
                                              rest::Router::Outcome::MethodNotAllowed};

bool baseline_hit(std::string_view path) {
    const auto& v = sorted_literals();
    const auto it = std::lower_bound(v.begin(), v.end(), path);
    return it != v.end() && *it == path;
}

void BM_LowerBoundBaseline(benchmark::State& state) {
    const std::vector<Probe>& probes = probes_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const Probe& p : probes) benchmark::DoNotOptimize(baseline_hit(p.path));
    }
    state.SetLabel(NAMES[state.range(0)]);
}
BENCHMARK(BM_LowerBoundBaseline)->DenseRange(0, 3);

void BM_RouteLookup(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::vector<Probe>& probes = probes_of(kind);
    const rest::Router& r = router();
    for (const Probe& p : probes) {
        if (r.find(p.method, p.path).outcome != OUTCOMES[kind]) {
            alloc_counter::fail_run(state, "a probe did not get its outcome");
            return;
        }
    }
    auto lookup_all = [&] {
        for (const Probe& p : probes) benchmark::DoNotOptimize(r.find(p.method, p.path));
    };
    auto baseline_all = [&] {
        for (const Probe& p : probes) benchmark::DoNotOptimize(baseline_hit(p.path));
    };
    const std::size_t before = alloc_counter::allocation_count();
    const double x = bench_timing::ratio(lookup_all, baseline_all, 300);
    if (alloc_counter::allocation_count() != before) {
        alloc_counter::fail_run(state, "route lookup allocated");
        return;
    }
    for (auto _ : state) lookup_all();
    bench_goal::at_most(state, "x_lower_bound", x, 2.0);
    state.SetLabel(NAMES[kind]);
}
BENCHMARK(BM_RouteLookup)->DenseRange(0, 3);

// For the record: match() hands the server an owned record, which allocates
// the parameter list on a parameter path; the lookup itself does not.
void BM_MatchRecord(benchmark::State& state) {
    const std::vector<Probe>& probes = probes_of(static_cast<int>(state.range(0)));
    const rest::Router& r = router();
    const std::size_t before = alloc_counter::allocation_count();
    std::size_t calls = 0;
    for (auto _ : state) {
        for (const Probe& p : probes) {
            benchmark::DoNotOptimize(r.match(p.method, p.path));
            ++calls;
        }
    }
    state.counters["allocs_per_match"] =
        static_cast<double>(alloc_counter::allocation_count() - before) / static_cast<double>(std::max<std::size_t>(calls, 1));
    state.SetLabel(NAMES[state.range(0)]);
}
BENCHMARK(BM_MatchRecord)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

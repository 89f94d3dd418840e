// The CORS origin check runs on every API request that carries an Origin.
// Goals: no allocation, and at most 2x one visible-ASCII scan of the same
// Origin (the counter "x_scan"). Either miss fails the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "bench_timing.hpp"

#include <brovand_api/http/cors.hpp>

namespace {

namespace http = brovand_api::http;

// One pass that stops at the first byte outside tab and 0x20 to 0x7E. The cast makes bytes from
// 0x80 up compare as 128 or more, whether or not char is signed. An empty string passes.
bool visible(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

http::Request head_with(std::string host) {
    http::Request r;
    r.headers.add("Host", std::move(host));
    r.headers.add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36");
    r.headers.add("Accept", "application/json");
    return r;
}

// The verdict is checked before any timing, so a wrong answer fails the run instead of being
// measured.
void run_case(benchmark::State& state, std::string origin, const http::Request& head, bool allowed) {
    if (brovand_api::cors_origin_allowed(origin, head) != allowed) {
        alloc_counter::fail_run(state, "unexpected verdict");
        return;
    }
    // The view is made once over the by-value parameter, which lives until the function returns.
    std::string_view o = origin;
    const double x = bench_timing::ratio(
        [&] {
            // Passing o through DoNotOptimize makes the compiler treat it as freshly changed, so
            // it cannot compute the result once and reuse it.
            benchmark::DoNotOptimize(o);
            benchmark::DoNotOptimize(brovand_api::cors_origin_allowed(o, head));
        },
        [&] {
            benchmark::DoNotOptimize(o);
            benchmark::DoNotOptimize(visible(o));
        },
        7000);
    // Read after the ratio, so that only allocations made during the loop count.
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(o);
        benchmark::DoNotOptimize(brovand_api::cors_origin_allowed(o, head));
    }
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "x_scan", x, 2.0);
    // The test uses the whole count, not the average: one allocation in a million iterations shows
    // as 0.000001 per call and still fails.
    if (allocs != 0) alloc_counter::fail_run(state, "the origin check allocated");
}

void BM_CorsLoopback(benchmark::State& state) {
    run_case(state, "http://localhost:5173", head_with("192.168.1.50:8080"), true);
}
BENCHMARK(BM_CorsLoopback);

// Origin and Host agree in both address and port.
void BM_CorsSameHost(benchmark::State& state) {
    run_case(state, "http://192.168.1.50:8080", head_with("192.168.1.50:8080"), true);
}
BENCHMARK(BM_CorsSameHost);

// The origin is neither loopback nor the request's own host, so the expected verdict is a refusal.
void BM_CorsForeign(benchmark::State& state) {
    run_case(state, "https://dashboard.example.com", head_with("192.168.1.50:8080"), false);
}
BENCHMARK(BM_CorsForeign);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

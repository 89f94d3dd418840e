// mask_pool_username runs on every Stratum request log line and every line of
// the log-tail route. Goals: a 200-byte line without a token (digits
// included) costs no allocation and at most 5x one std::count_if pass with an
// ASCII alnum test over the same line; a line with one bech32 token costs
// exactly one allocation. A wrong allocation count fails the run; the time
// ratio is the counter "x_count_if", a checked goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "bench_timing.hpp"

#include <brovand_common/wallet_mask.hpp>

namespace {

using brovand_common::wallet_mask::mask_pool_username;

std::string pad_to_200(std::string s) {
    while (s.size() < 200) s += " ok";
    s.resize(200);
    return s;
}

const std::string& plain_line() {
    static const std::string line = pad_to_200(
        "2026-12-17T10:41:21.123Z INFO stratum: mining.submit id=4812 job=4f2a nonce=0x1a2b3c4d ntime=6761a3c1 "
        "worker=alice.rig1 diff=65536 accepted in 42 ms pool=stratum+tcp://pool.example.com:3333");
    return line;
}

const std::string& bech32_line() {
    static const std::string line = pad_to_200(
        "2026-12-17T10:41:21.123Z INFO stratum: mining.authorize id=2 "
        "user=bc1qm4k7d9x2v0w8r5t3z6y0c8e2u4a7s9f0g2h6j8.rig7 pass=x pool=stratum+tcp://pool.example.com:3333");
    return line;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t count_alnum(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), ascii_alnum));
}

void BM_CountIfBaseline(benchmark::State& state) {
    std::string_view line = plain_line();
    for (auto _ : state) {
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(count_alnum(line));
    }
}
BENCHMARK(BM_CountIfBaseline);

void BM_MaskNoToken(benchmark::State& state) {
    std::string_view line = plain_line();
    if (!mask_pool_username(line).is_borrowed()) {
        alloc_counter::fail_run(state, "the plain line was masked");
        return;
    }
    // The same run's baseline, measured beside the masked line.
    const double x = bench_timing::ratio(
        [&] {
            benchmark::DoNotOptimize(line);
            benchmark::DoNotOptimize(mask_pool_username(line).view().size());
        },
        [&] {
            benchmark::DoNotOptimize(line);
            benchmark::DoNotOptimize(count_alnum(line));
        },
        3000);

    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(line);
        auto out = mask_pool_username(line);
        benchmark::DoNotOptimize(out.view().data());
    }
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "x_count_if", x, 5.0);
    if (allocs != 0) alloc_counter::fail_run(state, "a line without a token allocated");
}
BENCHMARK(BM_MaskNoToken);

void BM_MaskOneBech32(benchmark::State& state) {
    std::string_view line = bech32_line();
    if (mask_pool_username(line).is_borrowed()) {
        alloc_counter::fail_run(state, "the bech32 line was not masked");
        return;
    }
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(line);
        auto out = mask_pool_username(line);
        benchmark::DoNotOptimize(out.view().data());
    }
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    if (allocs != static_cast<std::size_t>(state.iterations())) {
        alloc_counter::fail_run(state, "a line with one token did not allocate exactly once");
    }
}
BENCHMARK(BM_MaskOneBech32);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

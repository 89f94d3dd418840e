// Command and work-frame checksums of the serial chain link. Goals: CRC-5 of
// an 8-byte command payload <= 50 ns and CRC-16 of an 86-byte work payload
// (an 88-byte serial work frame) <= 400 ns, under 1% of their wire time at
// 3.125 Mbaud on a board about 7x slower. The baseline in the same run is a
// plain byte sum over the same bytes (the cost of merely touching them).
// Counter "ns_per_crc" (processor time), a checked goal. Neither checksum
// may allocate.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_hal/serial_chain.hpp>

namespace {

using brovand_hal::serial_chain::crc16_ccitt;
using brovand_hal::serial_chain::crc5;

template <std::size_t N>
std::array<std::uint8_t, N> payload() {
    std::array<std::uint8_t, N> p{};
    for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return p;
}

template <std::size_t N>
void BM_ByteSum(benchmark::State& state) {
    auto p = payload<N>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.data());
        std::uint32_t sum = std::accumulate(p.begin(), p.end(), 0u);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_Crc5_8Bytes(benchmark::State& state) {
    auto p = payload<8>();
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.data());
        std::uint8_t crc = crc5(p);
        benchmark::DoNotOptimize(crc);
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "CRC-5 allocated");
    bench_goal::at_most(state, "ns_per_crc", ns, 50.0);
}

void BM_Crc16_86Bytes(benchmark::State& state) {
    auto p = payload<86>();
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.data());
        std::uint16_t crc = crc16_ccitt(p);
        benchmark::DoNotOptimize(crc);
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "CRC-16 allocated");
    bench_goal::at_most(state, "ns_per_crc", ns, 400.0);
}

BENCHMARK(BM_ByteSum<8>);
BENCHMARK(BM_Crc5_8Bytes);
BENCHMARK(BM_ByteSum<86>);
BENCHMARK(BM_Crc16_86Bytes);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

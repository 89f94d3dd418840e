// Nonce decoding runs for every word pair the 5 ms poll drains (up to three
// full 1001-entry FIFOs), so decode_nonce through the AsicDriver interface
// must stay within 20 ns (counter "ns_per_call"). The BM1362 UART work frame
// is encoded once per serial job: it must not allocate and must take less
// than the ~280 us the frame spends on the wire (counter "ns_per_frame"), and
// in fact takes a thousandth of it. Both times are checked goals (processor
// time per call); "allocs_per_call" counts allocations (one fails the run).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/registry.hpp>

namespace {

namespace drivers = brovand_asic::drivers;

void decode_nonce(benchmark::State& state) {
    static const drivers::DriverRegistry registry = drivers::DriverRegistry::with_production_drivers();
    const auto driver = registry.get(static_cast<std::uint16_t>(state.range(0)));
    if (!driver) {
        state.SkipWithError("no driver");
        return;
    }
    state.SetLabel(std::string(driver->name()));
    std::uint32_t w0 = 0x12345678;
    std::uint32_t w1 = 0x00ABCD12;
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        const auto d = driver->decode_nonce(w0, w1);
        benchmark::DoNotOptimize(d);
        w0 += 0x9E3779B9;
        w1 += 0x100;
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "ns_per_call", ns, 20.0);
    if (allocs != 0) alloc_counter::fail_run(state, "decode_nonce allocated");
}
BENCHMARK(decode_nonce)->Arg(0x1387)->Arg(0x1397)->Arg(0x1398)->Arg(0x1362)->Arg(0x1366)->Arg(0x1368)->Arg(0x1370);

void encode_work_frame(benchmark::State& state) {
    drivers::bm1362::Bm1362Job job;
    job.version = 0x20000000;
    job.nbits = 0x1703A30C;
    job.ntime = 0x65A1B2C3;
    for (std::size_t i = 0; i < 32; ++i) {
        job.merkle_root[i] = static_cast<std::uint8_t>(i);
        job.prev_block_hash[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    std::uint8_t id = 0;
    const std::size_t before = alloc_counter::allocation_count();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        const auto frame = drivers::bm1362::encode_work_frame(job, id);
        benchmark::DoNotOptimize(frame);
        id = static_cast<std::uint8_t>(id + 8);
        ++job.ntime;
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "ns_per_frame", ns, 280'000.0);
    if (allocs != 0) alloc_counter::fail_run(state, "encode_work_frame allocated");
}
BENCHMARK(encode_work_frame);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

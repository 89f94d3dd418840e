// UioDevice register access sits on the hottest paths of the daemon (work
// dispatch to the FPGA chain engines, nonce polling, fan control). Goals for
// an allowed offset, measured against a raw volatile load/store on the same
// file-backed mapping in the same run: at most 2x through UioDevice, at most
// 4x through a RegisterBlock reference, and no heap allocation. An allocation
// fails the run; the time ratio is the counter "x_raw", a checked goal.
//
// The block is a 4096-byte regular file under a private temporary root,
// opened exactly as the daemon opens /dev/uioN.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_common/fs.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_hal/uio.hpp>

namespace {

using brovand_hal::RegisterBlock;
using brovand_hal::uio::UioDevice;

constexpr std::uint32_t OFFSET = 0x40;  // an allowed, aligned register
constexpr int ROUNDS = 200000;

// A temporary root holding /dev/uio0 and its name, the device opened through
// UioDevice and the same file mapped raw. Built once per program.
struct Block {
    std::filesystem::path dir;
    std::optional<UioDevice> device;
    volatile std::uint32_t* raw = nullptr;
    int raw_fd = -1;

    Block() {
        char templ[] = "/tmp/brovand-uio-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        dir = templ;
        std::filesystem::create_directories(dir / "dev");
        std::filesystem::create_directories(dir / "sys/class/uio/uio0");
        std::ofstream(dir / "sys/class/uio/uio0/name") << "bench-block\n";
        std::ofstream(dir / "dev/uio0", std::ios::binary) << std::string(4096, '\0');

        auto opened = UioDevice::open(brovand_common::fs::Root(dir), 0);
        if (!opened) std::abort();
        device.emplace(std::move(*opened));

        raw_fd = ::open((dir / "dev/uio0").c_str(), O_RDWR | O_CLOEXEC);
        void* base = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, raw_fd, 0);
        if (base == MAP_FAILED) std::abort();
        raw = static_cast<volatile std::uint32_t*>(base);
    }
    ~Block() {
        ::munmap(const_cast<std::uint32_t*>(raw), 4096);
        ::close(raw_fd);
        device.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Block& block() {
    static Block b;
    return b;
}

// The RegisterBlock view, hidden from the optimiser so the call stays
// virtual as it is for code that holds only the interface.
const RegisterBlock& as_interface() {
    const RegisterBlock* p = &*block().device;
    benchmark::DoNotOptimize(p);
    return *p;
}

// The mean of ROUNDS calls.
template <class F>
double mean_ns(F&& f) {
    return bench_timing::mean_ns(f, ROUNDS);
}

double raw_read_ns() {
    volatile std::uint32_t* raw = block().raw;
    return mean_ns([&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        benchmark::DoNotOptimize(raw[off / 4]);
    });
}

double raw_write_ns() {
    volatile std::uint32_t* raw = block().raw;
    std::uint32_t v = 0;
    return mean_ns([&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        raw[off / 4] = ++v;
    });
}

// Runs the loop, counts allocations, reports the ratio to the raw access.
// Both sides are timed alternately and the fastest of several rounds kept,
// so a busy machine skews neither.
// `limit` is the goal for the ratio.
template <class Baseline, class Body>
void measure(benchmark::State& state, double limit, Baseline baseline, Body body) {
    double baseline_ns = 1e9;
    double ours = 1e9;
    for (int i = 0; i < 7; ++i) {
        baseline_ns = std::min(baseline_ns, baseline());
        ours = std::min(ours, mean_ns(body));
    }
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) body();
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    const double x = baseline_ns > 0 ? ours / baseline_ns : 0.0;
    bench_goal::at_most(state, "x_raw", x, limit);
    if (allocs != 0) alloc_counter::fail_run(state, "an allowed register access allocated");
}

void BM_RawVolatileRead(benchmark::State& state) {
    volatile std::uint32_t* raw = block().raw;
    for (auto _ : state) {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        benchmark::DoNotOptimize(raw[off / 4]);
    }
}
BENCHMARK(BM_RawVolatileRead);

void BM_RawVolatileWrite(benchmark::State& state) {
    volatile std::uint32_t* raw = block().raw;
    std::uint32_t v = 0;
    for (auto _ : state) {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        raw[off / 4] = ++v;
    }
}
BENCHMARK(BM_RawVolatileWrite);

void BM_UioReadReg(benchmark::State& state) {
    const UioDevice& dev = *block().device;
    measure(state, 2.0, raw_read_ns, [&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        benchmark::DoNotOptimize(dev.read_reg(off));
    });
}
BENCHMARK(BM_UioReadReg);

void BM_UioWriteReg(benchmark::State& state) {
    const UioDevice& dev = *block().device;
    std::uint32_t v = 0;
    measure(state, 2.0, raw_write_ns, [&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        dev.write_reg(off, ++v);
    });
}
BENCHMARK(BM_UioWriteReg);

void BM_RegisterBlockRead32(benchmark::State& state) {
    const RegisterBlock& regs = as_interface();
    measure(state, 4.0, raw_read_ns, [&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        benchmark::DoNotOptimize(regs.read32(off));
    });
}
BENCHMARK(BM_RegisterBlockRead32);

void BM_RegisterBlockWrite32(benchmark::State& state) {
    const RegisterBlock& regs = as_interface();
    std::uint32_t v = 0;
    measure(state, 4.0, raw_write_ns, [&] {
        std::uint32_t off = OFFSET;
        benchmark::DoNotOptimize(off);
        regs.write32(off, ++v);
    });
}
BENCHMARK(BM_RegisterBlockWrite32);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

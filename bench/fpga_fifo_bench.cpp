// The FPGA chain engine's FIFOs carry every work item and every nonce. On a
// board one register access costs ~100 ns, so our layer may add at most
// 5 ns per access above a raw volatile access, with no logging, locking or
// allocation per word. Two shapes, each against the same access pattern done
// raw on the same mappings in the same run:
//   - a 68-word work item pushed into WORK_TX_FIFO through the chain's
//     work-tx block, WORK_TX_STAT_REG read after every 4th word but the last
//     (84 accesses);
//   - flush_rx_fifo over 1001 responses (the status word reads "not empty"
//     on a memory page, so the bound ends the flush): 3003 accesses.
// Counters: "ns_over_raw_per_access" (a checked goal, <= 5) and
// "allocs_per_call" (an allocation fails the run).
//
// The blocks are 4096-byte regular files under a private temporary root,
// opened exactly as the daemon opens /dev/uioN.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_common/fs.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>

namespace {

namespace fc = brovand_hal::fpga_chain;

constexpr std::uint32_t WORK_WORDS = 68;
constexpr double WORK_ACCESSES = WORK_WORDS + (WORK_WORDS - 1) / 4;  // 68 writes, 16 status reads
constexpr double FLUSH_ACCESSES = 3.0 * fc::FLUSH_RX_MAX_RESPONSES;
constexpr int ROUNDS = 2000;

struct Chain {
    std::filesystem::path dir;
    std::optional<fc::FpgaChain> chain;
    std::array<volatile std::uint32_t*, 4> raw{};
    std::array<int, 4> raw_fd{-1, -1, -1, -1};

    Chain() {
        char templ[] = "/tmp/brovand-fpga-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        dir = templ;
        std::filesystem::create_directories(dir / "dev");
        for (int i = 0; i < 4; ++i) {
            std::ofstream(dir / ("dev/uio" + std::to_string(i)), std::ios::binary) << std::string(4096, '\0');
        }
        brovand_hal::HwEnv env;
        env.root = brovand_common::fs::Root(dir);
        env.clock = brovand_hal::real_hw_clock();
        auto opened = fc::FpgaChain::open_am2(env, 0, 0);
        if (!opened) std::abort();
        chain.emplace(std::move(*opened));
        for (int i = 0; i < 4; ++i) {
            raw_fd[i] = ::open((dir / ("dev/uio" + std::to_string(i))).c_str(), O_RDWR | O_CLOEXEC);
            void* base = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, raw_fd[i], 0);
            if (base == MAP_FAILED) std::abort();
            raw[i] = static_cast<volatile std::uint32_t*>(base);
        }
    }
    ~Chain() {
        for (int i = 0; i < 4; ++i) {
            ::munmap(const_cast<std::uint32_t*>(raw[i]), 4096);
            ::close(raw_fd[i]);
        }
        chain.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Chain& chain() {
    static Chain c;
    return c;
}

// The mean of ROUNDS calls.
template <class F>
double mean_ns(F&& f) {
    return bench_timing::mean_ns(f, ROUNDS);
}

// The work item as a driver pushes it.
void push_work(const brovand_hal::RegisterBlock& work_tx, std::uint32_t seed) {
    for (std::uint32_t i = 0; i < WORK_WORDS; ++i) {
        work_tx.write32(fc::WORK_TX_FIFO, seed + i);
        if ((i + 1) % 4 == 0 && i + 1 < WORK_WORDS) benchmark::DoNotOptimize(work_tx.read32(fc::WORK_TX_STAT_REG));
    }
}

void raw_work(volatile std::uint32_t* work_tx, std::uint32_t seed) {
    for (std::uint32_t i = 0; i < WORK_WORDS; ++i) {
        work_tx[fc::WORK_TX_FIFO / 4] = seed + i;
        if ((i + 1) % 4 == 0 && i + 1 < WORK_WORDS) benchmark::DoNotOptimize(work_tx[fc::WORK_TX_STAT_REG / 4]);
    }
}

// The flush loop done raw: status, then two FIFO words, 1001 times.
std::uint32_t raw_flush(volatile std::uint32_t* work_rx) {
    std::uint32_t count = 0;
    while (count < fc::FLUSH_RX_MAX_RESPONSES) {
        if ((work_rx[fc::WORK_RX_STAT_REG / 4] & fc::STAT_RX_EMPTY) != 0) break;
        benchmark::DoNotOptimize(work_rx[fc::WORK_RX_FIFO / 4]);
        benchmark::DoNotOptimize(work_rx[fc::WORK_RX_FIFO / 4]);
        ++count;
    }
    return count;
}

template <class Baseline, class Body>
void measure(benchmark::State& state, double accesses, Baseline baseline, Body body) {
    double baseline_ns = 1e12;
    double ours = 1e12;
    for (int i = 0; i < 7; ++i) {
        baseline_ns = std::min(baseline_ns, mean_ns(baseline));
        ours = std::min(ours, mean_ns(body));
    }
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) body();
    const std::size_t allocs = alloc_counter::allocation_count() - before;
    state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["raw_ns"] = baseline_ns;
    state.counters["ours_ns"] = ours;
    bench_goal::at_most(state, "ns_over_raw_per_access", (ours - baseline_ns) / accesses, 5.0);
    if (allocs != 0) alloc_counter::fail_run(state, "the FIFO path allocated");
}

void BM_WorkItem68(benchmark::State& state) {
    const fc::FpgaChain& c = *chain().chain;
    volatile std::uint32_t* raw = chain().raw[3];
    std::uint32_t seed = 0;
    measure(
        state, WORK_ACCESSES, [&] { raw_work(raw, ++seed); }, [&] { push_work(c.work_tx(), ++seed); });
}
BENCHMARK(BM_WorkItem68);

void BM_FlushRxFifo1001(benchmark::State& state) {
    const fc::FpgaChain& c = *chain().chain;
    volatile std::uint32_t* raw = chain().raw[2];
    measure(
        state, FLUSH_ACCESSES, [&] { benchmark::DoNotOptimize(raw_flush(raw)); },
        [&] { benchmark::DoNotOptimize(c.flush_rx_fifo()); });
}
BENCHMARK(BM_FlushRxFifo1001);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

// Stock FPGA dispatch: one work described to the DHASH engine (the job
// image built and copied into the DMA area, seventeen window writes, the
// stratum-to-engine mapping) against one build_work on the same job, a job
// of 12 merkle branches and a 250-byte coinbase. Logging is off (no
// subscriber); the DMA buffer is a file in memory (/dev/shm when there is
// one) and the register window absorbs writes.
//
// Goals: BM_StockDispatch at most 0.5x BM_BuildWork (counter
// "x_build_work", processor time per iteration, same run), and no
// allocation after the first dispatch (the image buffer is reused): the
// program fails otherwise.

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand/modes/stock/mining.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/register_block.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_work.hpp>
#include <brovand_stratum/work.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace hwork = brovand_hal::stock_fpga_work;
namespace swork = brovand_stratum::work;

class Quiet final : public brovand_hal::RegisterBlock {
public:
    std::uint32_t read32(std::uint32_t) const override { return 0; }
    void write32(std::uint32_t, std::uint32_t) const override {}
    std::uint32_t size() const override { return 4096; }
    std::string_view name() const override { return "bench-quiet"; }
};

class StillClock final : public brovand_hal::HwClock {
public:
    Instant now() const override { return {}; }
    void sleep(Duration) override {}
};

swork::StratumJob bench_job() {
    swork::StratumJob job;
    job.job_id = "bench";
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x65000000;
    job.extranonce1 = {1, 2, 3, 4};
    job.extranonce2_size = 4;
    job.coinbase1.assign(120, 0x11);
    job.coinbase2.assign(122, 0x22);  // 120 + 4 + 4 + 122 = 250
    for (int i = 0; i < 12; ++i) {
        swork::Bytes32 b{};
        b.fill(static_cast<std::uint8_t>(i));
        job.merkle_branches.push_back(b);
    }
    job.target.fill(0xFF);
    return job;
}

// A 16 MiB "/dev/fpga_mem" under a fresh root in memory; removed at exit.
struct DmaRoot {
    std::filesystem::path dir;
    DmaRoot() {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string templ = (base / "stock-dispatch-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        std::filesystem::create_directories(dir / "dev");
        { std::ofstream(dir / "dev/fpga_mem"); }
        std::filesystem::resize_file(dir / "dev/fpga_mem", hwork::DMA_SIZE);
    }
    ~DmaRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Processor time of one build_work, from its run.
double g_build_ns = 0;

void BM_BuildWork(benchmark::State& state) {
    const swork::StratumJob job = bench_job();
    swork::WorkCounter counter;
    g_build_ns = bench_timing::loop_cpu_ns(state, [&] {
        swork::StratumWork work = swork::build_work(counter, job);
        benchmark::DoNotOptimize(work);
    });
}
BENCHMARK(BM_BuildWork);

void BM_StockDispatch(benchmark::State& state) {
    DmaRoot root;
    auto dma = hwork::StockFpgaWorkEngine::open_dma(brovand_common::fs::Root(root.dir));
    if (!dma) {
        state.SkipWithError("no DMA buffer");
        return;
    }
    const brovand_hal::stock_fpga::StockFpga fpga =
        brovand_hal::stock_fpga::StockFpga::over(std::make_unique<Quiet>(), std::make_shared<StillClock>());
    hwork::StockFpgaWorkEngine engine = hwork::StockFpgaWorkEngine::init(fpga, std::move(*dma), 3, false);
    const swork::StratumJob job = bench_job();
    swork::WorkCounter counter;
    const swork::StratumWork work = swork::build_work(counter, job);
    engine.dispatch(brovand::stock_mining::dhash_work(job, work));
    const std::size_t before = alloc_counter::allocation_count();
    const double ns = bench_timing::loop_cpu_ns(state, [&] {
        engine.dispatch(brovand::stock_mining::dhash_work(job, work));
        benchmark::ClobberMemory();
    });
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "dispatch allocated");
    if (g_build_ns > 0) bench_goal::at_most(state, "x_build_work", ns / g_build_ns, 0.5);
}
BENCHMARK(BM_StockDispatch);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

// Job to work: a clean job through the job arm (flushes, current job, shared
// job fields) plus one dispatch tick that builds, numbers and sends one work
// item to each of four BM1398 chains, against four build_work calls on the
// same job. Logging is off (no subscriber) and the tick is called directly,
// so no timer wait is measured.
//
// Goal: BM_CleanJobAndDispatchTick_4Chains at most 2x BM_BuildWork_x4
// (counter "x_build_work_x4", processor time per iteration, same run).

#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/job_intake.hpp>
#include <brovand/work_dispatcher/work_build.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_stratum/work.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;

constexpr std::size_t CHAINS = 4;
constexpr std::uint32_t MASK = 0x1FFFE000;

// Registers that absorb writes and read 0, except the status registers,
// which show both FIFOs empty (never full): a status of 0 would read as an
// RX FIFO that never empties, and the clean job's flush would drain it to
// its bound on every iteration, which an idle engine never makes it do.
class Quiet final : public brovand_hal::RegisterBlock {
public:
    std::uint32_t read32(std::uint32_t offset) const override {
        return offset == fc::STAT_REG ? fc::STAT_RX_EMPTY | fc::STAT_TX_EMPTY : 0;
    }
    void write32(std::uint32_t, std::uint32_t) const override {}
    std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    std::string_view name() const override { return "bench-quiet"; }
};

class StillClock final : public brovand_hal::HwClock {
public:
    Instant now() const override { return {}; }
    void sleep(Duration) override {}
};

class BenchClock final : public brovand_common::clock::Clock {
public:
    brovand_common::clock::Instant now() const override { return {}; }
    brovand_common::clock::SystemTime wall_now() const override { return {}; }

protected:
    void async_wait_until(const brovand_common::clock::Executor&, brovand_common::clock::Instant,
                          brovand_common::runtime::detail::WaitHandler) override {}
};

// Block 100000's coinbase split around an 8-byte extranonce, its two merkle
// branches, a rolling mask: eight midstates per BM1398 work item.
brovand_stratum::work::StratumJob bench_job() {
    brovand_stratum::work::StratumJob job;
    job.job_id = "bench-clean";
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i * 5 + 3);
    job.target.fill(0xFF);
    job.target[0] = 0;
    job.target[1] = 0;
    job.difficulty = 65536.0;
    job.version = 0x20000000;
    job.nbits = 0x1b04864c;
    job.ntime = 0x4d1b2237;
    job.extranonce2_size = 4;
    job.version_mask = MASK;
    job.extranonce1 = {0, 0, 0, 0};
    job.coinbase1.assign(21, 0);
    job.coinbase1[0] = 1;
    job.coinbase1[4] = 1;
    job.coinbase2.assign(8, 0);
    const std::uint8_t rest[] = {0xff, 0xff, 0xff, 0xff, 0x08, 0x04, 0x4c, 0x86, 0x04, 0x1b, 0x02, 0x06, 0x02,
                                 0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0xf2, 0x05, 0x2a, 0x01, 0x00, 0x00, 0x00};
    job.coinbase2.insert(job.coinbase2.end(), std::begin(rest), std::end(rest));
    job.coinbase2.resize(job.coinbase2.size() + 67, 0x41);
    job.coinbase2.insert(job.coinbase2.end(), {0xac, 0x00, 0x00, 0x00, 0x00});
    brovand_stratum::work::Bytes32 branch{};
    for (std::size_t b = 0; b < 2; ++b) {
        for (std::size_t i = 0; i < 32; ++i) branch[i] = static_cast<std::uint8_t>(i * 7 + b * 11 + 1);
        job.merkle_branches.push_back(branch);
    }
    job.clean_jobs = true;
    return job;
}

// Processor time of the four build_work calls, from their run.
double g_build_x4_ns = 0;

void BM_BuildWork_x4(benchmark::State& state) {
    const auto job = bench_job();
    std::uint64_t extranonce2 = 0;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        for (std::size_t i = 0; i < CHAINS; ++i) {
            brovand_stratum::work::WorkCounter counter{extranonce2++, MASK};
            auto work = brovand_stratum::work::build_work(counter, job);
            benchmark::DoNotOptimize(work);
        }
    }
    g_build_x4_ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildWork_x4);

void BM_CleanJobAndDispatchTick_4Chains(benchmark::State& state) {
    const auto hw_clock = std::make_shared<StillClock>();
    std::vector<wd::DispatchChain> chains;
    for (std::size_t i = 0; i < CHAINS; ++i) {
        fc::Blocks blocks{std::make_unique<Quiet>(), std::make_unique<Quiet>(), std::make_unique<Quiet>(),
                          std::make_unique<Quiet>()};
        auto fpga = std::make_shared<const fc::FpgaChain>(fc::FpgaChain::from_blocks(
            std::move(blocks), fc::FpgaChainLayout::Am1S9, static_cast<std::uint8_t>(i), hw_clock));
        wd::DispatchChain chain(static_cast<std::uint8_t>(i + 1), fpga);
        chain.chip_id = 0x1398;
        chain.chip_count = 126;
        chain.midstate_bits = 2;
        chain.active = true;
        chain.active_index = i;
        chains.push_back(std::move(chain));
    }
    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto driver = registry.get(0x1398);
    BenchClock clock;
    wd::WorkRing ring(256);
    wd::DispatcherCounters counters;
    wd::BurstCounters bursts(CHAINS);
    std::atomic<bool> pause{false};
    wd::WorkState work;
    wd::IntakeFlags flags;
    wd::JobIntakeContext intake{clock, chains, ring, counters};
    wd::DispatchContext dispatch{clock, driver.get(), chains, ring, 255, counters, bursts, pause};
    const auto job = bench_job();
    std::size_t sent = 0;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        auto copy = job;
        (void)wd::take_job(std::move(copy), work, flags, intake);
        sent += wd::dispatch_tick(work, dispatch);
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    if (sent != state.iterations() * CHAINS) state.SkipWithError("a tick sent fewer than four work items");
    if (g_build_x4_ns > 0) bench_goal::at_most(state, "x_build_work_x4", ns / g_build_x4_ns, 2.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CleanJobAndDispatchTick_4Chains);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

// The hybrid serial loop's two hot ticks on one chain. The receive tick cuts
// a 512-byte read of 46 replies whose one unique nonce meets the oldest of 32
// works in its slot (32 header checks and the share's difficulty): it must
// cost at most 1.25 x 33 header checks measured in the same run, and allocate
// nothing when it yields no share. The dispatch tick (work built, framed and
// filed in the history) must cost at most 1.2 x building and framing alone.
// Counters "tick_per_33_checks" and "tick_per_build_and_frame", checked
// goals. The tick hashes its candidates two at a time, the baseline one at a
// time, so on processors that pair the hashes the tick comes in under 1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_job.hpp"

#include <brovand/modes/bm1362_work.hpp>
#include <brovand/modes/s19j_hybrid/nonce_match.hpp>
#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_stratum/work.hpp>

namespace {

namespace hy = brovand::s19j_hybrid_mining;
namespace work = brovand_stratum::work;
using Clock = std::chrono::steady_clock;

hy::HistoryEntry entry(bool open) {
    hy::HistoryEntry e;
    e.job_id = "bench-job";
    e.extranonce2 = "0000000a";
    e.ntime = 0x66000000;
    e.nbits = 0x1703A30C;
    e.version = 0x20000000;
    e.target.fill(open ? 0xFF : 0x00);
    e.prev_hash.fill(0x11);
    e.merkle_root.fill(0x22);
    return e;
}

// 46 replies of slot 0 carrying `nonce` (45 of them repeats), then 6 bytes
// of line noise.
void fill_read(std::vector<std::uint8_t>& read, std::uint32_t nonce) {
    for (std::size_t f = 0; f < 46; ++f) {
        std::uint8_t* p = read.data() + f * 11;
        p[0] = 0xAA;
        p[1] = 0x55;
        std::memcpy(p + 2, &nonce, 4);
        p[6] = 0;
        p[7] = 0x03;
        p[8] = 0;
        p[9] = 0;
        p[10] = 0x80;
    }
    std::memset(read.data() + 46 * 11, 0x01, 512 - 46 * 11);
}

hy::NonceMatcher matcher_with_history(bool oldest_open) {
    hy::NonceMatcher m(0, "bench.worker");
    m.history().record(0, entry(oldest_open));
    for (int i = 1; i < 32; ++i) m.history().record(0, entry(false));
    return m;
}

void receive_tick(benchmark::State& state, bool yields_share) {
    hy::NonceMatcher m = matcher_with_history(yields_share);
    std::vector<std::uint8_t> read(512);
    std::vector<brovand_stratum::ShareSubmission> shares;
    shares.reserve(4);
    const hy::HistoryEntry probe = entry(false);
    std::uint32_t nonce = 1;
    std::int64_t tick_ns = 0;
    std::int64_t check_ns = 0;
    std::size_t allocated = 0;
    bool sink = false;
    for (auto _ : state) {
        fill_read(read, ++nonce);
        shares.clear();
        const std::size_t before = alloc_counter::allocation_count();
        const auto t0 = Clock::now();
        m.feed(read, {}, shares);
        const auto t1 = Clock::now();
        allocated += alloc_counter::allocation_count() - before;
        for (int i = 0; i < 33; ++i) {
            std::array<std::uint8_t, 4> n{};
            std::memcpy(n.data(), &nonce, 4);
            const auto header = hy::rebuild_header(probe, n, static_cast<std::uint16_t>(i));
            sink ^= work::header_meets_target(header, probe.target);
        }
        const auto t2 = Clock::now();
        tick_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        check_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
        benchmark::DoNotOptimize(shares.data());
    }
    benchmark::DoNotOptimize(sink);
    const double ratio = check_ns > 0 ? static_cast<double>(tick_ns) / static_cast<double>(check_ns) : 0.0;
    state.counters["shares"] = static_cast<double>(m.counters().shares_submitted);
    bench_goal::at_most(state, "tick_per_33_checks", ratio, 1.25);
    if (!yields_share && allocated != 0) alloc_counter::fail_run(state, "a receive tick without a share allocated");
}

void BM_ReceiveTick_OneShare(benchmark::State& state) { receive_tick(state, true); }
BENCHMARK(BM_ReceiveTick_OneShare);
void BM_ReceiveTick_NoShare(benchmark::State& state) { receive_tick(state, false); }
BENCHMARK(BM_ReceiveTick_NoShare);

void BM_DispatchTick(benchmark::State& state) {
    const work::StratumJob job = bench_job::typical();
    work::WorkCounter counter;
    work::WorkCounter base_counter;
    hy::NonceMatcher m;
    std::uint8_t job_id = 0;
    std::int64_t tick_ns = 0;
    std::int64_t base_ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            work::StratumWork w = work::build_work(counter, job);
            const auto frame = brovand::modes::bm1362_work_frame(w, job_id);
            benchmark::DoNotOptimize(frame.data());
            m.history().record(job_id, hy::history_entry_from(w));
            job_id = static_cast<std::uint8_t>(job_id + 8);
        }
        const auto t1 = Clock::now();
        {
            work::StratumWork w = work::build_work(base_counter, job);
            const auto frame = brovand::modes::bm1362_work_frame(w, job_id);
            benchmark::DoNotOptimize(frame.data());
        }
        const auto t2 = Clock::now();
        tick_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        base_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
    }
    const double ratio = base_ns > 0 ? static_cast<double>(tick_ns) / static_cast<double>(base_ns) : 0.0;
    bench_goal::at_most(state, "tick_per_build_and_frame", ratio, 1.2);
}
BENCHMARK(BM_DispatchTick);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

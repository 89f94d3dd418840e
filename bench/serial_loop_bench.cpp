// The serial mining loop's two hot paths on a BM1362 chain, each beside its
// baseline measured in the same run.
//
// Nonce path: one chip reply decoded, its slot's newest work taken, the
// rolled version rebuilt, the header assembled and checked against the pool
// target, and the duplicate check. Goal: at most 1.3 x the header check
// alone (counter "path_per_check", checked), and no allocation per nonce.
// Every reply meets the (open) target, so each one reaches the duplicate
// set; one new work per reply keeps the set's generations moving as on a
// chain, and the set prunes every 2,048 replies.
//
// Work tick: beside building the work, the payload encoded, the work filed in
// the history and the payload queued for the chain's I/O thread. Goal: at
// most 0.25 x building the work (counter "tick_beside_build", checked).

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_job.hpp"

#include <brovand/modes/serial/mining_loop.hpp>
#include <brovand/modes/serial/rolled_version.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_stratum/work.hpp>

namespace {

namespace sm = brovand::serial_mining;
namespace work = brovand_stratum::work;
using Clock = std::chrono::steady_clock;

sm::SerialSelection bm1362() {
    sm::SerialSelection s;
    s.is_bm1362 = true;
    s.chip_count = 126;
    return s;
}

sm::WorkEntry entry(std::uint64_t generation) {
    sm::WorkEntry e;
    e.target.fill(0xFF);
    e.prev_hash.fill(0x11);
    e.merkle_root.fill(0x22);
    e.ntime = 0x66000000;
    e.nbits = 0x1703A30C;
    e.version = 0x20000000;
    e.version_mask = 0x1FFFE000;
    e.generation = generation;
    e.pool_job_id = "bench-job";
    e.extranonce2 = "0000000a";
    return e;
}

// A BM1362 nonce reply body (after AA 55): nonce, midstate index, job id
// field, version bits, flags.
std::array<std::uint8_t, 9> reply(std::uint32_t nonce, std::uint8_t job_id, std::uint16_t vbits) {
    std::array<std::uint8_t, 9> b{};
    std::memcpy(b.data(), &nonce, 4);
    b[4] = 0;
    b[5] = static_cast<std::uint8_t>(job_id << 1);
    b[6] = static_cast<std::uint8_t>(vbits >> 8);
    b[7] = static_cast<std::uint8_t>(vbits);
    b[8] = 0x80;
    return b;
}

void BM_NoncePath(benchmark::State& state) {
    const sm::SerialSelection s = bm1362();
    sm::WorkHistory history(32);
    sm::DuplicateSet dups;
    std::uint64_t generation = 0;
    for (std::uint8_t id = 0; id < 128; id = static_cast<std::uint8_t>(id + 8)) history.put(id, entry(generation++));
    const sm::WorkEntry probe = entry(0);
    std::uint32_t nonce = 0;
    std::uint8_t job_id = 0;
    std::int64_t path_ns = 0;
    std::int64_t check_ns = 0;
    std::size_t allocated = 0;
    std::size_t shares = 0;
    // The process's first hash picks the SHA-256 implementation, once, and
    // allocates doing so; the count is of the nonce path itself.
    bool sink = work::header_meets_target(sm::entry_header(probe, probe.version, 0), probe.target);
    for (auto _ : state) {
        // The chain's next work, then one reply to it (outside the timing).
        history.put(job_id, entry(generation++));
        ++nonce;
        const auto body = reply(nonce, job_id, static_cast<std::uint16_t>(nonce & 0xFFFF));
        job_id = static_cast<std::uint8_t>((job_id + 8) & 0x7F);

        const std::size_t before = alloc_counter::allocation_count();
        const auto t0 = Clock::now();
        {
            const sm::ChipResponse r = sm::decode_response(s, body);
            const sm::WorkEntry* e = r.is_nonce && r.job_id < 128 ? history.newest(r.job_id) : nullptr;
            if (e != nullptr) {
                const sm::RolledVersion rolled =
                    sm::rolled_version_for_response(e->version, e->version_mask, r.version_bits, false, r.midstate_idx);
                if (rolled.valid) {
                    const work::BlockHeader header = sm::entry_header(*e, rolled.version, r.nonce);
                    if (work::header_meets_target(header, e->target)) {
                        const std::uint8_t key_idx = r.version_bits == 0 ? 0 : r.midstate_idx;
                        shares += dups.insert(e->generation, r.nonce, key_idx, generation) ? 1 : 0;
                    }
                }
            }
        }
        const auto t1 = Clock::now();
        allocated += alloc_counter::allocation_count() - before;
        {
            const work::BlockHeader header = sm::entry_header(probe, probe.version, nonce);
            sink ^= work::header_meets_target(header, probe.target);
        }
        const auto t2 = Clock::now();
        path_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        check_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(sink);
    const double ratio = check_ns > 0 ? static_cast<double>(path_ns) / static_cast<double>(check_ns) : 0.0;
    state.counters["shares"] = static_cast<double>(shares);
    state.counters["allocations"] = static_cast<double>(allocated);
    if (shares != static_cast<std::size_t>(state.iterations())) {
        alloc_counter::fail_run(state, "a reply did not reach the duplicate set as a new share");
    } else if (allocated != 0) {
        alloc_counter::fail_run(state, "the nonce path allocated");
    }
    bench_goal::at_most(state, "path_per_check", ratio, 1.3);
}
BENCHMARK(BM_NoncePath);

void BM_WorkTick(benchmark::State& state) {
    const sm::SerialSelection s = bm1362();
    const work::StratumJob job = bench_job::typical(0x1FFFE000);
    work::WorkCounter counter;
    counter.version_mask = job.version_mask;
    sm::WorkHistory history(32);
    const auto queue = std::make_shared<sm::WorkQueue>(s.work_queue_capacity);
    std::uint8_t job_id = 0;
    std::uint64_t generation = 0;
    std::int64_t build_ns = 0;
    std::int64_t rest_ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const work::StratumWork w = work::build_work(counter, job);
        const auto t1 = Clock::now();
        {
            sm::WorkBody payload = sm::encode_work_payload(s, w, job_id);
            history.put(job_id, sm::WorkEntry{.target = job.target,
                                              .prev_hash = w.prev_hash,
                                              .merkle_root = w.merkle_root,
                                              .ntime = w.ntime(),
                                              .nbits = w.nbits(),
                                              .version = w.version,
                                              .version_mask = w.version_mask,
                                              .generation = generation++,
                                              .pool_job_id = job.job_id,
                                              .extranonce2 = w.extranonce2});
            job_id = static_cast<std::uint8_t>((job_id + s.job_id_step) & 0x7F);
            (void)queue->push(std::move(payload));
        }
        const auto t2 = Clock::now();
        build_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        rest_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
        benchmark::DoNotOptimize(w.merkle_root.data());
    }
    const double ratio = build_ns > 0 ? static_cast<double>(rest_ns) / static_cast<double>(build_ns) : 0.0;
    bench_goal::at_most(state, "tick_beside_build", ratio, 0.25);
}
BENCHMARK(BM_WorkTick);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

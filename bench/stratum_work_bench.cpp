// Stratum work arithmetic against OpenSSL SHA-256 in the same run. The unit
// b is OpenSSL's time for one 64-byte block, from a 16 KiB digest.
//
// Goals: midstate_nonce_meets_target <= 3 b and header_meets_target <= 4 b
// (two and three compressions), neither allocating; build_work with mask
// 0x1fffe000, 12 merkle branches and a 250-byte coinbase (about fifty
// compressions) <= 70 b. Counter "b" of each, processor time, timed in turn
// with OpenSSL; an allocation in a check fails the run.

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "openssl_digest.hpp"

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/sha256.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace brovand_stratum::work;

constexpr std::size_t BUFFER = 16 * 1024;
constexpr double BLOCKS = static_cast<double>(BUFFER / 64);

const std::string BASELINE = "openssl_sha256_16KiB";
const std::string MIDSTATE = "midstate_nonce_meets_target";
const std::string HEADER = "header_meets_target";
const std::string BUILD = "build_work/mask_1fffe000/12_branches/250B_coinbase";

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return out;
}

StratumJob bench_job() {
    StratumJob job;
    job.job_id = "bench";
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i);
    job.target = brovand_stratum::v1::difficulty::difficulty_to_target(65536);
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x65a1b2c3;
    job.extranonce2_size = 4;
    job.version_mask = 0x1fffe000;
    job.extranonce1 = pattern(4, 3);
    // 250 bytes of coinbase in all: 4 of extranonce1, 4 of extranonce2.
    job.coinbase1 = pattern(120, 5);
    job.coinbase2 = pattern(122, 9);
    for (unsigned b = 0; b < 12; ++b) {
        Bytes32 branch{};
        const auto bytes = pattern(32, 17 + b);
        std::copy(bytes.begin(), bytes.end(), branch.begin());
        job.merkle_branches.push_back(branch);
    }
    job.clean_jobs = true;
    return job;
}

// One OpenSSL digest of 16 KiB, the unit's source.
struct OpenSsl16k : OpenSslDigest {
    OpenSsl16k() : OpenSslDigest(pattern(BUFFER, 7)) {}
};

// The goal `limit` b for `f`, timed in turn with OpenSSL so both see the
// same machine: `rounds` calls of f against 1 + rounds / 256 digests.
template <class F>
void goal_in_b(benchmark::State& state, F&& f, int rounds, double limit) {
    OpenSsl16k openssl;
    const int digests = 1 + rounds / 256;
    const double x = bench_timing::ratio(
        [&] {
            for (int i = 0; i < rounds; ++i) f();
        },
        [&] {
            for (int i = 0; i < digests; ++i) openssl();
        },
        1);
    // f's time per call over b.
    bench_goal::at_most(state, "b", x * static_cast<double>(digests) * BLOCKS / static_cast<double>(rounds), limit);
}

void openssl_16k(benchmark::State& state) {
    OpenSsl16k openssl;
    for (auto _ : state) openssl();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
}

void midstate_check(benchmark::State& state) {
    WorkCounter counter{1, 0x1fffe000};
    const StratumWork work = build_work(counter, bench_job());
    std::uint32_t nonce = 0;
    const std::size_t before = alloc_counter::allocation_count();
    auto check = [&] {
        benchmark::DoNotOptimize(midstate_nonce_meets_target(work.midstates[0], work.header_tail, nonce++, work.target));
    };
    for (auto _ : state) check();
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "midstate check allocated");
    goal_in_b(state, check, 2048, 3);
}

void header_check_bench(benchmark::State& state) {
    WorkCounter counter{1, 0x1fffe000};
    const StratumWork work = build_work(counter, bench_job());
    BlockHeader header = work.header(0, 0);
    std::uint32_t nonce = 0;
    const std::size_t before = alloc_counter::allocation_count();
    auto check = [&] {
        header[76] = static_cast<std::uint8_t>(nonce);
        header[77] = static_cast<std::uint8_t>(nonce >> 8);
        ++nonce;
        benchmark::DoNotOptimize(header_meets_target(header, work.target));
    };
    for (auto _ : state) check();
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "header check allocated");
    goal_in_b(state, check, 2048, 4);
}

void build_work_bench(benchmark::State& state) {
    const StratumJob job = bench_job();
    WorkCounter counter{0, job.version_mask};
    auto build = [&] { benchmark::DoNotOptimize(build_work(counter, job)); };
    for (auto _ : state) build();
    goal_in_b(state, build, 128, 70);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("active SHA-256 implementation: %s\n",
                std::string(brovand_common::sha256_impl_name(brovand_common::sha256_active_impl())).c_str());
    benchmark::RegisterBenchmark(BASELINE.c_str(), openssl_16k);
    benchmark::RegisterBenchmark(MIDSTATE.c_str(), midstate_check);
    benchmark::RegisterBenchmark(HEADER.c_str(), header_check_bench);
    benchmark::RegisterBenchmark(BUILD.c_str(), build_work_bench);
    return alloc_counter::run_benchmarks(argc, argv);
}

// Stratum work arithmetic against OpenSSL SHA-256 in the same run. The unit
// b is OpenSSL's time for one 64-byte block, from a 16 KiB digest.
//
// Targets: midstate_nonce_meets_target <= 3 b and header_meets_target <= 4 b
// (two and three compressions), neither allocating; build_work with mask
// 0x1fffe000, 12 merkle branches and a 250-byte coinbase (about fifty
// compressions) <= 70 b. The ratios are printed at the end; an allocation in
// a check fails the run.

#include "alloc_counter.hpp"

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

void openssl_16k(benchmark::State& state) {
    const std::vector<std::uint8_t> data = pattern(BUFFER, 7);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
}

void midstate_check(benchmark::State& state) {
    WorkCounter counter{1, 0x1fffe000};
    const StratumWork work = build_work(counter, bench_job());
    std::uint32_t nonce = 0;
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(midstate_nonce_meets_target(work.midstates[0], work.header_tail, nonce++, work.target));
    }
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "midstate check allocated");
}

void header_check_bench(benchmark::State& state) {
    WorkCounter counter{1, 0x1fffe000};
    const StratumWork work = build_work(counter, bench_job());
    BlockHeader header = work.header(0, 0);
    std::uint32_t nonce = 0;
    const std::size_t before = alloc_counter::allocation_count();
    for (auto _ : state) {
        header[76] = static_cast<std::uint8_t>(nonce);
        header[77] = static_cast<std::uint8_t>(nonce >> 8);
        ++nonce;
        benchmark::DoNotOptimize(header_meets_target(header, work.target));
    }
    if (alloc_counter::allocation_count() != before) alloc_counter::fail_run(state, "header check allocated");
}

void build_work_bench(benchmark::State& state) {
    const StratumJob job = bench_job();
    WorkCounter counter{0, job.version_mask};
    for (auto _ : state) benchmark::DoNotOptimize(build_work(counter, job));
}

// Console output as usual, plus each run's CPU time per iteration for the
// ratios (steadier than wall time on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            m_ns[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
    }

    void print_ratios() const {
        const auto base = m_ns.find(BASELINE);
        if (base == m_ns.end() || base->second <= 0) return;
        const double b = base->second / BLOCKS;
        std::printf("\nb = OpenSSL SHA-256 time per 64-byte block: %.2f ns\n", b);
        const std::pair<std::string, double> targets[] = {{MIDSTATE, 3}, {HEADER, 4}, {BUILD, 70}};
        for (const auto& [name, limit] : targets) {
            const auto it = m_ns.find(name);
            if (it == m_ns.end()) continue;
            const double ratio = it->second / b;
            std::printf("  %-52s %8.2f ns = %6.2f b (target <= %.0f b: %s)\n", name.c_str(), it->second, ratio, limit,
                        ratio <= limit ? "met" : "MISSED");
        }
    }

private:
    std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
    std::printf("active SHA-256 implementation: %s\n",
                std::string(brovand_common::sha256_impl_name(brovand_common::sha256_active_impl())).c_str());
    benchmark::RegisterBenchmark(BASELINE.c_str(), openssl_16k);
    benchmark::RegisterBenchmark(MIDSTATE.c_str(), midstate_check);
    benchmark::RegisterBenchmark(HEADER.c_str(), header_check_bench);
    benchmark::RegisterBenchmark(BUILD.c_str(), build_work_bench);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return alloc_counter::g_failed ? 1 : 0;
}

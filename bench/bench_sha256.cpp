// SHA-256: compression throughput of every implementation this CPU runs
// against OpenSSL's EVP SHA-256 in the same run, and the double hash of an
// 80-byte block header (the share-check path).
//
// Targets: the hardware path >= 0.8x OpenSSL; the portable path >= 0.5x
// OpenSSL when OpenSSL also runs without SHA extensions, i.e. with
//   OPENSSL_ia32cap=":~0x20000000" ./bench_sha256
// (the ratios printed at the end are against whatever OpenSSL ran here).

#include <brovand_common/sha256.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace brovand_common;

namespace {

constexpr std::size_t BUFFER = 16 * 1024;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

void compress_16k(benchmark::State& state, Sha256Impl impl) {
    const Sha256CompressFn fn = *sha256_compress_fn(impl);
    const std::vector<std::uint8_t> data = pattern(BUFFER);
    Sha256State s = SHA256_INITIAL_STATE;
    for (auto _ : state) {
        fn(s.data(), data.data(), BUFFER / SHA256_BLOCK_SIZE);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
}

void openssl_16k(benchmark::State& state) {
    const std::vector<std::uint8_t> data = pattern(BUFFER);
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

void sha256d_header(benchmark::State& state) {
    const std::vector<std::uint8_t> header = pattern(80);
    for (auto _ : state) benchmark::DoNotOptimize(sha256d(header));
    state.SetItemsProcessed(state.iterations());
}

void openssl_sha256d_header(benchmark::State& state) {
    const std::vector<std::uint8_t> header = pattern(80);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char first[32];
    unsigned char second[32];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, header.data(), header.size());
        EVP_DigestFinal_ex(ctx, first, &len);
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, first, sizeof first);
        EVP_DigestFinal_ex(ctx, second, &len);
        benchmark::DoNotOptimize(second);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetItemsProcessed(state.iterations());
}

const std::string OPENSSL_NAME = "compress_16KiB/openssl_evp";

std::string compress_name(Sha256Impl impl) { return "compress_16KiB/" + std::string(sha256_impl_name(impl)); }

// Console output as usual, plus the throughput of each 16 KiB run for the
// ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_rates[run.benchmark_name()] = it->second.value;
        }
    }

    void print_ratios() const {
        const auto openssl = m_rates.find(OPENSSL_NAME);
        if (openssl == m_rates.end() || openssl->second <= 0) return;
        std::printf("\nthroughput relative to OpenSSL EVP SHA-256 (16 KiB):\n");
        for (Sha256Impl impl : sha256_available_impls()) {
            const auto it = m_rates.find(compress_name(impl));
            if (it == m_rates.end()) continue;
            const double ratio = it->second / openssl->second;
            const double target = impl == Sha256Impl::Portable ? 0.5 : 0.8;
            std::printf("  %-12s %.2fx (target >= %.1fx%s)\n", std::string(sha256_impl_name(impl)).c_str(), ratio,
                        target, impl == Sha256Impl::Portable ? " against OpenSSL without SHA extensions" : "");
        }
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    std::printf("active SHA-256 implementation: %s\n", std::string(sha256_impl_name(sha256_active_impl())).c_str());

    for (Sha256Impl impl : sha256_available_impls()) {
        benchmark::RegisterBenchmark(compress_name(impl).c_str(), compress_16k, impl);
    }
    benchmark::RegisterBenchmark(OPENSSL_NAME.c_str(), openssl_16k);
    benchmark::RegisterBenchmark("sha256d_header80/active", sha256d_header);
    benchmark::RegisterBenchmark("sha256d_header80/openssl_evp", openssl_sha256d_header);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

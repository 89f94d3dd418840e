// SHA-256: compression throughput of every implementation this CPU runs
// against OpenSSL's EVP SHA-256 in the same run (counter "x_openssl",
// processor time), and the double hash of an 80-byte block header (the
// share-check path).
//
// Goals: the hardware path >= 0.8x OpenSSL; the portable path >= 0.5x
// OpenSSL's own code without SHA extensions, the path boards without them
// use. When OpenSSL here uses SHA extensions, the program runs itself once
// more with them masked (OPENSSL_ia32cap / OPENSSL_armcap) for the portable
// comparison; that child's goal lines and exit status count as this run's.

#include <brovand_common/sha256.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "openssl_digest.hpp"

using namespace brovand_common;

namespace {

constexpr std::size_t BUFFER = 16 * 1024;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

// One OpenSSL digest of 16 KiB.
struct OpenSsl16k : OpenSslDigest {
    OpenSsl16k() : OpenSslDigest(pattern(BUFFER)) {}
};

// Processor time of OpenSSL per 16 KiB, from its run (registered first).
double g_openssl_ns = 0;
// Whether OpenSSL in this process runs its code without SHA extensions.
bool g_openssl_portable = false;

void compress_16k(benchmark::State& state, Sha256Impl impl) {
    const Sha256CompressFn fn = *sha256_compress_fn(impl);
    const std::vector<std::uint8_t> data = pattern(BUFFER);
    Sha256State s = SHA256_INITIAL_STATE;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        fn(s.data(), data.data(), BUFFER / SHA256_BLOCK_SIZE);
        benchmark::DoNotOptimize(s);
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
    if (g_openssl_ns <= 0 || ns <= 0) return;
    const double x = g_openssl_ns / ns;
    if (impl != Sha256Impl::Portable) {
        bench_goal::at_least(state, "x_openssl", x, 0.8);
    } else if (g_openssl_portable) {
        // Timed in turn with OpenSSL, so both see the same machine.
        OpenSsl16k openssl;
        const double slower = bench_timing::ratio(
            [&] {
                fn(s.data(), data.data(), BUFFER / SHA256_BLOCK_SIZE);
                benchmark::DoNotOptimize(s);
            },
            openssl, 16);
        bench_goal::at_least(state, "x_openssl", slower > 0 ? 1.0 / slower : 0.0, 0.5);
    } else {
        state.counters["x_openssl"] = x;  // against OpenSSL's SHA extensions: no goal
    }
}

void openssl_16k(benchmark::State& state) {
    OpenSsl16k openssl;
    g_openssl_ns = bench_timing::loop_cpu_ns(state, openssl);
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

// The variable that masks OpenSSL's SHA extensions on this CPU, and its value.
struct Mask {
    const char* name;
    const char* value;
};
#if defined(__x86_64__) || defined(__i386__)
constexpr Mask OPENSSL_MASK{"OPENSSL_ia32cap", ":~0x20000000"};
#else
constexpr Mask OPENSSL_MASK{"OPENSSL_armcap", "0"};
#endif

// Runs this program again with OpenSSL's SHA extensions masked, over the
// portable path and OpenSSL only; the child's exit status.
int run_portable_comparison(int argc, char** argv) {
    std::vector<std::string> args{"/proc/self/exe", "--benchmark_filter=^compress_16KiB/(openssl_evp|portable)$"};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_filter", 18) != 0) args.emplace_back(argv[i]);
    }
    std::vector<char*> child_argv;
    for (auto& a : args) child_argv.push_back(a.data());
    child_argv.push_back(nullptr);
    std::vector<std::string> env_text{std::string(OPENSSL_MASK.name) + "=" + OPENSSL_MASK.value};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, OPENSSL_MASK.name, std::strlen(OPENSSL_MASK.name)) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> child_env;
    for (auto& e : env_text) child_env.push_back(e.data());
    child_env.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv.data(), child_env.data()) != 0) return 1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("active SHA-256 implementation: %s\n", std::string(sha256_impl_name(sha256_active_impl())).c_str());

    bool hardware = false;
    for (Sha256Impl impl : sha256_available_impls()) hardware = hardware || impl != Sha256Impl::Portable;
    // OpenSSL takes the same extensions this CPU offers us, unless masked.
    g_openssl_portable = !hardware || std::getenv(OPENSSL_MASK.name) != nullptr;
    if (g_openssl_portable) std::printf("OpenSSL runs without SHA extensions here\n");

    benchmark::RegisterBenchmark(OPENSSL_NAME.c_str(), openssl_16k);
    for (Sha256Impl impl : sha256_available_impls()) {
        benchmark::RegisterBenchmark(compress_name(impl).c_str(), compress_16k, impl);
    }
    benchmark::RegisterBenchmark("sha256d_header80/active", sha256d_header);
    benchmark::RegisterBenchmark("sha256d_header80/openssl_evp", openssl_sha256d_header);

    // The filter and format flags are kept for the child: read them first.
    const int own = bench_goal::run_benchmarks(argc, argv);
    if (g_openssl_portable) return own;
    std::printf("\n-- portable path against OpenSSL without SHA extensions (%s=%s)\n", OPENSSL_MASK.name,
                OPENSSL_MASK.value);
    const int child = run_portable_comparison(argc, argv);
    return own != 0 ? own : child;
}

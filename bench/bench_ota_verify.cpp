// Firmware bundle verification: verify_bundle of a signed 128 MiB tar bundle
// against plain SHA-256 of the same file's bytes (read in the same 64 KiB
// pieces) in the same run, and the resident-memory growth of a verification
// of a 16 MiB and a 128 MiB bundle. Every upload is hashed twice (the
// signature check and the version read) on a 512 MB board.
//
// Goals: verify throughput >= 0.8x the plain hash (counter "x_plain_hash");
// RSS growth <= 4 MiB (counter "rss_growth_kib") and within 1 MiB of the
// 16 MiB bundle's (counter "rss_over_16mib_kib"): the payload is streamed,
// never held. A bundle that does not verify fails the run.

#include <brovand_api/ota_signature.hpp>
#include <brovand_common/sha256.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace ota = brovand_api::ota_signature;

std::string hex(const brovand_common::Sha256Digest& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

std::string tar_header(const std::string& name, std::size_t size, char type) {
    std::array<char, 512> h{};
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, type == '5' ? "0000755" : "0000644", 8);
    std::memcpy(h.data() + 108, "0000000", 8);
    std::memcpy(h.data() + 116, "0000000", 8);
    const std::string s = fmt::format("{:011o}", size);
    std::memcpy(h.data() + 124, s.data(), s.size());
    std::memcpy(h.data() + 136, "00000000000", 12);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The checksum: every byte of the header, its own field read as spaces.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    const std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, chk.data(), 6);
    h[154] = '\0';
    return std::string(h.data(), h.size());
}

void append_entry(std::ofstream& out, const std::string& name, const std::string& content) {
    out << tar_header(name, content.size(), '0') << content;
    if (content.size() % 512 != 0) out << std::string(512 - content.size() % 512, '\0');
}

struct Bundle {
    std::filesystem::path dir;
    std::string tar;  // real path
    ~Bundle() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A signed bundle with a root payload of `payload_bytes`.
std::unique_ptr<Bundle> make_bundle(std::size_t payload_bytes) {
    auto bundle = std::make_unique<Bundle>();
    char tmpl[] = "/tmp/bench_ota_XXXXXX";
    bundle->dir = ::mkdtemp(tmpl);
    std::string payload(payload_bytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
    const std::string kernel(1 << 20, 'k');
    const std::string manifest = fmt::format(
        R"({{"version":"1.0.0","payloads":{{"kernel":{{"sha256":"{}"}},"rootfs":{{"sha256":"{}"}}}}}})",
        hex(brovand_common::sha256(kernel)), hex(brovand_common::sha256(payload)));

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
    EVP_MD_CTX_free(md);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* pem_data = nullptr;
    const long pem_len = BIO_get_mem_data(bio, &pem_data);
    const std::string pem(pem_data, static_cast<std::size_t>(pem_len));
    BIO_free(bio);
    EVP_PKEY_free(key);

    std::filesystem::create_directories(bundle->dir / "etc/brovaos");
    std::ofstream(bundle->dir / "etc/brovaos/release_ed25519.pub") << pem;
    bundle->tar = (bundle->dir / "b.tar").string();
    std::ofstream out(bundle->tar, std::ios::binary);
    out << tar_header("sysupgrade-bench/", 0, '5');
    append_entry(out, "sysupgrade-bench/MANIFEST.json", manifest);
    append_entry(out, "sysupgrade-bench/MANIFEST.sig", sig);
    append_entry(out, "sysupgrade-bench/release_ed25519.pub", pem);
    append_entry(out, "sysupgrade-bench/kernel", kernel);
    append_entry(out, "sysupgrade-bench/root", payload);
    out << std::string(1024, '\0');
    return bundle;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double g_plain_ns_per_byte = 0;
double g_rss_growth_16mib_kib = -1;

void BM_Sha256File(benchmark::State& state) {
    const auto bundle = make_bundle(static_cast<std::size_t>(state.range(0)) << 20);
    std::vector<char> buf(65'536);
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        const int fd = ::open(bundle->tar.c_str(), O_RDONLY | O_CLOEXEC);
        brovand_common::Sha256 hasher;
        ssize_t n = 0;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        ::close(fd);
        benchmark::DoNotOptimize(hasher.finalize());
    }
    const double took = bench_timing::cpu_ns() - start;
    const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(std::filesystem::file_size(bundle->tar));
    g_plain_ns_per_byte = took / bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_VerifyBundle(benchmark::State& state) {
    const auto bundle = make_bundle(static_cast<std::size_t>(state.range(0)) << 20);
    const ota::VerifyContext context{.root = brovand_common::fs::Root(bundle->dir)};
    const long before = rss_kib();
    long peak = before;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        auto verified = ota::verify_bundle(context, "/b.tar", ota::PINNED_RELEASE_KEY_PATH);
        if (!verified) {
            state.SkipWithError(verified.error().c_str());
            return;
        }
        peak = std::max(peak, rss_kib());
    }
    const double took = bench_timing::cpu_ns() - start;
    const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(std::filesystem::file_size(bundle->tar));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const auto growth = static_cast<double>(peak - before);
    bench_goal::at_most(state, "rss_growth_kib", growth, 4096.0);
    if (state.range(0) == 16) {
        g_rss_growth_16mib_kib = growth;
    } else if (g_rss_growth_16mib_kib >= 0) {
        bench_goal::at_most(state, "rss_over_16mib_kib", growth - g_rss_growth_16mib_kib, 1024.0);
    }
    // Throughput against the plain hash: its time per byte over ours.
    if (state.range(0) == 128 && g_plain_ns_per_byte > 0 && took > 0) {
        bench_goal::at_least(state, "x_plain_hash", g_plain_ns_per_byte / (took / bytes), 0.8);
    }
}

}  // namespace

BENCHMARK(BM_Sha256File)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyBundle)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

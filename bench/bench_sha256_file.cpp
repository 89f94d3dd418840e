// The staged-image digest: a 64 MiB file in the page cache hashed through
// one 64 KiB buffer against Sha256::update over the same bytes in memory,
// in the same run. Stock images are tens to hundreds of MB and a confirmed
// restore hashes the image three times.
//
// Goal: no allocation per chunk (the run fails when one hash allocates more
// than the digest text). The file's speed against memory is the counter
// "x_memory" (processor time), shown and not judged: about 0.87 here,
// because each read copies its chunk out of the page cache before it is
// hashed, and that copy is what separates the two. The one way around it,
// hashing a mapping of the file, would turn a file cut short by another
// process while it is hashed into a fault that ends the daemon, where a read
// returns an error the restore reports. A larger or smaller buffer only
// costs more (16 KiB 0.85, 128 KiB 0.64 here).

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/sha256.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr std::size_t FILE_SIZE = 64u << 20;
constexpr std::size_t CHUNK = 64u << 10;

const std::vector<char>& bytes() {
    static const std::vector<char> data = [] {
        std::vector<char> out(FILE_SIZE);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + 7);
        return out;
    }();
    return data;
}

const std::string& file_path() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("bench_sha256_file." + std::to_string(::getpid())))
                            .string();
        std::ofstream out(p, std::ios::binary);
        out.write(bytes().data(), static_cast<std::streamsize>(bytes().size()));
        return p;
    }();
    return path;
}

// Processor time of one in-memory hash of the bytes, from its run.
double g_memory_ns = 0;

void memory_update(benchmark::State& state) {
    const std::vector<char>& data = bytes();
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        brovand_common::Sha256 hasher;
        for (std::size_t at = 0; at < data.size(); at += CHUNK) hasher.update(std::string_view(data.data() + at, CHUNK));
        benchmark::DoNotOptimize(hasher.finalize());
    }
    g_memory_ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

void file_digest(benchmark::State& state) {
    const std::string& path = file_path();
    std::vector<char> buffer(CHUNK);
    // Warm the page cache, then hash.
    (void)brovand_api::routes::restore_to_stock::sha256_real_file(path, path, buffer);
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        const std::size_t before = alloc_counter::allocation_count();
        auto digest = brovand_api::routes::restore_to_stock::sha256_real_file(path, path, buffer);
        const std::size_t allocated = alloc_counter::allocation_count() - before;
        if (!digest) {
            alloc_counter::fail_run(state, "the file could not be read");
            break;
        }
        // The digest text only (64 characters do not fit the small buffer).
        if (allocated > 1) {
            alloc_counter::fail_run(state, "hashing a file allocated per chunk");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    const double ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
    if (g_memory_ns > 0 && ns > 0) state.counters["x_memory"] = g_memory_ns / ns;
}

}  // namespace

BENCHMARK(memory_update)->Unit(benchmark::kMillisecond);
BENCHMARK(file_digest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const int status = bench_goal::run_benchmarks(argc, argv);
    std::error_code ec;
    std::filesystem::remove(file_path(), ec);
    return status;
}

// Reading a 1 MB TOML document of 40,000 keys may cost at most 3x reading a
// 1 MB document that holds one array of integers: finding a key must not get
// slower as its table grows. The other shapes that put many keys into one
// table (a header per key, dotted keys below one table, one inline table)
// are measured beside it; they also build a table per key, so they cost more
// per byte, but no more per key as the document grows. Counter
// "ratio_to_array": CPU time of the thread against the array's, so a busy
// machine does not skew it: a checked goal for the 40,000 keys, reported for
// the other shapes.

#include <benchmark/benchmark.h>

#include <brovand_common/toml.hpp>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace {

constexpr std::size_t KEYS = 40000;
constexpr std::size_t TARGET_BYTES = 1 << 20;

// "a = [1234567, 1234568, ...]" up to 1 MB.
std::string array_document() {
    std::string doc = "a = [";
    for (std::size_t i = 0; doc.size() < TARGET_BYTES - 16; ++i) {
        if (i != 0) doc += ", ";
        doc += fmt::format("{}", 1000000 + i);
    }
    doc += "]\n";
    return doc;
}

// Each shape gives 40,000 keys of about 26 bytes each.
std::string keys_document() {
    std::string doc;
    for (std::size_t i = 0; i < KEYS; ++i) doc += fmt::format("k{:08} = {}\n", i, 1000000000000 + i);
    return doc;
}

std::string headers_document() {
    std::string doc;
    for (std::size_t i = 0; i < KEYS; ++i) doc += fmt::format("[t{:08}]\nv = {}\n", i, 100000000 + i);
    return doc;
}

std::string dotted_document() {
    std::string doc = "[t]\n";
    for (std::size_t i = 0; i < KEYS; ++i) doc += fmt::format("d{:06}.k = {}\n", i, 10000000000 + i);
    return doc;
}

std::string inline_table_document() {
    std::string doc = "t = {";
    for (std::size_t i = 0; i < KEYS; ++i) doc += fmt::format("{}k{:08} = {}", i == 0 ? "" : ", ", i, 100000000000 + i);
    doc += "}\n";
    return doc;
}

double& array_ns_per_parse() {
    static double ns = 0;
    return ns;
}

double time_parses(benchmark::State& state, const std::string& doc) {
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        auto parsed = brovand_common::toml::parse(doc);
        if (!parsed) {
            state.SkipWithError(parsed.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    const double ns = bench_timing::cpu_ns() - start;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["bytes"] = static_cast<double>(doc.size());
    return state.iterations() == 0 ? 0 : ns / static_cast<double>(state.iterations());
}

void one_array(benchmark::State& state) {
    const std::string doc = array_document();
    array_ns_per_parse() = time_parses(state, doc);
}

template <std::string (*Build)()>
void many_keys(benchmark::State& state) {
    const std::string doc = Build();
    const double ns = time_parses(state, doc);
    if (array_ns_per_parse() > 0) state.counters["ratio_to_array"] = ns / array_ns_per_parse();
}

// Many keys in one table: the checked goal.
void keys(benchmark::State& state) {
    const std::string doc = keys_document();
    const double ns = time_parses(state, doc);
    if (array_ns_per_parse() > 0) bench_goal::at_most(state, "ratio_to_array", ns / array_ns_per_parse(), 3.0);
}

// The baseline runs first so every ratio is taken in the same run.
BENCHMARK(one_array)->Unit(benchmark::kMillisecond);
BENCHMARK(keys)->Unit(benchmark::kMillisecond);
BENCHMARK(many_keys<headers_document>)->Name("headers")->Unit(benchmark::kMillisecond);
BENCHMARK(many_keys<dotted_document>)->Name("dotted_keys")->Unit(benchmark::kMillisecond);
BENCHMARK(many_keys<inline_table_document>)->Name("inline_table")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

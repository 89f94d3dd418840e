// Float text forms against std::to_chars shortest, over a table of values as
// telemetry produces them, each appended to one reused std::string.
// Goals: Display and JSON forms within 1.5x of to_chars shortest (counter
// "x_to_chars", processor time measured beside to_chars in the same run),
// and no allocation once the buffer has grown. The program exits nonzero
// when one of our forms allocates after warm-up or misses the time goal.

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"
#include "brovand_common/json.hpp"
#include "brovand_common/text.hpp"

namespace {

constexpr std::array<double, 16> F64 = {
    67834.125, 65.3,    0.1,       1e21,      1e-7,        3210.5, 0.000116, 525.0,
    13.6,      -0.0,    1234567.89, 0.30000000000000004, 95.5, -40.25,  2e16,     1.8,
};
constexpr std::array<float, 16> F32 = {
    65.3f, 72.5f, 0.1f,  21.0f,   0.75f,   650.0f, 1.8f,     13.6f,
    -0.0f, 95.5f, 1e-7f, 3.4e38f, 0.0001f, 525.0f, 1234.5f, 99.99f,
};

// Runs fill(out) once per iteration on a cleared, reused buffer; counts the
// allocations that happen after warm-up and fails the run on any when
// must_not_allocate is set.
template <class Fill>
void run(benchmark::State& state, std::size_t values, bool must_not_allocate, Fill fill) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.clear();
        fill(out);
    }
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = alloc_counter::allocation_count();
        out.clear();
        fill(out);
        benchmark::DoNotOptimize(out.data());
        allocations += alloc_counter::allocation_count() - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values));
    state.counters["allocs_per_iter"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    if (must_not_allocate && allocations != 0) {
        alloc_counter::fail_run(state, "formatting allocated after warm-up");
    }
}

// run() for one of our forms, with its time against `base` (to_chars over
// the same values) as the checked goal.
template <class Fill, class Base>
void run_against(benchmark::State& state, std::size_t values, Fill fill, Base base) {
    std::string ours;
    std::string theirs;
    const double x = bench_timing::ratio(
        [&] {
            ours.clear();
            fill(ours);
            benchmark::DoNotOptimize(ours.data());
        },
        [&] {
            theirs.clear();
            base(theirs);
            benchmark::DoNotOptimize(theirs.data());
        },
        300);
    run(state, values, true, fill);
    bench_goal::at_most(state, "x_to_chars", x, 1.5);
}

template <class F>
void append_to_chars(std::string& out, F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    out.push_back(',');
}

void BM_ToCharsShortest_f64(benchmark::State& state) {
    run(state, F64.size(), false, [](std::string& out) {
        for (double v : F64) append_to_chars(out, v);
    });
}
BENCHMARK(BM_ToCharsShortest_f64);

void to_chars_f64(std::string& out) {
    for (double v : F64) append_to_chars(out, v);
}
void to_chars_f32(std::string& out) {
    for (float v : F32) append_to_chars(out, v);
}

void BM_Display_f64(benchmark::State& state) {
    run_against(
        state, F64.size(),
        [](std::string& out) {
            for (double v : F64) {
                brovand_common::text::append_display_f64(out, v);
                out.push_back(',');
            }
        },
        to_chars_f64);
}
BENCHMARK(BM_Display_f64);

void BM_Json_f64(benchmark::State& state) {
    run_against(
        state, F64.size(),
        [](std::string& out) {
            for (double v : F64) {
                brovand_common::json::append_f64(out, v);
                out.push_back(',');
            }
        },
        to_chars_f64);
}
BENCHMARK(BM_Json_f64);

void BM_ToCharsShortest_f32(benchmark::State& state) {
    run(state, F32.size(), false, [](std::string& out) {
        for (float v : F32) append_to_chars(out, v);
    });
}
BENCHMARK(BM_ToCharsShortest_f32);

void BM_Display_f32(benchmark::State& state) {
    run_against(
        state, F32.size(),
        [](std::string& out) {
            for (float v : F32) {
                brovand_common::text::append_display_f32(out, v);
                out.push_back(',');
            }
        },
        to_chars_f32);
}
BENCHMARK(BM_Display_f32);

void BM_Json_f32(benchmark::State& state) {
    run_against(
        state, F32.size(),
        [](std::string& out) {
            for (float v : F32) {
                brovand_common::json::append_f32(out, v);
                out.push_back(',');
            }
        },
        to_chars_f32);
}
BENCHMARK(BM_Json_f32);

// Two decimals, as in the stats and CSV columns, against to_chars fixed.
void BM_ToCharsFixed2_f64(benchmark::State& state) {
    run(state, F64.size(), false, [](std::string& out) {
        for (double v : F64) {
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
            out.append(buf, r.ptr);
            out.push_back(',');
        }
    });
}
BENCHMARK(BM_ToCharsFixed2_f64);

void BM_Fixed2_f64(benchmark::State& state) {
    run(state, F64.size(), true, [](std::string& out) {
        for (double v : F64) {
            brovand_common::text::append_fixed_f64(out, v, 2);
            out.push_back(',');
        }
    });
}
BENCHMARK(BM_Fixed2_f64);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

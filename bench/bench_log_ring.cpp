// Cost of one log line that passes the filter: formatted once (colour off),
// written to standard output (here /dev/null) and appended to the persistent
// log ring on tmpfs, cursor rewrite included. Every line of the daemon pays
// this under the ring's lock. Goal: at most 30 us per line (counter
// "us_per_line", wall time: the line's cost is mostly system calls). The
// program exits nonzero when the goal is missed, the ring cannot be opened
// or a line does not reach it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"

#include <brovand/logging/logging.hpp>
#include <brovand/logging/persistent_log_ring.hpp>
#include <brovand_common/env.hpp>

namespace {

namespace blog = brovand_common::log;
namespace logging = brovand::logging;
namespace ring = brovand::persistent_log_ring;

// A scratch root on tmpfs, as the ring's default directory is on the board.
std::filesystem::path make_scratch_root() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/brovand-bench-ring-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
    }
    return {};
}

void BM_LineToStdoutAndRing(benchmark::State& state) {
    const std::filesystem::path scratch = make_scratch_root();
    if (scratch.empty()) {
        alloc_counter::fail_run(state, "no scratch directory");
        return;
    }
    brovand_common::env::set_override_unset(ring::DIR_ENV);
    brovand_common::env::set_override_unset(ring::DISABLE_ENV);
    auto opened = ring::open(brovand_common::fs::Root(scratch));
    if (!opened || !*opened) {
        alloc_counter::fail_run(state, "log ring did not open");
        std::filesystem::remove_all(scratch);
        return;
    }
    std::shared_ptr<ring::PersistentLogRing> log_ring = *opened;
    const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    static const brovand_common::clock::RealClock clock;
    auto subscriber = logging::build_subscriber({std::nullopt, "1"}, "info", clock,
                                                std::make_unique<ring::RingTeeWriter>(log_ring, dev_null),
                                                std::make_shared<logging::FdWriter>(STDERR_FILENO));
    blog::Subscriber* previous = blog::test_support::exchange_scoped_subscriber(subscriber.get());

    const std::string pool = "stratum+tcp://pool.example:3333";
    unsigned accepted = 1204;
    double hashrate_ths = 104.37;
    int chain = 2;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        BROVAND_INFO("brovand::runtime::stats", "Share accepted", blog::text("pool", pool),
                     blog::field("accepted", accepted), blog::field("hashrate_ths", hashrate_ths),
                     blog::field("chain", chain));
        ++accepted;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    bench_goal::at_most(state, "us_per_line", took.count() / static_cast<double>(state.iterations()), 30.0);

    blog::test_support::exchange_scoped_subscriber(previous);
    const std::uint64_t expected = static_cast<std::uint64_t>(state.iterations());
    if (log_ring->sequence != expected) {
        alloc_counter::fail_run(state, "a line did not reach the ring");
        std::fprintf(stderr, "ring holds %llu lines of %llu\n", static_cast<unsigned long long>(log_ring->sequence),
                     static_cast<unsigned long long>(expected));
    }
    ::close(dev_null);
    std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_LineToStdoutAndRing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }

// A chain link's read on a silent kernel tty. The BeagleBone mode drains each
// of its chains with a 5 ms read on every pass of its loop, with reads that
// return at once (VMIN and VTIME 0), so that thread spends most of its time
// in such reads. Goal: a read that waits out its time-out on a silent line
// costs the thread at most a tenth of the time it waits (counter
// "cpu_per_wait", checked). A loop that reads again at once after each empty
// read costs all of it: one core of a single-core board, for as long as the
// unit mines.
//
// The line is a pseudo-terminal under a private temporary root, opened as
// the daemon opens /dev/ttyS1.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_common/fs.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace {

using brovand_hal::serial_chain::SerialChainBackend;

constexpr std::uint64_t WAIT_MS = 5;

// The pty pair, its slave linked at /dev/ttyS1 of the root, and the link
// opened on it with reads that return at once.
struct SilentLine {
    std::filesystem::path dir;
    int master = -1;
    std::unique_ptr<SerialChainBackend> link;

    SilentLine() {
        char templ[] = "/tmp/brovand-serial-idle-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        dir = templ;
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        std::filesystem::create_directories(dir / "dev");
        std::filesystem::create_symlink(::ptsname(master), dir / "dev/ttyS1");
        brovand_hal::HwEnv env;
        env.root = brovand_common::fs::Root(dir);
        env.clock = brovand_hal::real_hw_clock();
        auto opened = SerialChainBackend::open(env, 0, "/dev/ttyS1", 115200);
        if (!opened || !(*opened)->set_vtime_zero()) std::abort();
        link = std::move(*opened);
    }
    ~SilentLine() {
        link.reset();
        ::close(master);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;
};

void BM_SilentLineReadWaitsWithoutSpinning(benchmark::State& state) {
    SilentLine line;
    std::array<std::uint8_t, 256> buffer{};
    const double cpu_start = bench_timing::cpu_ns();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto got = line.link->read_raw(buffer, buffer.size(), WAIT_MS);
        if (!got || *got != 0) {
            state.SkipWithError("the silent line returned bytes or failed");
            return;
        }
    }
    const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - wall_start;
    const double cpu = bench_timing::cpu_ns() - cpu_start;
    bench_goal::at_most(state, "cpu_per_wait", wall.count() > 0 ? cpu / wall.count() : 1.0, 0.1);
}
// Forty waits (0.2 s) whatever the minimum time asked for: the figure is a
// share of time, so it needs no more, and fewer would leave it to one wait.
BENCHMARK(BM_SilentLineReadWaitsWithoutSpinning)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

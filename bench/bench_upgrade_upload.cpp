// Firmware upload through the upgrade route: a 128 MiB multipart package
// handed to the route in socket-sized pieces, as the server's body stream
// hands on what a client sends. The route writes the package to disk as it
// arrives; the run then ends at the signature check (the unit has no pinned
// key here), which reads the staged file as a stream too.
//
// Goal: the process's resident set grows by at most 4 MiB over the upload
// (counter "rss_growth_kib": the package is streamed, never held, on a
// 512 MB board). Reported beside it: upload throughput.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/http/body_stream.hpp>
#include <brovand_api/routes/upgrade/upgrade.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench_goal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace http = brovand_api::http;
namespace rest = brovand_api::rest;
namespace sync = brovand_common::sync;
using brovand_common::runtime::Task;

constexpr std::string_view BOUNDARY = "----brovandBenchBoundary";
constexpr std::uint64_t PACKAGE_BYTES = std::uint64_t{128} << 20;
constexpr long RSS_BUDGET_KIB = 4 * 1024;


long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// A multipart form with one file part of `bytes` bytes, made up piece by
// piece as it is read, so that the body itself is never in memory; samples
// the resident set as it goes.
class GeneratedUpload final : public http::BodyStream {
public:
    explicit GeneratedUpload(std::uint64_t bytes) : m_payload(bytes) {
        m_head = "--" + std::string(BOUNDARY) +
                 "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"sysupgrade-s9.tar\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n";
        m_tail = "\r\n--" + std::string(BOUNDARY) + "--\r\n";
    }
    Task<brovand_common::Result<std::string>> next(std::size_t max) override {
        m_peak_kib = std::max(m_peak_kib, rss_kib());
        // About what one socket read brings.
        max = std::min<std::size_t>(max, 64 * 1024);
        std::string piece;
        if (m_at_head < m_head.size()) {
            piece = m_head.substr(m_at_head, max);
            m_at_head += piece.size();
        } else if (m_sent < m_payload) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, m_payload - m_sent));
            piece.resize(n);
            for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (m_sent + i) % 26);
            m_sent += n;
        } else if (m_at_tail < m_tail.size()) {
            piece = m_tail.substr(m_at_tail, max);
            m_at_tail += piece.size();
        }
        co_return piece;
    }
    std::uint64_t cap() const override { return rest::UPGRADE_BODY_CAP; }
    std::optional<std::uint64_t> announced_length() const override { return m_head.size() + m_payload + m_tail.size(); }
    [[nodiscard]] long peak_kib() const { return m_peak_kib; }

private:
    std::uint64_t m_payload;
    std::string m_head;
    std::string m_tail;
    std::size_t m_at_head = 0;
    std::uint64_t m_sent = 0;
    std::size_t m_at_tail = 0;
    long m_peak_kib = 0;
};

// No program runs: the package never reaches the tools.
class NoPrograms final : public brovand_common::process::CommandRunner {
public:
    brovand_common::process::RunResult run(const brovand_common::process::Command&) override {
        return std::unexpected(brovand_common::process::CommandError{
            brovand_common::process::CommandErrorKind::SpawnFailed, 2, "No such file or directory (os error 2)"});
    }
    brovand_common::process::SpawnResult spawn_detached(const brovand_common::process::Command& c) override {
        return std::unexpected(run(c).error());
    }
};

// The route's state on a unit that may flash: an exact beta anchor on a Zynq
// board, files under `root`.
std::shared_ptr<brovand_api::AppState> upgrade_state(const std::filesystem::path& root,
                                                     brovand_common::runtime::Executor executor) {
    // Members left out take their defaults; the bench sets only what it reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    auto state = std::make_shared<brovand_api::AppState>(brovand_api::AppState{
        .runtime_rx = sync::watch::channel(brovand_api::MinerState{}).second,
        .ws_stats_tx = sync::broadcast::channel<std::string>(brovand_api::WS_STATS_CAPACITY).first,
        .mining_sync_tx = sync::broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first,
        .diagnostic_progress_tx = sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(
                                      brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                                      .first,
        .ws_secondary_tx = sync::broadcast::channel<std::string>(brovand_api::WS_SECONDARY_CAPACITY).first,
        .root = brovand_common::fs::Root(root),
    });
#pragma GCC diagnostic pop
    state->clock = std::make_shared<brovand_common::clock::RealClock>();
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                   brovand_api::auth::system_random_source());
    state->runner = std::make_shared<NoPrograms>();
    state->background_tasks = std::make_shared<brovand_common::runtime::TaskScope>(executor);
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1387";
    info.identification_confidence = "exact";
    info.control_board = "am1-s9";
    state->hardware_info->set(info);
    return state;
}

void BM_UploadThroughTheRoute(benchmark::State& bench) {
    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        bench.SkipWithError(runtime.error().display_chain().c_str());
        return;
    }
    char tmpl[] = "/tmp/bench_upgrade_upload_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) {
        bench.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path root = made;
    const auto state = upgrade_state(root, (*runtime)->executor());
    // One upload of `bytes`: the growth of the resident set over it, or
    // none when the route's task did not end.
    auto upload = [&](std::uint64_t bytes) -> std::optional<long> {
        http::Request request;
        request.method = http::Method::Post;
        request.method_text = "POST";
        request.path = "/api/system/upgrade";
        request.headers.add("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
        auto body = std::make_shared<GeneratedUpload>(bytes);
        request.body_stream = body;
        const long before = rss_kib();
        auto answer = (*runtime)->block_on(rest::system_upgrade(std::move(request), state));
        const long after = rss_kib();
        std::error_code ec;
        std::filesystem::remove_all(root / "tmp", ec);
        if (!answer) return std::nullopt;
        bench.counters["status"] = answer->status;
        // The refusal that ends the run (the signature check, once the
        // package is on disk), so that an earlier one shows.
        bench.SetLabel(answer->body.substr(0, 72));
        return std::max(body->peak_kib(), after) - before;
    };
    // The first request sets up what every later one reuses (the blocking
    // pool's threads, the audit file); that is not the upload's cost.
    (void)upload(std::uint64_t{1} << 20);
    long growth = 0;
    for (auto _ : bench) {
        const std::optional<long> grew = upload(PACKAGE_BYTES);
        if (!grew) {
            bench.SkipWithError("the route's task did not end");
            break;
        }
        growth = std::max(growth, *grew);
    }
    state->background_tasks->cancel();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * PACKAGE_BYTES));
    bench_goal::at_most(bench, "rss_growth_kib", static_cast<double>(growth), static_cast<double>(RSS_BUDGET_KIB));
}

}  // namespace

BENCHMARK(BM_UploadThroughTheRoute)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

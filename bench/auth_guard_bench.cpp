// Every request re-reads the authentication store and, for a write, the
// onboarding record. Goal: the guard's decision for an authenticated POST
// with a 32-session store and a completed onboarding record costs at most
// 10x one read and JSON parse of that auth.json; a write or a password hash
// on that path would show as 100x or more (counter "x_read_parse", a checked
// goal).
//
// A password check needs 19 MiB of Argon2 work memory. Goal: checks on four
// threads (each with its own allocator arena, as the blocking pool's
// threads have) leave at most 4 MB more resident anonymous memory than
// before them; a work block left in each arena would show as about 80 MB
// (counter "rss_left_mb", a checked goal).

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/password.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/fs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace auth = brovand_api::auth;
namespace fs = brovand_common::fs;
namespace http = brovand_api::http;

constexpr int SESSIONS = 32;

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/brovand-auth-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        root = fs::Root(dir);
        std::filesystem::create_directories(dir / "data" / "brova");
        auto clock = std::make_shared<brovand_common::clock::RealClock>();
        rt = std::make_shared<auth::AuthRuntime>(root, clock, auth::system_random_source());
        auth::AuthData data;
        data.version = 2;
        data.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$k9ohroejZy1PN5E1SbHNPug6vB8eQAahb5SOAp6iGF4";
        for (int i = 0; i < SESSIONS; ++i) {
            auto issued = auth::create_session(*rt, data, "bench " + std::to_string(i));
            if (issued) token = issued->token;  // the newest one, the last a lookup reaches
        }
        (void)auth::save_auth_store(*rt, data);
        std::ofstream(dir / "data" / "brova" / "setup.json") << R"({"completed_at":"1s_since_epoch"})";
        (void)auth::load_onboarding_state(*rt);  // writes the reconciled record once

        namespace sync = brovand_common::sync;
        // Members left out take their defaults; the bench sets only what it reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        state = std::make_shared<brovand_api::AppState>(brovand_api::AppState{
            .runtime_rx = sync::watch::channel(brovand_api::MinerState{}).second,
            .ws_stats_tx = sync::broadcast::channel<std::string>(brovand_api::WS_STATS_CAPACITY).first,
            .mining_sync_tx = sync::broadcast::channel<std::string>(brovand_api::MINING_SYNC_CAPACITY).first,
            .diagnostic_progress_tx = sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(
                                          brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                                          .first,
            .ws_secondary_tx = sync::broadcast::channel<std::string>(brovand_api::WS_SECONDARY_CAPACITY).first,
        });
#pragma GCC diagnostic pop
        state->root = root;
        state->clock = clock;
        state->auth = rt;
        request.method = http::Method::Post;
        request.method_text = "POST";
        request.path = "/api/config";
        request.headers.add("host", "10.0.0.5");
        request.headers.add("authorization", "Bearer " + token);
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    fs::Root root;
    std::shared_ptr<auth::AuthRuntime> rt;
    std::shared_ptr<brovand_api::AppState> state;
    std::string token;
    http::Request request;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::size_t read_and_parse(const fs::Root& root) {
    auto text = fs::read_to_string(root, auth::AUTH_FILE_PATH);
    auto data = auth::decode_auth_data(*text);
    return data ? data->sessions.size() : 0;
}

bool decide(const Fixture& f) { return !auth::check_request(f.request, *f.state).has_value(); }

void BM_ReadAndParseAuthJson(benchmark::State& state) {
    const fs::Root& root = fixture().root;
    for (auto _ : state) benchmark::DoNotOptimize(read_and_parse(root));
}
BENCHMARK(BM_ReadAndParseAuthJson);

void BM_GuardAuthenticatedPost(benchmark::State& state) {
    const Fixture& f = fixture();
    if (!decide(f) || read_and_parse(f.root) != SESSIONS) {
        state.SkipWithError("the request was not let through");
        return;
    }
    const double x = bench_timing::ratio([&f] { benchmark::DoNotOptimize(decide(f)); },
                                         [&f] { benchmark::DoNotOptimize(read_and_parse(f.root)); }, 70);
    for (auto _ : state) benchmark::DoNotOptimize(decide(f));
    bench_goal::at_most(state, "x_read_parse", x, 10.0);
}
BENCHMARK(BM_GuardAuthenticatedPost);

// Resident anonymous memory of this process, kB.
long rss_anon_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "RssAnon:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

void BM_PasswordChecksLeaveNoWorkMemory(benchmark::State& state) {
    // The owner password's parameters; whether it matches does not matter.
    const std::string stored =
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$k9ohroejZy1PN5E1SbHNPug6vB8eQAahb5SOAp6iGF4";
    // One check first: the allocator sizes itself by the first big block.
    benchmark::DoNotOptimize(auth::verify_password(stored, "bench"));
    double left_mb = 0;
    for (auto _ : state) {
        const long before = rss_anon_kb();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&stored] { benchmark::DoNotOptimize(auth::verify_password(stored, "bench")); });
        }
        for (auto& t : threads) t.join();
        left_mb = static_cast<double>(rss_anon_kb() - before) / 1024.0;
    }
    if (rss_anon_kb() < 0) {
        state.SkipWithError("no RssAnon in /proc/self/status");
        return;
    }
    bench_goal::at_most(state, "rss_left_mb", left_mb, 4.0);
}
BENCHMARK(BM_PasswordChecksLeaveNoWorkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

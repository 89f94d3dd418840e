// What the webhook listener pays per mining-sync message. Baseline: the
// strict decode of a typical "nonce_burst" text. The listener passes over a
// text that cannot name an accepted or lucky share without decoding it
// (goal: at least 10x cheaper than the baseline, counter
// "x_cheaper_than_strict"), and a "share_accepted" text costs about the
// strict decode (goal: at most 1.2x the baseline, counter "x_strict"); both
// in processor time, both checked goals.

#include <brovand_api/webhook/listener.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <string>

namespace {

const std::string NONCE_BURST =
    R"({"type":"mining_sync","timestamp_ms":1767225600123,"event":"nonce_burst","chain_id":2,"count":48,)"
    R"("job_id":"6a1f","difficulty":4096.0,"target_difficulty":65536.0,"intensity":0.75})";
const std::string SHARE_ACCEPTED =
    R"({"type":"mining_sync","timestamp_ms":1767225600123,"event":"share_accepted","chain_id":2,"count":1,)"
    R"("job_id":"6a1f","difficulty":81234.5,"target_difficulty":65536.0})";

// Processor time of the baseline, from its run.
double g_strict_ns = 0;

void BM_StrictDecodeNonceBurst(benchmark::State& state) {
    g_strict_ns = bench_timing::loop_cpu_ns(
        state, [] { benchmark::DoNotOptimize(brovand_api::webhook::decode_mining_sync(NONCE_BURST)); });
}
BENCHMARK(BM_StrictDecodeNonceBurst);

void BM_ListenerNonceBurst(benchmark::State& state) {
    const double ns = bench_timing::loop_cpu_ns(
        state, [] { benchmark::DoNotOptimize(brovand_api::webhook::read_mining_sync(NONCE_BURST)); });
    if (g_strict_ns > 0 && ns > 0) bench_goal::at_least(state, "x_cheaper_than_strict", g_strict_ns / ns, 10.0);
}
BENCHMARK(BM_ListenerNonceBurst);

void BM_ListenerShareAccepted(benchmark::State& state) {
    const double ns = bench_timing::loop_cpu_ns(
        state, [] { benchmark::DoNotOptimize(brovand_api::webhook::read_mining_sync(SHARE_ACCEPTED)); });
    if (g_strict_ns > 0) bench_goal::at_most(state, "x_strict", ns / g_strict_ns, 1.2);
}
BENCHMARK(BM_ListenerShareAccepted);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

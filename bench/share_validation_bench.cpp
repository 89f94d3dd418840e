// Nonce validation: fresh nonce word pairs through decode, work match,
// duplicate filter, the family's local check, and either a local reject
// (BM1397 with the reject ring kept) or a share handed to a drained share
// channel, against OpenSSL's double SHA-256 of an 80-byte header.
//
// Nonces come through the dispatcher's pairing, which hashes two at a time
// when the FIFO holds two, as it always does here.
//
// Goals: each BM_NonceValidation_* at least 0.5x BM_Sha256d80_OpenSsl per
// core (items per second; counter "x_openssl_sha256d"), and at most 1.5x
// the floor of a midstate check, two compressions of the active SHA-256
// implementation measured in the same run (counter "x_two_compressions").
// Both in processor time. The share target lets 1 nonce in 256 through.
//
// The work is shaped as in service: one nonce per work item, each for work
// that went out after the work of the nonce before it.

#include <brovand/work_dispatcher/nonce_intake.hpp>
#include <brovand/work_dispatcher/share_validation.hpp>

#include <brovand_api_types/share_validation.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_stratum/work.hpp>

#include <benchmark/benchmark.h>

#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;

// Processor time of OpenSSL's double hash per call, from its run (first).
double g_openssl_ns = 0;

// Two dependent compressions of one block each through the implementation
// the process chose: the floor of a midstate check.
struct TwoCompressions {
    std::array<std::uint8_t, 64> block{};
    brovand_common::Sha256State s = brovand_common::SHA256_INITIAL_STATE;
    TwoCompressions() {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    void operator()() {
        brovand_common::sha256_compress(s, block.data(), 1);
        block[0] = static_cast<std::uint8_t>(s[0]);
        brovand_common::sha256_compress(s, block.data(), 1);
        benchmark::DoNotOptimize(s);
    }
};

void BM_Sha256d80_OpenSsl(benchmark::State& state) {
    std::array<unsigned char, 80> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<unsigned char>(i * 13 + 1);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char first[32];
    unsigned char second[32];
    unsigned len = 0;
    std::uint32_t nonce = 0;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        std::memcpy(header.data() + 76, &nonce, 4);
        ++nonce;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, header.data(), header.size());
        EVP_DigestFinal_ex(ctx, first, &len);
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, first, sizeof first);
        EVP_DigestFinal_ex(ctx, second, &len);
        benchmark::DoNotOptimize(second);
    }
    g_openssl_ns = (bench_timing::cpu_ns() - start) / static_cast<double>(state.iterations());
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sha256d80_OpenSsl);

void BM_TwoCompressions(benchmark::State& state) {
    TwoCompressions two;
    for (auto _ : state) two();
}
BENCHMARK(BM_TwoCompressions);

// WORK_RX of a chain that always has a response: fresh nonce words going
// round the ring's work ids, one nonce each, the midstate moving on with
// every round.
class NonceSource final : public brovand_hal::RegisterBlock {
public:
    static constexpr std::uint32_t WORK_IDS = 256;
    std::uint32_t read32(std::uint32_t offset) const override {
        if (offset == fc::WORK_RX_STAT_REG) return 0;
        if (m_second) {
            m_second = false;
            const std::uint32_t k = m_count++;
            const std::uint32_t work_id = k % WORK_IDS;
            const std::uint32_t midstate = (k / WORK_IDS) & 3u;
            return (work_id << 2 | midstate) << 8 | 0x05;
        }
        m_second = true;
        return ++m_nonce;
    }
    void write32(std::uint32_t, std::uint32_t) const override {}
    std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    std::string_view name() const override { return "bench-work-rx"; }
    // The work id of the next nonce.
    [[nodiscard]] std::uint32_t next_work_id() const { return m_count % WORK_IDS; }

private:
    mutable std::uint32_t m_nonce = 0;
    mutable std::uint32_t m_count = 0;
    mutable bool m_second = false;
};

class Quiet final : public brovand_hal::RegisterBlock {
public:
    std::uint32_t read32(std::uint32_t) const override { return 0; }
    void write32(std::uint32_t, std::uint32_t) const override {}
    std::uint32_t size() const override { return fc::BLOCK_SIZE; }
    std::string_view name() const override { return "bench-quiet"; }
};

class StillClock final : public brovand_hal::HwClock {
public:
    Instant now() const override { return {}; }
    void sleep(Duration) override {}
};

class BenchClock final : public brovand_common::clock::Clock {
public:
    brovand_common::clock::Instant now() const override { return {}; }
    brovand_common::clock::SystemTime wall_now() const override { return {}; }

protected:
    void async_wait_until(const brovand_common::clock::Executor&, brovand_common::clock::Instant,
                          brovand_common::runtime::detail::WaitHandler) override {}
};

std::shared_ptr<const wd::DispatchedWork> bench_work(std::uint16_t chip_id, std::uint64_t generation) {
    brovand_stratum::work::StratumJob job;
    job.job_id = "bench";
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i * 3 + 1);
    job.target.fill(0xFF);
    job.target[0] = 0x00;  // 1 in 256
    job.version = 0x20000000;
    job.nbits = 0x1703a30c;
    job.ntime = 0x65000000;
    job.extranonce2_size = 4;
    job.version_mask = wd::rolls_by_midstate(chip_id) ? 0x1FFFE000 : 0;
    job.coinbase1 = {1, 2, 3};
    job.coinbase2 = {4, 5};
    job.extranonce1 = {0, 0, 0, 0};
    brovand_stratum::work::WorkCounter counter{generation, job.version_mask};
    const auto built = brovand_stratum::work::build_work(counter, job);
    auto shared = std::make_shared<wd::WorkJob>();
    shared->job_id = built.job_id;
    shared->prev_hash = built.prev_hash;
    shared->share_target = built.target;
    shared->version = built.version;
    shared->ntime = built.ntime();
    shared->nbits = built.nbits();
    shared->version_mask = job.version_mask;
    shared->chip_id = chip_id;
    return std::make_shared<const wd::DispatchedWork>(wd::DispatchedWork::from_stratum(built, shared, generation, {}));
}

void nonce_validation(benchmark::State& state, std::uint16_t chip_id, bool reject_ring) {
    auto source = std::make_unique<NonceSource>();
    const NonceSource& nonces = *source;
    fc::Blocks blocks{std::make_unique<Quiet>(), std::make_unique<Quiet>(), std::move(source),
                      std::make_unique<Quiet>()};
    const auto fpga = fc::FpgaChain::from_blocks(std::move(blocks), fc::FpgaChainLayout::Am1S9, 0,
                                                 std::make_shared<StillClock>());
    wd::DispatchChain chain(brovand_asic::chain::ChainView(0, fpga));
    chain.chip_id = chip_id;
    chain.chip_count = 63;
    chain.midstate_bits = 2;
    chain.active = true;
    chain.active_index = 0;

    const auto registry = brovand_asic::drivers::DriverRegistry::with_production_drivers();
    const auto driver = registry.get(chip_id);
    BenchClock clock;
    wd::WorkRing ring(NonceSource::WORK_IDS);
    wd::DispatcherCounters counters;
    wd::HashrateTracker tracker(1, {});
    wd::BurstCounters bursts(1);
    std::atomic<bool> pause{false};
    std::optional<wd::Instant> last_nonce;
    wd::NonceIntake intake;
    wd::PairedIntake paired;
    wd::ShareValidator validator;
    brovand_api_types::share_validation::SharedLocalRejectRing rejects(1024);
    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(64);

    // Work shaped as in service: a chain is handed far more work items than
    // it returns nonces (a few dozen work items a nonce), so nearly every
    // nonce is for another work item than the one before. Every slot of the
    // ring is refilled after each WORK_BATCH nonces, each slot with a new
    // work item (a copy of one of the ring's templates under a new
    // generation), and the nonces go round the slots: one nonce per work
    // item, every work item live.
    constexpr std::uint64_t WORK_BATCH = NonceSource::WORK_IDS;
    std::vector<wd::DispatchedWork> templates;
    for (std::uint64_t i = 0; i < WORK_BATCH; ++i) templates.push_back(*bench_work(chip_id, i + 1));
    wd::NonceIntakeContext ictx{*driver, ring, counters, tracker, bursts, nullptr, pause, clock, {}, last_nonce, 0,
                                WORK_BATCH};
    wd::ShareContext sctx{counters, reject_ring ? &rejects : nullptr, clock, {}, 0, "bench.worker"};
    std::uint64_t generation = 0;
    // Generations go to the slots in the order the nonces will come for
    // them, as a chain returns nonces in about the order its work went out.
    auto refill = [&] {
        const std::uint64_t first = nonces.next_work_id();
        for (std::uint64_t i = 0; i < WORK_BATCH; ++i) {
            const std::uint64_t slot = (first + i) % WORK_BATCH;
            auto work = std::make_shared<wd::DispatchedWork>(templates[slot]);
            work->generation = ++generation;
            ring.store(slot, std::move(work));
        }
        ictx.generation = generation;
        sctx.generation = generation;
    };
    refill();
    std::uint64_t n = 0;
    double paused_ns = 0;
    // The floor is timed between the nonces, FLOOR_BATCH at a time every
    // FLOOR_BATCH nonces, so that both see the same machine. Each reading of
    // the processor time is a system call costing about a microsecond here,
    // part of it charged to the span before and part to the span after: in
    // batches of 64 that put some 15 ns on both the floor and each nonce,
    // which hid part of the path's cost. Batches this long make it noise.
    // The refill is timed with the floor when both fall due, so the nonces
    // carry one pair of readings per WORK_BATCH.
    constexpr std::uint64_t FLOOR_BATCH = 1024;
    TwoCompressions two;
    double floor_ns = 0;
    std::uint64_t floors = 0;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        if (n % WORK_BATCH == 0 && n > 0) {
            const double paused_at = bench_timing::cpu_ns();
            if (n % FLOOR_BATCH == 0) {
                for (std::uint64_t i = 0; i < FLOOR_BATCH; ++i) two();
                const double floor_end = bench_timing::cpu_ns();
                floor_ns += floor_end - paused_at;
                floors += FLOOR_BATCH;
            }
            state.PauseTiming();
            refill();
            state.ResumeTiming();
            paused_ns += bench_timing::cpu_ns() - paused_at;
        }
        ++n;
        const wd::HashedNonce* hashed = paired.next(intake, chain, 0, ictx);
        if (hashed == nullptr) {
            // The pass's drain bound: the next pass starts on the chain afresh,
            // with the pass's rejects handed to the ring as the dispatcher does.
            validator.flush_local_rejects();
            paired.begin_chain(intake);
            continue;
        }
        auto share = validator.validate(hashed->fresh, chain, sctx, hashed->check);
        if (share) {
            if (tx.try_send(std::move(*share))) validator.on_accepted(hashed->fresh, chain, {}, counters);
            while (rx.try_recv()) {
            }
        }
    }
    const double ns = (bench_timing::cpu_ns() - start - paused_ns) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["shares"] = static_cast<double>(counters.shares_submitted);
    state.counters["discarded"] = static_cast<double>(counters.discarded);
    if (g_openssl_ns > 0 && ns > 0) bench_goal::at_least(state, "x_openssl_sha256d", g_openssl_ns / ns, 0.5);
    if (floor_ns > 0)
        bench_goal::at_most(state, "x_two_compressions", ns / (floor_ns / static_cast<double>(floors)), 1.5);
}

void BM_NonceValidation_BM1398(benchmark::State& state) { nonce_validation(state, 0x1398, false); }
void BM_NonceValidation_BM1397(benchmark::State& state) { nonce_validation(state, 0x1397, true); }
void BM_NonceValidation_BM1366(benchmark::State& state) { nonce_validation(state, 0x1366, false); }
BENCHMARK(BM_NonceValidation_BM1398);
BENCHMARK(BM_NonceValidation_BM1397);
BENCHMARK(BM_NonceValidation_BM1366);

}  // namespace

int main(int argc, char** argv) { return bench_goal::run_benchmarks(argc, argv); }

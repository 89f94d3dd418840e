#include <brovand/modes/stock/mining.hpp>

#include <brovand/modes/default/watchdog_service.hpp>
#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/stock/heartbeat.hpp>
#include <brovand/modes/stock/pool_events.hpp>
#include <brovand/modes/loop_sources.hpp>
#include <brovand/entry/panic_hook.hpp>
#include <brovand/work_dispatcher/share_send.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace brovand::stock_mining {

namespace blog = brovand_common::log;
namespace hwork = brovand_hal::stock_fpga_work;
namespace swork = brovand_stratum::work;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sync::CancellationToken;
using brovand_hal::stock_fpga::StockFpga;
using brovand_hal::stock_fpga_iic::StockFpgaIic;
using brovand_stratum::ShareSubmission;
using namespace std::chrono_literals;

hwork::DhashWork dhash_work(const swork::StratumJob& job, const swork::StratumWork& work) {
    hwork::DhashWork out;
    out.coinbase1 = job.coinbase1;
    out.extranonce1 = job.extranonce1;
    out.extranonce2_hex = work.extranonce2;
    out.coinbase2 = job.coinbase2;
    out.merkle_branches = job.merkle_branches;
    out.extranonce2_size = job.extranonce2_size;
    out.prev_hash = job.prev_hash;
    out.version = work.version;
    out.ntime = work.ntime();
    out.nbits = work.nbits();
    return out;
}

std::uint8_t cooldown_pct(std::uint8_t fan_max_pwm) { return std::min(fan_max_pwm, COOLDOWN_PWM_CAP); }

std::uint32_t fan_control_word(std::uint8_t pct) {
    return (static_cast<std::uint32_t>(pct) * 255U / 100U) << 16 | 0x14U;
}

namespace {

using brovand_common::hex8;

// The sizes of every work of `job`: its extranonce2 text has two digits per byte.
hwork::DhashShape job_shape(const swork::StratumJob& job) {
    swork::StratumWork probe;
    probe.extranonce2.assign(2 * static_cast<std::size_t>(job.extranonce2_size), '0');
    return hwork::dhash_shape(dhash_work(job, probe));
}

// Everything the loop owns; lives in the mode's coroutine frame.
struct Loop {
    brovand::config::BrovandConfig config;
    CancellationToken shutdown;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    hwork::StockFpgaWorkEngine* engine = nullptr;
    const StockFpga* fpga = nullptr;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
    std::optional<ShareSender> shares;

    std::optional<swork::StratumJob> job;
    swork::WorkCounter counter;
    std::uint8_t next_work_id = 0;
    WorkHistory history;
    std::uint64_t total_work = 0;
    std::uint64_t total_nonces = 0;
    std::uint64_t shares_found = 0;
    std::uint64_t shares_submitted = 0;
    std::uint64_t nonces_5s = 0;
    brovand_common::clock::Instant started{};
    brovand_common::clock::Instant window{};
    // Job ids already reported as too large for the engine's registers.
    std::unordered_set<std::string> undescribable;

    void on_job(swork::StratumJob next) {
        if (next.clean_jobs) {
            BROVAND_INFO(LOG_TARGET, "NEW BLOCK — flushing work and nonces", blog::text("job_id", next.job_id));
            history.clear();
            engine->flush();
            counter.next_extranonce2 = 0;
        }
        // A job the registers cannot carry is never made current; the one
        // before it is dropped all the same, so no stale work goes on.
        const hwork::DhashShape shape = job_shape(next);
        if (!shape.describable()) {
            if (undescribable.insert(next.job_id).second) {
                BROVAND_WARN(LOG_TARGET, "job cannot be described to the DHASH engine — not dispatched",
                             blog::text("job_id", next.job_id), blog::field("coinbase_len", shape.coinbase_len),
                             blog::field("nonce2_offset", shape.nonce2_offset),
                             blog::field("nonce2_len", shape.nonce2_len), blog::field("image_len", shape.image_len));
            }
            job.reset();
            return;
        }
        job = std::move(next);
    }

    void on_dispatch_tick() {
        if (!job) return;
        swork::StratumWork work = swork::build_work(counter, *job);
        const hwork::DhashWork dhash = dhash_work(*job, work);
        const std::uint8_t work_id = next_work_id;
        history.put(work_id, WorkHistoryEntry{.job_id = work.job_id,
                                              .extranonce2 = work.extranonce2,
                                              .ntime = work.ntime(),
                                              .version = work.version,
                                              .target = job->target,
                                              .midstate = work.midstates[0],
                                              .header_tail = work.header_tail});
        engine->dispatch(dhash);
        ++next_work_id;
        ++total_work;
        if (total_work <= 3) {
            BROVAND_INFO(LOG_TARGET, "WORK #{} dispatched to stock FPGA via DMA", total_work,
                         blog::field("work_id", work_id), blog::text("job_id", work.job_id),
                         blog::text("version", hex8(work.version)), blog::text("ntime", hex8(work.ntime())),
                         blog::text("nbits", hex8(work.nbits())));
        }
    }

    void on_stats_tick() {
        liveness->fetch_add(1, std::memory_order_relaxed);
        const auto now = clock->now();
        const double seconds = std::chrono::duration<double>(now - window).count();
        if (!(seconds > 0.0) || nonces_5s == 0) return;
        const double ghs = static_cast<double>(nonces_5s) * 256.0 * 4294967296.0 / seconds / 1e9;
        const double ths = ghs / 1000.0;
        const auto uptime_s =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
        const std::uint32_t crc_errors = fpga->read_reg(hwork::CRC_ERROR_COUNT);
        BROVAND_INFO(LOG_TARGET, "Hashrate: {:.2f} TH/s ({:.0f} GH/s) — {} nonces, {} shares submitted", ths, ghs,
                     total_nonces, shares_submitted, blog::text("hashrate_ths", fmt::format("{:.2f}", ths)),
                     blog::text("hashrate_ghs", fmt::format("{:.0f}", ghs)), blog::field("nonces_5s", nonces_5s),
                     blog::field("total_nonces", total_nonces), blog::field("total_work", total_work),
                     blog::field("shares_submitted", shares_submitted), blog::field("shares_found", shares_found),
                     blog::field("uptime_s", uptime_s), blog::field("crc_errors", crc_errors));
        nonces_5s = 0;
        window = now;
    }
};

// One nonce tick: the FIFO until it reads empty, at most NONCE_DRAIN_LIMIT
// records. The caller awaits it at once, so the pointer outlives it.
Task<void> drain_nonces(Loop* loop) {
    for (std::size_t read = 0; read < NONCE_DRAIN_LIMIT; ++read) {
        const std::optional<hwork::NonceRecord> record = loop->engine->read_nonce();
        if (!record) co_return;
        const std::uint8_t work_id = record->work_id();
        ++loop->total_nonces;
        ++loop->nonces_5s;
        if (loop->total_nonces <= 3) {
            BROVAND_INFO(LOG_TARGET, "Nonce #{} from stock FPGA — ASIC chips are hashing!", loop->total_nonces,
                         blog::text("nonce", hex8(record->nonce)), blog::text("ext", hex8(record->ext)),
                         blog::field("work_id", work_id), blog::field("solution_idx", record->solution_idx()));
        }
        const WorkHistoryEntry* slot = loop->history.get(work_id);
        if (slot == nullptr) {
            BROVAND_DEBUG(LOG_TARGET, "Nonce for unknown work_id — stale", blog::field("work_id", work_id));
            continue;
        }
        ++loop->shares_found;
        if (!swork::midstate_nonce_meets_target(slot->midstate, slot->header_tail, record->nonce, slot->target)) {
            continue;
        }
        ++loop->shares_submitted;
        ShareSubmission share;
        share.worker = loop->config.pool.worker;
        share.job_id = slot->job_id;
        share.extranonce2 = slot->extranonce2;
        share.ntime = fmt::format("{:08x}", slot->ntime);
        share.nonce = fmt::format("{:08x}", record->nonce);
        share.version = slot->version;
        const std::string job_id = slot->job_id;
        auto sending = brovand::work_dispatcher::send_share(*loop->shares, std::move(share), loop->shutdown);
        const brovand::work_dispatcher::ShareSendOutcome sent = co_await std::move(sending);
        switch (sent) {
            case brovand::work_dispatcher::ShareSendOutcome::Accepted:
                BROVAND_INFO(LOG_TARGET, "SHARE SUBMITTED to pool (#{}) — nonce 0x{:08X}", loop->shares_submitted,
                             record->nonce, blog::text("nonce", hex8(record->nonce)), blog::text("job_id", job_id),
                             blog::field("total_submitted", loop->shares_submitted));
                break;
            case brovand::work_dispatcher::ShareSendOutcome::Closed:
                BROVAND_ERROR(LOG_TARGET, "Share channel closed", blog::text("error", "channel closed"));
                co_return;
            case brovand::work_dispatcher::ShareSendOutcome::Shutdown: co_return;
        }
    }
}


Task<void> mining_loop(Loop* loop, JobReceiver jobs) {
    brovand_common::clock::Clock& clock = *loop->clock;
    loop->started = clock.now();
    loop->window = loop->started;
    brovand::modes::TickSchedule dispatch_ticks(loop->started, 1ms);
    brovand::modes::TickSchedule nonce_ticks(loop->started, 1ms);
    brovand::modes::TickSchedule stats_ticks(loop->started, 5s);
    bool jobs_open = true;
    for (;;) {
        if (loop->shutdown.is_cancelled()) break;
        auto waiting = brovand::modes::next_job_or_tick(
            &jobs, &jobs_open, loop->shutdown, &clock, brovand::modes::earliest(dispatch_ticks, nonce_ticks, stats_ticks));
        brovand::modes::Woken<swork::StratumJob> woke = co_await std::move(waiting);
        if (woke.wake == brovand::modes::Wake::Shutdown) break;
        if (woke.wake == brovand::modes::Wake::Job) {
            if (woke.job) loop->on_job(std::move(*woke.job));
            continue;
        }
        const brovand_common::clock::Instant now = clock.now();
        if (dispatch_ticks.take(now)) loop->on_dispatch_tick();
        if (nonce_ticks.take(now)) {
            auto draining = drain_nonces(loop);
            co_await std::move(draining);
        }
        if (stats_ticks.take(now)) loop->on_stats_tick();
    }
    BROVAND_INFO(LOG_TARGET, "Stock mining stopping — shutdown requested");
}

void shutdown_sequence(const brovand::config::BrovandConfig& config, const brovand_hal::HwEnv& env,
                       const BringUp& up, hwork::StockFpgaWorkEngine& engine) {
    BROVAND_INFO(LOG_TARGET, "=== STOCK FPGA MINING SHUTDOWN ===");
    engine.stop();
    // The voltage commands go through a fresh window.
    auto window = StockFpga::open(env);
    if (window) {
        for (const std::uint8_t chain : up.pics) {
            auto off = StockFpgaIic::set_pic_voltage_enabled(*window, chain, false);
            if (off) {
                BROVAND_INFO(LOG_TARGET, "Voltage disabled on chain {}", chain, blog::field("chain", chain));
            } else {
                BROVAND_WARN(LOG_TARGET, "Failed to disable voltage on chain {} — PIC watchdog will cut power in ~60s",
                             chain, blog::field("chain", chain), blog::display("error", off.error().to_string()));
            }
        }
    } else {
        BROVAND_WARN(LOG_TARGET,
                     "Stock FPGA shutdown: could not re-open the FPGA to disable chain voltages — software did NOT "
                     "cut the rail; the PIC watchdog (~60s) is the only safety net. Do NOT warm-restart until power "
                     "is off.");
    }
    const std::uint8_t pct = cooldown_pct(config.thermal.fan_max_pwm);
    up.fpga.write_reg(FAN_CONTROL, fan_control_word(pct));
    BROVAND_INFO(LOG_TARGET, "Fan set to PWM {}% (home cap) via FPGA FAN_CONTROL for post-mining cooldown", pct,
                 blog::field("cooldown_pct", pct));
    BROVAND_INFO(LOG_TARGET, "Stock FPGA mining shutdown complete");
}

}  // namespace

Task<Status> mine(brovand::config::BrovandConfig config, CancellationToken shutdown, StockSeams seams, BringUp up) {
    BROVAND_INFO(LOG_TARGET, "--- Phase 6: Opening DMA buffer interface ---");
    auto dma = hwork::StockFpgaWorkEngine::open_dma(seams.env.root);
    if (!dma) co_return std::unexpected(std::move(dma.error()));

    BROVAND_INFO(LOG_TARGET, "--- Phase 7: Initializing DHASH accelerator + work engine ---");
    hwork::StockFpgaWorkEngine engine =
        hwork::StockFpgaWorkEngine::init(up.fpga, std::move(*dma), up.boards.size(), up.passthrough);
    const std::uint64_t total_chips = static_cast<std::uint64_t>(hwork::CHIPS_PER_BOARD) * up.boards.size();
    BROVAND_INFO(LOG_TARGET, "Work engine initialized — {} chips across {} board(s)", total_chips, up.boards.size(),
                 blog::field("total_chips", total_chips), blog::field("boards", up.boards.size()),
                 blog::field("passthrough", up.passthrough));

    BROVAND_INFO(LOG_TARGET, "--- Phase 8: Connecting to mining pool ---");
    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<swork::StratumJob>(JOB_CHANNEL_CAPACITY);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<ShareSubmission>(SHARE_CHANNEL_CAPACITY);
    auto [status_tx, status_rx] =
        brovand_common::sync::mpsc::channel<brovand_stratum::StratumEvent>(STATUS_CHANNEL_CAPACITY);
    TaskScope tasks(co_await boost::asio::this_coro::executor);
    brovand::modes::start_pool_router(tasks, seams.start_router, config, seams.clock, std::move(job_tx),
                                      std::move(share_rx), std::move(status_tx));
    tasks.spawn(pool_event_task(std::move(status_rx), shutdown));
    BROVAND_INFO(LOG_TARGET, "=== STOCK FPGA MINING ACTIVE ===");
    BROVAND_INFO(LOG_TARGET, "Mining on stock Bitmain FPGA — {} board(s), {} chips", up.boards.size(), total_chips,
                 blog::text("pool", brovand_stratum::redact_url(config.pool.url)),
                 blog::text("worker", brovand_common::wallet_mask::mask_middle(config.pool.worker)),
                 blog::field("boards", up.boards.size()), blog::field("total_chips", total_chips));

    auto loop = std::make_unique<Loop>();
    loop->config = config;
    loop->shutdown = shutdown;
    loop->clock = seams.clock;
    loop->engine = &engine;
    loop->fpga = &up.fpga;
    loop->liveness = up.liveness;
    loop->shares.emplace(std::move(share_tx));
    Task<void> mining = mining_loop(loop.get(), std::move(job_rx));
    co_await std::move(mining);

    shutdown_sequence(config, seams.env, up, engine);
    co_return Status{};
}

Task<Status> run(brovand::config::BrovandConfig, CancellationToken, StockSeams) {
    // Nothing reads a hash-board temperature or sets a fan speed while this
    // mode's boards are energised: it would mine blind, so it powers nothing
    // and opens no device.
    BROVAND_ERROR(LOG_TARGET, "{}", BLIND_REFUSAL);
    co_return brovand_common::fail(std::string(BLIND_REFUSAL));
}

}  // namespace brovand::stock_mining

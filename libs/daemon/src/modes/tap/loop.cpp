#include <brovand/modes/tap/tap.hpp>

#include <brovand/modes/loop_sources.hpp>
#include <brovand/work_dispatcher/share_send.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

namespace brovand::s19j_tap_mining {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace swork = brovand_stratum::work;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

namespace {

using brovand_common::hex8;

using brovand_common::load_be32;
using brovand_common::load_le32;
using brovand_common::store_le32;

swork::BlockHeader header_of(const TapWorkRecord& r, std::uint32_t version, std::uint32_t nonce) {
    swork::BlockHeader h{};
    store_le32(h.data(), version);
    std::copy(r.prev_hash.begin(), r.prev_hash.end(), h.begin() + 4);
    std::copy(r.merkle_root.begin(), r.merkle_root.end(), h.begin() + 36);
    store_le32(h.data() + 68, r.ntime);
    store_le32(h.data() + 72, r.nbits);
    store_le32(h.data() + 76, nonce);
    return h;
}

// Up to eight hexadecimal digits.
std::optional<std::uint32_t> parse_bits(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

enum class LoopEnd : std::uint8_t { Running, Shutdown, CtrlDrift };

struct Loop {
    TapLoopInputs in;
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>> shares;
    std::optional<swork::StratumJob> job;
    swork::WorkCounter counter;
    std::uint8_t next_work_id = 0;
    TapWorkHistory history;
    std::uint64_t total_work = 0;
    std::uint64_t total_nonces = 0;
    std::uint64_t shares_submitted = 0;
    std::uint64_t nonces_5s = 0;
    brovand_common::clock::Instant started{};
    brovand_common::clock::Instant window{};
    bool rolled_job_warned = false;
    bool rolled_record_warned = false;

    const fc::DevmemFpgaChain& chain() const { return *in.chain; }

    void on_job(swork::StratumJob next) {
        BROVAND_INFO(LOG_TARGET, "New job from pool", blog::text("job_id", next.job_id),
                     blog::field("clean", next.clean_jobs), blog::text("version_mask", hex8(next.version_mask)));
        if (next.clean_jobs) {
            BROVAND_INFO(LOG_TARGET,
                         "NEW BLOCK — clearing work history + flushing WORK_RX (TX untouched, bosminer's in-flight "
                         "work survives)",
                         blog::text("job_id", next.job_id));
            job.reset();
            history.clear();
            counter.next_extranonce2 = 0;
            (void)chain().flush_rx_fifo();
        }
        if (swork::is_pool_switch_flush(next)) {
            // Work built from the marker could never make a share: the
            // borrowed chain gets none of ours until the pool's next job.
            BROVAND_INFO(LOG_TARGET, "Pool switch flush complete; tap work paused until the next pool notify");
            return;
        }
        if (next.version_mask != 0) {
            if (!rolled_job_warned) {
                rolled_job_warned = true;
                BROVAND_WARN(LOG_TARGET,
                             "Tap mode cannot safely submit rolled-version shares — refusing version-rolling jobs",
                             blog::text("version_mask", hex8(next.version_mask)));
            }
            job.reset();
            return;
        }
        rolled_job_warned = false;
        counter.version_mask = 0;
        job = std::move(next);
    }

    // False when CTRL no longer holds bosminer's value.
    bool on_dispatch_tick() {
        const std::uint32_t ctrl = chain().read_ctrl();
        if (ctrl != EXPECTED_CTRL) {
            BROVAND_WARN(LOG_TARGET, "CTRL drifted — bosminer may have resumed. Exiting tap mode to avoid collision.",
                         blog::text("ctrl", hex8(ctrl)), blog::text("expected", hex8(EXPECTED_CTRL)));
            return false;
        }
        if (!job) return true;
        if ((chain().work_tx().read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) != 0) return true;
        swork::StratumWork work = swork::build_work(counter, *job);
        const std::uint8_t work_id = next_work_id;
        TapWorkRecord record;
        record.job_id = work.job_id;
        record.extranonce2 = work.extranonce2;
        record.version_bits.assign(work.midstates.size(), std::nullopt);
        record.ntime = work.ntime();
        record.nbits = work.nbits();
        record.version = work.version;
        record.target = work.target;
        record.prev_hash = work.prev_hash;
        record.merkle_root = work.merkle_root;
        record.rolled = work.version_mask != 0;
        history.push(work_id, std::move(record));
        const auto frame = work_frame(work_id, work);
        const brovand_hal::RegisterBlock& tx = chain().work_tx();
        for (std::size_t i = 0; i < frame.size(); ++i) {
            tx.write32(fc::WORK_TX_FIFO, frame[i]);
            if (i == 4 || i == 8 || i == 12 || i == 16) (void)tx.read32(fc::WORK_TX_STAT_REG);
        }
        next_work_id = static_cast<std::uint8_t>((next_work_id + 2) % HISTORY_SLOTS);
        ++total_work;
        if (total_work < 4) {
            BROVAND_INFO(LOG_TARGET, "WORK #{} sent ({} words to FPGA WORK_TX)", total_work, FRAME_WORDS,
                         blog::field("work_id", work_id), blog::text("pool_job", work.job_id),
                         blog::field("words", FRAME_WORDS));
        }
        return true;
    }

    void on_status_tick() {
        const brovand_hal::RegisterBlock& common = chain().common();
        const std::uint32_t ctrl = chain().read_ctrl();
        const std::uint32_t baud = common.read32(fc::BAUD_REG);
        const std::uint32_t build = common.read32(fc::BUILD_ID);
        const std::uint32_t err_cnt = common.read32(fc::ERR_COUNTER);
        const bool tx_full = (chain().work_tx().read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) != 0;
        const bool rx_empty = (chain().work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) != 0;
        BROVAND_INFO(LOG_TARGET, "tap_status", blog::field("chain", in.chain_id), blog::text("ctrl", hex8(ctrl)),
                     blog::text("baud", fmt::format("0x{:02X}", baud)), blog::text("build", hex8(build)),
                     blog::field("tx_full", tx_full), blog::field("rx_empty", rx_empty),
                     blog::field("err_cnt", err_cnt), blog::field("nonces_5s", nonces_5s),
                     blog::field("total_nonces", total_nonces), blog::field("total_work", total_work),
                     blog::field("shares_submitted", shares_submitted));
        const auto now = in.clock->now();
        const double seconds = std::chrono::duration<double>(now - window).count();
        if (seconds > 0.0 && nonces_5s > 0) {
            const double ths = static_cast<double>(nonces_5s) * 256.0 * 4294967296.0 / seconds / 1e12;
            const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
            BROVAND_INFO(LOG_TARGET, "{:.2f} TH/s (tap) — {} nonces, {} shares, {} CRC errs, {}s uptime", ths,
                         total_nonces, shares_submitted, err_cnt, uptime);
        }
        nonces_5s = 0;
        window = now;
    }

    // The share of the first record of the slot whose header meets its
    // target, newest first.
    std::optional<brovand_stratum::ShareSubmission> match(std::uint32_t nonce, std::uint8_t work_id,
                                                         std::uint8_t solution_id) {
        const std::deque<TapWorkRecord>& slot = history.slot(work_id);
        for (auto it = slot.rbegin(); it != slot.rend(); ++it) {
            const TapWorkRecord& r = *it;
            std::optional<std::string> bits_text;
            if (!r.version_bits.empty()) {
                bits_text = r.version_bits[std::min<std::size_t>(solution_id, r.version_bits.size() - 1)];
            }
            std::optional<std::uint32_t> bits;
            if (bits_text) bits = parse_bits(*bits_text);
            const std::uint32_t version = bits ? (r.version ^ *bits) : r.version;
            if (!swork::header_meets_target(header_of(r, version, nonce), r.target)) continue;
            brovand_stratum::ShareSubmission share;
            share.worker = in.worker;
            share.job_id = r.job_id;
            share.extranonce2 = r.extranonce2;
            share.ntime = fmt::format("{:08x}", r.ntime);
            share.nonce = fmt::format("{:08x}", nonce);
            if (bits) {
                share.version_bits = *bits_text;
            } else if (version != r.version) {
                share.version_bits = fmt::format("{:08x}", version ^ r.version);
            }
            share.version = version;
            return share;
        }
        return std::nullopt;
    }
};

// One drain tick: at most DRAIN_LIMIT entries, whatever became of them.
// The caller awaits it at once, so the pointer outlives it.
Task<void> drain(Loop* loop) {
    const fc::DevmemFpgaChain& chain = loop->chain();
    for (std::uint32_t read = 0; read < DRAIN_LIMIT; ++read) {
        if ((chain.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) != 0) co_return;
        const std::uint32_t nonce = chain.work_rx().read32(fc::WORK_RX_FIFO);
        const std::uint32_t w1 = chain.work_rx().read32(fc::WORK_RX_FIFO);
        ++loop->total_nonces;
        ++loop->nonces_5s;
        const auto solution_id = static_cast<std::uint8_t>(w1 & 0xFF);
        const auto work_id = static_cast<std::uint8_t>((w1 >> 9) & 0x7F);
        if (loop->total_nonces % 100 == 0) {
            BROVAND_INFO(LOG_TARGET, "Nonce counter tick", blog::text("nonce", hex8(nonce)),
                         blog::field("work_id", work_id), blog::field("solution_id", solution_id),
                         blog::field("total_nonces", loop->total_nonces));
        } else if (loop->total_nonces <= 10) {
            BROVAND_INFO(LOG_TARGET, "Nonce #{}", loop->total_nonces, blog::text("nonce", hex8(nonce)),
                         blog::field("work_id", work_id), blog::field("solution_id", solution_id),
                         blog::text("w1", hex8(w1)));
        }
        const std::deque<TapWorkRecord>& slot = loop->history.slot(work_id);
        if (slot.empty()) {
            if (loop->total_nonces <= 50) {
                BROVAND_WARN(LOG_TARGET, "Stale nonce (no work history — likely bosminer's)",
                             blog::field("work_id", work_id));
            }
            continue;
        }
        const TapWorkRecord& newest = slot.back();
        const bool any_bits = std::any_of(newest.version_bits.begin(), newest.version_bits.end(),
                                          [](const auto& b) { return b.has_value(); });
        if (newest.rolled && !any_bits) {
            if (!loop->rolled_record_warned) {
                loop->rolled_record_warned = true;
                BROVAND_WARN(LOG_TARGET, "Tap mode cannot reconstruct BM1362 rolled version bits — dropping share");
            }
            continue;
        }
        std::optional<brovand_stratum::ShareSubmission> share = loop->match(nonce, work_id, solution_id);
        if (!share) continue;
        ++loop->shares_submitted;
        auto sending = brovand::work_dispatcher::send_share(*loop->shares, std::move(*share), loop->in.shutdown);
        const brovand::work_dispatcher::ShareSendOutcome sent = co_await std::move(sending);
        if (sent == brovand::work_dispatcher::ShareSendOutcome::Closed) {
            BROVAND_ERROR(LOG_TARGET, "Share channel closed — Stratum task died", blog::text("error", "channel closed"));
            co_return;
        }
        if (sent == brovand::work_dispatcher::ShareSendOutcome::Shutdown) co_return;
        BROVAND_INFO(LOG_TARGET, "SHARE SUBMIT #{}", loop->shares_submitted, blog::text("nonce", hex8(nonce)),
                     blog::field("shares_submitted", loop->shares_submitted));
    }
}


}  // namespace

std::array<std::uint32_t, FRAME_WORDS> work_frame(std::uint8_t work_id, const swork::StratumWork& work) {
    std::array<std::uint32_t, FRAME_WORDS> f{};
    f[0] = static_cast<std::uint32_t>(work_id) << 1;
    f[1] = work.nbits();
    f[2] = work.ntime();
    const auto& t = work.header_tail;
    f[3] = load_le32(t.data());
    const swork::Bytes32& mid = work.midstates.front();
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t word = load_be32(mid.data() + 4 * (7 - i));
        f[4 + i] = word;
        f[12 + i] = word;
    }
    return f;
}

void TapWorkHistory::push(std::uint8_t work_id, TapWorkRecord record) {
    std::deque<TapWorkRecord>& slot = m_slots[work_id % HISTORY_SLOTS];
    if (slot.size() >= RECORDS_PER_SLOT) slot.pop_front();
    slot.push_back(std::move(record));
}

void TapWorkHistory::clear() {
    for (auto& slot : m_slots) slot.clear();
}

Task<void> mining_loop(TapLoopInputs inputs, brovand_common::sync::mpsc::Receiver<swork::StratumJob> jobs,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares) {
    auto loop = std::make_unique<Loop>();
    loop->in = std::move(inputs);
    loop->shares.emplace(std::move(shares));
    brovand_common::clock::Clock& clock = *loop->in.clock;
    loop->started = clock.now();
    loop->window = loop->started;
    brovand::modes::TickSchedule dispatch_ticks(loop->started, 10ms);
    brovand::modes::TickSchedule drain_ticks(loop->started, 5ms);
    brovand::modes::TickSchedule status_ticks(loop->started, 5s);
    bool jobs_open = true;
    LoopEnd end = LoopEnd::Running;
    while (end == LoopEnd::Running) {
        if (loop->in.shutdown.is_cancelled()) {
            end = LoopEnd::Shutdown;
            break;
        }
        auto waiting = brovand::modes::next_job_or_tick(&jobs, &jobs_open, loop->in.shutdown, &clock,
                                                        brovand::modes::earliest(dispatch_ticks, drain_ticks, status_ticks));
        brovand::modes::Woken<swork::StratumJob> woke = co_await std::move(waiting);
        if (woke.wake == brovand::modes::Wake::Shutdown) {
            end = LoopEnd::Shutdown;
            break;
        }
        if (woke.wake == brovand::modes::Wake::Job) {
            if (woke.job) loop->on_job(std::move(*woke.job));
            continue;
        }
        const brovand_common::clock::Instant now = clock.now();
        if (dispatch_ticks.take(now) && !loop->on_dispatch_tick()) {
            end = LoopEnd::CtrlDrift;
            break;
        }
        if (drain_ticks.take(now)) {
            auto draining = drain(loop.get());
            co_await std::move(draining);
        }
        if (status_ticks.take(now)) loop->on_status_tick();
    }
    if (end == LoopEnd::Shutdown) {
        BROVAND_INFO(LOG_TARGET, "Shutdown requested — tap mode exiting (hardware stays with bosminer)");
    }
    const auto uptime_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - loop->started).count());
    BROVAND_INFO(LOG_TARGET, "=== TAP MODE SHUTDOWN (no hardware teardown — bosminer owns state) ===",
                 blog::field("chain_id", loop->in.chain_id), blog::field("total_work", loop->total_work),
                 blog::field("total_nonces", loop->total_nonces),
                 blog::field("shares_submitted", loop->shares_submitted), blog::field("uptime_s", uptime_s));
}

}  // namespace brovand::s19j_tap_mining

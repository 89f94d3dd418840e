// The FPGA work path of the hybrid run: works out to WORK_TX, nonces in
// from WORK_RX, shares to the pool, and the 5 s status line.
#include <brovand/modes/s19j_hybrid/fpga_loop.hpp>

#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/s19j_hybrid/glitch.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace brovand::s19j_hybrid_mining {

namespace {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace sw = brovand_stratum::work;
using namespace std::chrono_literals;

constexpr std::uint32_t WORDS_PER_WORK = 20;
// No real key can equal this marker: a key has an 8-bit work id above a 32-bit nonce, so its top
// 24 bits are zero.
constexpr std::uint64_t EMPTY_SLOT = ~std::uint64_t{0};

using brovand_common::hex8;

using brovand_common::load_le32;
using brovand_common::store_le32;

// "+" then hex digits fitting in 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // The whole text must be hex. A trailing character such as the g in "1fg", or more than 32
    // bits, gives nullopt instead of a partial value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Folds the high bits of the key, where the work id sits, into the low bits that choose the slot.
// Each step is reversible, so different keys stay different before the mask is applied.
std::uint64_t mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return key;
}

}  // namespace

SeenNonceSet::SeenNonceSet() : m_slots(std::make_unique<std::array<std::uint64_t, SLOTS>>()) { m_slots->fill(EMPTY_SLOT); }

// Returns true for a pair not in the set and false for a repeat. Collisions move on to the next
// slot and wrap at the end, which needs SLOTS to be a power of two and LIMIT to stay below it, so
// that a search meets an empty slot.
bool SeenNonceSet::insert(std::uint8_t work_id, std::uint32_t nonce) {
    const std::uint64_t key = static_cast<std::uint64_t>(work_id) << 32 | nonce;
    std::size_t i = mix(key) & (SLOTS - 1);
    for (;;) {
        std::uint64_t& slot = (*m_slots)[i];
        if (slot == key) return false;
        if (slot == EMPTY_SLOT) {
            slot = key;
            // The pair that exceeds LIMIT is emptied out with the others but still reported as
            // new.
            ++m_size;
            // The set is bounded by emptying, not by evicting single pairs.
            if (m_size > LIMIT) clear();
            return true;
        }
        i = (i + 1) & (SLOTS - 1);
    }
}

void SeenNonceSet::clear() {
    m_slots->fill(EMPTY_SLOT);
    m_size = 0;
}

// Lays out the 20 words in the order the FIFO takes them: id, three header tail words from last to
// first, then the midstate twice. Only the first midstate is used, so the work must have at least
// one.
WorkFrame compose_work_frame(std::uint8_t work_id, const sw::StratumWork& work) {
    WorkFrame frame{};
    // The id sits one bit up, so id 6 is sent as 12. drain_step undoes the same shift when it
    // takes the id from a nonce's second word.
    frame[0] = static_cast<std::uint32_t>(work_id) << 1;
    frame[1] = load_le32(work.header_tail.data() + 8);
    frame[2] = load_le32(work.header_tail.data() + 4);
    frame[3] = load_le32(work.header_tail.data());
    const sw::Bytes32& mid = work.midstates.front();
    for (std::size_t i = 0; i < 8; ++i) {
        // m7 first, each little-endian word byte-swapped: H7 down to H0.
        const std::uint32_t m = load_le32(mid.data() + 4 * (7 - i));
        // For i = 0 this reads bytes 28 to 31, for i = 7 bytes 0 to 3. Bytes 01 02 03 04 load as
        // 0x04030201 and leave as 0x01020304.
        frame[4 + i] = std::byteswap(m);
        frame[12 + i] = frame[4 + i];
    }
    return frame;
}

// Keeps a pointer to the chain, so the chain must outlive the loop.
FpgaWorkLoop::FpgaWorkLoop(const HybridFpgaChain& chain, brovand_hal::HwEnv env, FpgaLoopSettings settings)
    : m_chain(&chain), m_env(std::move(env)), m_settings(std::move(settings)) {
    m_started = m_env.clock->now();
    m_window_start = m_started;
    m_chain4_timeline = m_settings.first_work_timeline && m_settings.passthrough && m_settings.skip_fifo_reset &&
                        m_settings.chain_id == 4;
    // The timeline needs passthrough, no FIFO reset and chain 4 together; a request that misses
    // one of them is reported and otherwise ignored.
    if (m_settings.first_work_timeline && !m_chain4_timeline) {
        run_events::am2_first_work_timeline_requested_but_inactive_requires_passthrough(
            m_settings.chain_id, m_settings.passthrough, m_settings.skip_fifo_reset);
    }
}

void FpgaWorkLoop::dump(std::string_view phase) const {
    dump_work_tx_registers(*m_chain, phase);
    dump_glitch_window(m_env, phase);
}

// Drops what belongs to the old block on both sides. History, seen pairs and extranonce2 restart
// together, then both FIFOs are emptied. A nonce that still arrives for an old work finds no
// history and is discarded as stale. m_work_id is not reset, so numbering goes on where it was.
void FpgaWorkLoop::flush_for_clean_jobs() {
    if (m_diagnostics_pending) dump("clean_jobs_pre_flush");
    m_history = WorkHistory();
    m_seen.clear();
    m_counter.next_extranonce2 = 0;
    if (const auto* uio = m_chain->uio()) {
        uio->flush_tx_fifo();
    } else {
        const auto& tx = m_chain->blocks().work_tx();
        // The reset bit is held for 1 ms, and the second write then replaces it with the interrupt
        // enable; left in reset, the FIFO could not take the next work.
        tx.write32(fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
        m_env.clock->sleep(1ms);
        tx.write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
        BROVAND_INFO(TARGET, "Flushed stale work from WORK_TX_FIFO", blog::field("chain_id", m_settings.chain_id));
    }
    // Has to follow the flush, whose last control write would otherwise override the optional idle
    // values.
    configure_work_tx_mode(*m_chain, "clean_jobs_post_work_tx_flush");
    (void)m_chain->blocks().flush_rx_fifo();
    if (m_diagnostics_pending) dump("clean_jobs_post_flush");
}

// The flush comes first, so old work is gone even when the job itself is then refused. Refusing
// means clearing m_job, which makes dispatch_tick return at once until an acceptable job arrives.
void FpgaWorkLoop::on_job(const sw::StratumJob& job) {
    if (job.clean_jobs) {
        run_events::new_block_flushing_fpga_work_queues(job.job_id);
        flush_for_clean_jobs();
    }
    if (is_pool_switch_flush(job)) {
        run_events::pool_switch_flush_complete_hybrid_dispatch_paused_until_next(job.job_id);
        m_job.reset();
        m_version_warned = false;
        return;
    }
    // Jobs that allow version rolling are refused whole. The warning appears once for a run of
    // such jobs; an accepted job or a pool-switch flush arms it again.
    if (job.version_mask != 0) {
        if (!m_version_warned) {
            run_events::hybrid_bm1362_path_cannot_safely_submit_rolled_version_shares(job.version_mask);
            m_version_warned = true;
        }
        m_job.reset();
        return;
    }
    m_job = job;
    m_counter.version_mask = 0;
    m_version_warned = false;
}

// Sends at most one work per call, and none without a job or with a full TX FIFO. The only
// exception is a single first write in the lab configuration.
void FpgaWorkLoop::dispatch_tick() {
    if (!m_job) return;
    const bool lab_gate = m_settings.passthrough && m_settings.skip_fifo_reset;
    // The probe goes out over the UART before the first work, and the flag is set first so that
    // later calls do not repeat it.
    if (!m_chain4_diag_done && lab_gate && m_settings.chain_id == 4 && m_work_sent == 0) {
        m_chain4_diag_done = true;
        if (m_serial) {
            run_events::chain4_hidden_state_diag_begin();
            run_events::chain4_hidden_state_serial_probe(check_chip_presence(*m_serial));
            run_events::chain4_hidden_state_diag_end();
        } else {
            run_events::chain4_hidden_state_diag_serial_unavailable();
        }
    }
    const std::uint32_t status = m_chain->blocks().work_tx().read32(fc::WORK_TX_STAT_REG);
    bool gate_open = false;
    // Tied to m_work_sent being 0 and to a flag that is never cleared here, so the full bit can be
    // overruled for one write only. It takes a pending interrupt, or chain 4 with its diagnostics
    // done.
    if (!m_gate_bypass_used && lab_gate && m_work_sent == 0) {
        gate_open = (status & fc::STAT_IRQ_PEND) != 0 || (m_settings.chain_id == 4 && m_chain4_diag_done);
    }
    if ((status & fc::STAT_TX_FULL) != 0 && !gate_open) {
        if (m_diagnostics_pending) blocked_dispatch_diagnostics();
        return;
    }
    if (gate_open) {
        m_gate_bypass_used = true;
        run_events::diagnostic_allowing_one_first_work_write_despite_tx_full(status);
        if (m_diagnostics_pending) dump("first_dispatch_gate_bypass");
    }
    write_work();
}

// The record goes into the history before the first word is written, so a nonce that comes back
// quickly already finds its job. The id, counters and first-work time are updated after the frame
// is out.
void FpgaWorkLoop::write_work() {
    const sw::StratumWork work = sw::build_work(m_counter, *m_job);
    const WorkFrame frame = compose_work_frame(m_work_id, work);
    WorkRecord record;
    record.job_id = work.job_id;
    record.extranonce2 = work.extranonce2;
    // One empty entry for each midstate: no rolled bits are known at dispatch, and match drops a
    // rolled work whose entries are all empty.
    record.version_bits.assign(work.midstates.size(), std::nullopt);
    record.ntime = work.ntime();
    record.nbits = work.nbits();
    record.version = work.version;
    record.target = work.target;
    record.prev_hash = work.prev_hash;
    record.merkle_root = work.merkle_root;
    record.midstate = work.midstates[0];
    record.version_rolled = work.midstates.size() > 1;
    (void)m_history.push(m_work_id, std::move(record));
    if (m_diagnostics_pending) dump("first_dispatch_pre");
    const auto& tx = m_chain->blocks().work_tx();
    for (std::uint32_t i = 0; i < WORDS_PER_WORK; ++i) {
        tx.write32(fc::WORK_TX_FIFO, frame[i]);
        // The status is read after words 4, 8, 12 and 16, but not after the 20th, which completes
        // the frame.
        if ((i + 1) % 4 == 0 && i + 1 < WORDS_PER_WORK) (void)tx.read32(fc::WORK_TX_STAT_REG);
    }
    // The counter has not been raised yet, so 1 and 2 stand for the second and third work. The
    // first is sampled by first_dispatch_diagnostics.
    if (m_chain4_timeline && (m_work_sent == 1 || m_work_sent == 2)) {
        sample_glitch_monitor(m_env, *m_chain, fmt::format("chain4_dispatch_timeline_job{}", m_work_sent + 1));
    }
    if (m_diagnostics_pending) first_dispatch_diagnostics();
    const std::uint8_t used = m_work_id;
    // Ids advance by 2 and wrap at 128, so 126 is followed by 0 and an even start stays even. Each
    // id comes round again after 64 works.
    m_work_id = static_cast<std::uint8_t>((m_work_id + 2) % 128);
    ++m_work_sent;
    // Set once, after the first-dispatch diagnostics have run, so the seconds they take do not
    // count towards the no-nonce timeout.
    if (!m_first_work_at) m_first_work_at = m_env.clock->now();
    if (m_work_sent <= 3) {
        run_events::work_sent_words_fpga_work_tx(used, work.job_id, WORDS_PER_WORK, m_work_sent);
    }
}

// Runs once, when the first work meets a full FIFO. The lab part toggles the control register to 0
// and back to the interrupt enable, with a dump after each step. At the end the UART is released
// and the pending flag cleared, so the diagnostics after a first dispatch no longer run.
void FpgaWorkLoop::blocked_dispatch_diagnostics() {
    dump("first_dispatch_blocked_pre");
    if (m_settings.passthrough && m_settings.skip_fifo_reset) {
        const auto& tx = m_chain->blocks().work_tx();
        tx.write32(fc::WORK_TX_CTRL_REG, 0);
        m_env.clock->sleep(1ms);
        dump("first_dispatch_txctrl_zero");
        tx.write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
        m_env.clock->sleep(1ms);
        dump("first_dispatch_txctrl_irqen");
    }
    if (m_serial) {
        run_events::first_dispatch_blocked_serial_drain(read_presence_frames(*m_serial, 50));
        run_events::first_dispatch_blocked_serial_probe(check_chip_presence(*m_serial));
    } else {
        run_events::first_dispatch_blocked_serial_probe_unavailable();
    }
    m_serial.reset();
    m_diagnostics_pending = false;
}

void FpgaWorkLoop::first_dispatch_diagnostics() {
    // Seconds of reads and a probe of the chips over the UART: none of it
    // once the run is stopping.
    const auto stopped = [this] { return m_settings.stop_requested && m_settings.stop_requested(); };
    const auto cut_short = [this] {
        BROVAND_INFO(TARGET, "First-dispatch diagnostics cut short: stop requested");
        m_serial.reset();
        m_diagnostics_pending = false;
    };
    dump("first_dispatch_post");
    if (m_chain4_timeline) {
        sample_glitch_monitor(m_env, *m_chain, "chain4_dispatch_timeline_job1");
    } else {
        m_env.clock->sleep(300ms);
        dump("first_dispatch_300ms");
    }
    if (stopped()) return cut_short();
    const auto& rx = m_chain->blocks().work_rx();
    auto& clock = *m_env.clock;
    const auto end = clock.now() + 2s;
    std::uint32_t nonempty_hits = 0;
    std::uint32_t irq_hits = 0;
    std::uint32_t logged = 0;
    // Samples about every millisecond for two seconds or until a stop. The hit counters therefore
    // count samples, not nonces: one pair left waiting is counted again each time round.
    while (clock.now() < end && !stopped()) {
        const std::uint32_t status = rx.read32(fc::WORK_RX_STAT_REG);
        if ((status & fc::STAT_IRQ_PEND) != 0) ++irq_hits;
        if ((status & fc::STAT_RX_EMPTY) == 0) {
            ++nonempty_hits;
            // At most four pairs are taken from the FIFO. These go to the log alone and do not
            // reach drain_step, its counters or share matching.
            if (logged < 4 && (rx.read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0) {
                const std::uint32_t w0 = rx.read32(fc::WORK_RX_FIFO);
                const std::uint32_t w1 = rx.read32(fc::WORK_RX_FIFO);
                ++logged;
                BROVAND_INFO(TARGET, "rx_oracle_nonce", blog::field("idx", logged), blog::text("w0", hex8(w0)),
                             blog::text("w1", hex8(w1)));
            }
        }
        clock.sleep(1ms);
    }
    BROVAND_INFO(TARGET, "rx_oracle_window", blog::field("window_ms", 2000), blog::field("rx_nonempty_hits", nonempty_hits),
                 blog::field("rx_irq_hits", irq_hits), blog::field("nonce_pairs_logged", logged));
    dump("first_dispatch_rx_oracle_end");
    if (stopped()) return cut_short();
    if (m_serial) {
        run_events::first_dispatch_serial_drain(read_presence_frames(*m_serial, 50));
        run_events::first_dispatch_serial_probe(check_chip_presence(*m_serial));
    } else {
        run_events::first_dispatch_serial_probe_unavailable();
    }
    m_serial.reset();
    m_diagnostics_pending = false;
}

// Returns when it has a share, when the FIFO is empty or when the pair budget is used up. The flag
// beside the share is true if this tick is finished; a share with false means there may be more to
// drain.
FpgaWorkLoop::DrainStep FpgaWorkLoop::drain_step() {
    const auto& rx = m_chain->blocks().work_rx();
    for (;;) {
        if ((rx.read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return DrainStep{std::nullopt, true};
        // A result is always two words, nonce first. Reading only one would shift every later
        // pair.
        const std::uint32_t nonce = rx.read32(fc::WORK_RX_FIFO);
        const std::uint32_t meta = rx.read32(fc::WORK_RX_FIFO);
        // Bits 9 to 15 carry the work id and the low byte the solution: 0x0C03 gives work id 6 and
        // solution 3.
        const auto work_id = static_cast<std::uint8_t>((meta >> 9) & 0x7F);
        const auto solution = static_cast<std::uint8_t>(meta & 0xFF);
        ++m_nonces_total;
        ++m_nonces_window;
        ++m_tick_pairs;
        if (m_nonces_total <= 1000) {
            BROVAND_INFO(TARGET, "Nonce #{}", m_nonces_total, blog::text("nonce", hex8(nonce)),
                         blog::field("work_id", work_id), blog::field("solution_id", solution),
                         blog::text("w1", hex8(meta)));
        }
        std::optional<brovand_stratum::ShareSubmission> share;
        if (m_history.len(work_id) == 0) {
            BROVAND_WARN(TARGET, "Stale nonce (no work history)", blog::field("work_id", work_id));
        } else if (m_seen.insert(work_id, nonce)) {
            share = match(work_id, solution, nonce);
        }
        // Every pair counts, stale, duplicate and refused ones too: a FIFO
        // that never reads empty must not keep the loop from its other
        // sources.
        const bool limit = m_tick_pairs > PAIRS_PER_TICK;
        if (share) return DrainStep{std::move(share), limit};
        if (limit) return DrainStep{std::nullopt, true};
    }
}

// Tries the records stored under this id from newest to oldest and returns a share for the first
// whose target the hash meets. The caller must have checked that the id has history, since count -
// 1 would wrap on an empty one.
std::optional<brovand_stratum::ShareSubmission> FpgaWorkLoop::match(std::uint8_t work_id, std::uint8_t solution,
                                                                    std::uint32_t nonce) {
    const std::size_t count = m_history.len(work_id);
    const WorkRecord& newest = m_history.at(work_id, count - 1);
    const bool has_bits = std::any_of(newest.version_bits.begin(), newest.version_bits.end(),
                                      [](const auto& b) { return b.has_value(); });
    if (newest.version_rolled && !has_bits) {
        if (!m_rolled_warned) {
            BROVAND_WARN(TARGET,
                         "S19j hybrid path cannot yet reconstruct BM1362 rolled version bits from FPGA nonce metadata "
                         "— dropping share submissions to avoid malformed pool submits");
            m_rolled_warned = true;
        }
        return std::nullopt;
    }
    sw::BlockHeader header{};
    for (std::size_t back = 0; back < count; ++back) {
        const WorkRecord& record = m_history.at(work_id, count - 1 - back);
        std::uint32_t version = record.version;
        const std::size_t n = record.version_bits.size();
        if (n > 0) {
            // A solution number past the end uses the last entry: with 4 entries, solution 9 reads
            // index 3.
            const auto& bits = record.version_bits[std::min<std::size_t>(solution, n - 1)];
            if (bits) {
                if (const auto parsed = parse_hex_u32(*bits)) version ^= *parsed;
            }
        }
        sw::TargetCheck check;
        // The midstate covers the first 64 header bytes: version, previous hash and 28 bytes of
        // the merkle root. The tail supplies the last 4 root bytes, time and bits. A changed
        // version alters that first block, so the other branch hashes the full 80 bytes.
        if (version == record.version) {
            // The header's first block is the record's: start from its state.
            sw::HeaderTail tail{};
            std::memcpy(tail.data(), record.merkle_root.data() + 28, 4);
            store_le32(tail.data() + 4, record.ntime);
            store_le32(tail.data() + 8, record.nbits);
            check = sw::header_check_from_midstate(record.midstate, tail, nonce, record.target);
        } else {
            store_le32(header.data(), version);
            std::memcpy(header.data() + 4, record.prev_hash.data(), 32);
            std::memcpy(header.data() + 36, record.merkle_root.data(), 32);
            store_le32(header.data() + 68, record.ntime);
            store_le32(header.data() + 72, record.nbits);
            store_le32(header.data() + 76, nonce);
            check = sw::header_check(header, record.target);
        }
        if (!check.meets) continue;
        ++m_shares_total;
        brovand_stratum::ShareSubmission share;
        share.worker = m_settings.worker;
        share.job_id = record.job_id;
        share.extranonce2 = record.extranonce2;
        share.ntime = fmt::format("{:08x}", record.ntime);
        share.nonce = fmt::format("{:08x}", nonce);
        // Holds only the bits that differ from the job's version, and stays unset when nothing was
        // rolled.
        if (version != record.version) share.version_bits = fmt::format("{:08x}", version ^ record.version);
        // A V2 session submits this version, and the API's best share and
        // share list read the difficulty; the hash is already in hand.
        share.version = version;
        share.achieved_difficulty = brovand::am3_bb_mining::share_difficulty_from_hash(check.hash_be);
        return share;
    }
    return std::nullopt;
}

// Logs the running total of shares found, which match raised; nothing is counted here.
void FpgaWorkLoop::share_sent(std::uint32_t nonce) {
    BROVAND_INFO(TARGET, "SHARE #{}", m_shares_total, blog::text("nonce", hex8(nonce)));
}

// A returned text means the run should give up on this chain; nullopt means carry on. The window
// counters restart only on the nullopt path, so nonces_5s and the hashrate both cover the time
// since the previous call.
std::optional<std::string> FpgaWorkLoop::status_tick(std::optional<std::uint64_t> no_nonce_timeout_s,
                                                     SharedPsu* psu) {
    const auto& blocks = m_chain->blocks();
    const std::uint32_t ctrl = read_fpga_chain_ctrl(*m_chain);
    const std::uint32_t err = blocks.common().read32(fc::ERR_COUNTER);
    const std::uint32_t tx_stat = blocks.work_tx().read32(fc::WORK_TX_STAT_REG);
    const std::uint32_t rx_stat = blocks.work_rx().read32(fc::WORK_RX_STAT_REG);
    const std::uint32_t tx_last = blocks.work_tx().read32(fc::WORK_TX_LAST_ID);
    BROVAND_INFO(TARGET, "fpga_status", blog::field("chain", m_settings.chain_id), blog::text("ctrl", hex8(ctrl)),
                 blog::field("err_cnt", err), blog::text("tx_last", hex8(tx_last)),
                 blog::field("tx_full", (tx_stat & fc::STAT_TX_FULL) != 0),
                 blog::field("rx_empty", (rx_stat & fc::STAT_RX_EMPTY) != 0),
                 blog::field("nonces_5s", m_nonces_window));
    const auto now = m_env.clock->now();
    std::optional<std::string> failure;
    // One nonce at any time disarms this check for the rest of the run. Seconds are cut to whole
    // numbers, so a timeout of 60 does not fire at 59.9.
    if (no_nonce_timeout_s && m_first_work_at && m_nonces_total == 0) {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *m_first_work_at).count();
        if (static_cast<std::uint64_t>(since) >= *no_nonce_timeout_s) {
            const std::uint32_t tx_now = blocks.work_tx().read32(fc::WORK_TX_STAT_REG);
            const std::uint32_t rx_now = blocks.work_rx().read32(fc::WORK_RX_STAT_REG);
            failure = fmt::format(
                "AM2 no-nonce stall after {}s: work_sent={} shares={} tx_stat=0x{:08X} tx_last=0x{:08X} "
                "rx_stat=0x{:08X}",
                since, m_work_sent, m_shares_total, tx_now, tx_last, rx_now);
            run_events::am2_no_nonce_stall_detected_forcing_home_hard_stop(m_work_sent, m_shares_total,
                                                                         *no_nonce_timeout_s, tx_now, tx_last, rx_now);
        }
    }
    if (failure) return failure;
    if (psu != nullptr) {
        // The supply is shared, so its heartbeat count, model and firmware byte are read under one
        // lock, which is released before the hashrate is computed.
        std::lock_guard lock(psu->mutex);
        const std::uint64_t ticks = psu->psu.heartbeat_ticks();
        BROVAND_INFO(TARGET, "psu_status", blog::field("chain", m_settings.chain_id),
                     blog::text("model", psu->psu.model().display_name()),
                     blog::field("fw", psu->psu.fw_byte().value_or(0)), blog::field("hb_ticks", ticks),
                     blog::field("voltage_gate_ok", ticks >= 5));
    }
    const double seconds = std::chrono::duration<double>(now - m_window_start).count();
    if (seconds > 0.0 && m_nonces_window > 0) {
        // Each nonce stands for 256 times 2^32 hashes, about 1.1e12. So 450 nonces in 5 seconds
        // come to roughly 99 TH/s. A window without nonces prints no hashrate line but is still
        // restarted below.
        const double ths = static_cast<double>(m_nonces_window) * 256.0 * 4294967296.0 / seconds / 1e12;
        const auto uptime = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - m_started).count());
        run_events::hashrate_status(ths, m_nonces_total, m_shares_total, err, uptime);
    }
    m_nonces_window = 0;
    m_window_start = now;
    return std::nullopt;
}

}  // namespace brovand::s19j_hybrid_mining

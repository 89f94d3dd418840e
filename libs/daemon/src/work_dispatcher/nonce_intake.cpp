/*
 * Reads raw nonce responses from a chain's FIFO and passes on those that belong to recent work and
 * haven't been seen before. Each response is decoded, counted, matched to its work item in the
 * ring by work id, checked for age and then for duplicates. Rejected responses are counted and the
 * loop reads on, so the caller gets either a fresh nonce or the reason why the pass ended. The
 * generation number ties the steps together: it gives the age of the work and forms part of the
 * duplicate key.
 */
#include <brovand/work_dispatcher/nonce_intake.hpp>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <algorithm>

namespace blog = brovand_common::log;

namespace brovand::work_dispatcher {

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";

using brovand_common::hex8;

}  // namespace

// At least 1, since a window of 0 would make even the newest work stale. A space of 128 with
// divisor 2 gives 64; a space of 4 with divisor 8 would give 0 and becomes 1. A divisor of 0
// counts as 1.
std::uint64_t stale_window(std::uint32_t work_id_space, std::uint32_t stale_age_divisor) noexcept {
    return std::max<std::uint64_t>(work_id_space / std::max<std::uint32_t>(stale_age_divisor, 1), 1);
}

void NonceIntake::undecodable(const DispatchChain& chain, std::size_t position, std::uint32_t w0, std::uint32_t w1,
                              std::string_view error, NonceIntakeContext& ctx) {
    ++ctx.counters.hw_errors;
    if (ctx.chain_hw_errors != nullptr && position < ctx.chain_hw_errors->size()) ++(*ctx.chain_hw_errors)[position];
    // The error is charged to a single chip only for 0x1387, where the low six bits of w1's top
    // byte are tested against the chip count. A top byte of 0x85 gives 5, which needs a chain of
    // at least 6 chips.
    if (ctx.chip_stats != nullptr && chain.active_index && chain.chip_id == 0x1387 && chain.chip_count != 0 &&
        ((w1 >> 24) & 0x3F) < chain.chip_count)
        ctx.chip_stats->count_undecodable(chain.active_index, chain.chip_id, w1);
    BROVAND_DEBUG(TARGET, "Failed to decode nonce", blog::field("chain_id", chain.chain_id), blog::text("error", error),
                  blog::display("w0", hex8(w0)), blog::display("w1", hex8(w1)));
}

// Works out the chip index for each address up front, so a lookup per nonce can replace the
// calculation. The chip id and count are stored with the table because it holds only for chains
// that share both.
void NonceIntake::fill_chip_of(const DispatchChain& chain) {
    for (std::size_t a = 0; a < m_chip_of.size(); ++a)
        m_chip_of[a] = chip_index_of(chain.chip_id, static_cast<std::uint8_t>(a), chain.chip_count);
    m_chip_of_id = chain.chip_id;
    m_chip_of_count = chain.chip_count;
    m_chip_of_filled = true;
}

IntakeStep NonceIntake::next(const DispatchChain& chain, std::size_t position, NonceIntakeContext& ctx) {
    FreshNonce fresh;
    if (const std::optional<ChainExit> exit = next_into(fresh, chain, position, ctx)) return *exit;
    return fresh;
}

// Returns nullopt once out has been filled, otherwise the reason to stop. Callers can pass the
// same out again, which saves copying the work reference.
std::optional<ChainExit> NonceIntake::next_into(FreshNonce& out, const DispatchChain& chain, std::size_t position,
                                                NonceIntakeContext& ctx) {
    namespace fc = brovand_hal::fpga_chain;
    const auto& rx = chain.fpga.work_rx();
    for (;;) {
        // The order matters: an empty FIFO is reported as Empty even at the cap, and a pause is
        // noticed before anything is popped, so the waiting response stays queued. The status is
        // read again after the pause check, right before the FIFO is used.
        if ((rx.read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return ChainExit::Empty;
        if (ctx.hardware_pause.load(std::memory_order_acquire)) return ChainExit::Paused;
        if ((rx.read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) != 0) return ChainExit::Empty;
        if (m_responses >= MAX_RESPONSES_PER_CHAIN_PASS) return ChainExit::DrainCap;
        // Counted before decoding, so a stream of undecodable words also runs into the cap and
        // can't keep the loop going.
        ++m_responses;
        // One response is two words, so both are popped even if the first is no good; otherwise
        // each later pair would be read shifted by one word.
        const std::uint32_t w0 = rx.read32(fc::WORK_RX_FIFO);
        const std::uint32_t w1 = rx.read32(fc::WORK_RX_FIFO);

        auto decoded = ctx.driver.decode_nonce(w0, w1);
        if (!decoded) {
            undecodable(chain, position, w0, w1, decoded.error().to_string(), ctx);
            continue;
        }
        brovand_asic::drivers::DecodedNonce nonce = *decoded;
        const ChipIndex chip = chip_of(chain, nonce.chip_index);
        const WorkField field = split_work_field(chain.chip_id, chain.midstate_bits, w1);
        // The work id and midstate index from the driver are replaced by those split from w1 with
        // this chain's midstate bits.
        nonce.work_id = field.work_id;
        nonce.midstate_index = field.midstate_idx;

        // Counting.
        ++m_pass_nonces;
        ++ctx.counters.nonces_received;
        ctx.bursts.count_nonce(position);
        const Instant now = ctx.clock.now();
        ctx.last_nonce_at = now;
        // Work is counted once share validation has judged the hash.

        if (!m_first_nonce_logged) {
            m_first_nonce_logged = true;
            const auto elapsed_ms = static_cast<std::uint64_t>(
                std::max<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.started_at).count(), 0));
            BROVAND_INFO(TARGET,
                         "FIRST NONCE! An ASIC chip found a hash that meets difficulty 256! Time from first work "
                         "dispatch to first nonce: {}ms. The SHA-256 cores on chain {} are ALIVE and HASHING. Now "
                         "checking if this nonce also meets the pool's share difficulty...",
                         elapsed_ms, chain.chain_id, blog::field("chain_id", chain.chain_id),
                         blog::display("nonce", hex8(nonce.nonce)), blog::field("work_id", nonce.work_id),
                         blog::field("solution_id", nonce.extra_byte), blog::display("fifo_w0", hex8(w0)),
                         blog::display("fifo_w1", hex8(w1)), blog::field("elapsed_ms", elapsed_ms),
                         blog::field("work_dispatched", ctx.counters.work_dispatched));
        }

        const bool per_chip = ctx.chip_stats != nullptr && chain.active_index && chip.valid;
        auto stale = [&](bool empty_slot) {
            ++ctx.counters.stale_nonces;
            if (empty_slot)
                ++ctx.counters.stale_empty_slot_nonces;
            else
                ++ctx.counters.stale_overwrite_nonces;
            if (per_chip) ctx.chip_stats->count_stale(chain.active_index, chip.index);
        };

        // An id beyond the ring is handled like an empty slot, which also keeps the lookup within
        // bounds.
        const std::shared_ptr<const DispatchedWork>* slot =
            nonce.work_id < ctx.ring.size() ? &ctx.ring.slot(nonce.work_id) : nullptr;
        if (slot == nullptr || !*slot) {
            stale(true);
            continue;
        }
        const DispatchedWork& work = **slot;
        // Work from a generation ahead of the current one gets age 0 instead of wrapping to a huge
        // number. At generation 1000 with a window of 64, work from 937 has age 63 and passes,
        // while work from 936 is stale.
        const std::uint64_t age = ctx.generation > work.generation ? ctx.generation - work.generation : 0;
        if (age >= ctx.stale_window) {
            stale(false);
            continue;
        }
        // The midstate index counts only when the midstates stand for different versions.
        // Otherwise the same nonce on two midstates is the same result, and index 0 for both lets
        // the second be caught as a duplicate.
        const std::uint8_t midstate_byte =
            work.midstates.size() > 1 && work.has_distinct_versions() ? nonce.midstate_index : 0;
        // The key holds the generation and not the work id, because ids are reused and the same
        // nonce on later work is a new result.
        if (!m_dedup.insert(NonceDedupKey{work.generation, nonce.nonce, midstate_byte}, ctx.generation)) {
            ++ctx.counters.dedup_discarded;
            if (per_chip) ctx.chip_stats->count_duplicate(chain.active_index, chip.index);
            continue;
        }
        ++ctx.counters.shares_found;
        out.nonce = nonce;
        out.w0 = w0;
        out.w1 = w1;
        out.chip = chip;
        // Nonces of one work item in a row keep the reference they have:
        // each copy of it is two atomic operations.
        if (out.work != *slot) out.work = *slot;
        return std::nullopt;
    }
}

}  // namespace brovand::work_dispatcher

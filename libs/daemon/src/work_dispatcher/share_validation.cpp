#include <brovand/work_dispatcher/share_validation.hpp>

#include <brovand/modes/beaglebone/share_difficulty.hpp>

#include <brovand_api_types/share_validation.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/v1/difficulty.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace blog = brovand_common::log;

namespace brovand::work_dispatcher {

using brovand_api_types::share_validation::LocalRejectReason;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex_lower8_prefixed(std::uint32_t v) { return fmt::format("0x{:08x}", v); }
using brovand_common::hex8;
using brovand_common::lower_hex8;

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(\"" + *value + "\")";
}

Bytes32 header_hash_be(const BlockHeader& header) {
    Bytes32 hash = brovand_stratum::work::double_sha256(header);
    std::reverse(hash.begin(), hash.end());
    return hash;
}

BlockHeader with_nonce(BlockHeader header, std::uint32_t nonce) {
    brovand_common::store_le32(header.data() + 76, nonce);
    return header;
}

// BM1387 and BM1397: checked against the share target from the midstate
// the chip hashed, and their rejects counted apart.
constexpr bool legacy_family(std::uint16_t chip_id) noexcept { return chip_id == 0x1387 || chip_id == 0x1397; }

// Families whose headers the dispatcher rebuilds and checks before a share
// leaves.
constexpr bool checked_locally(std::uint16_t chip_id) noexcept {
    return legacy_family(chip_id) || chip_id == 0x1398 || rolls_in_chip(chip_id);
}

// The family's local check of `fresh`: false where the family is not
// checked or the work has no midstate. Families that roll the version in the
// chip are checked the same way as BM1398 against the version they were
// given: the pool rebuilds exactly that header, so a nonce found under
// another version would be rejected. Midstate k was hashed under exactly
// this version when the work carries version bits; otherwise midstate 0
// holds the work version.
bool local_check(const FreshNonce& fresh, const DispatchChain& chain, brovand_stratum::work::NonceCheck& out) {
    const DispatchedWork& work = *fresh.work;
    const std::uint16_t chip_id = chain.chip_id;
    const bool legacy = legacy_family(chip_id);
    if (work.midstates.empty() || !checked_locally(chip_id)) return false;
    const std::size_t k = std::min<std::size_t>(work.midstates.size() - 1, fresh.nonce.midstate_index);
    out = {&work.midstates[legacy || work.has_version_bits() ? k : 0],
           brovand_stratum::work::header_tail_words(work.header_tail(), fresh.nonce.nonce), &work.share_target(),
           !legacy};
    return true;
}

}  // namespace

brovand_stratum::work::TargetCheck hash_nonce(const FreshNonce& fresh, const DispatchChain& chain) {
    brovand_stratum::work::NonceCheck check;
    if (!local_check(fresh, chain, check)) return {};
    return brovand_stratum::work::nonce_check(check);
}

std::array<brovand_stratum::work::TargetCheck, 2> hash_nonces(const FreshNonce& a, const FreshNonce& b,
                                                              const DispatchChain& chain) {
    brovand_stratum::work::NonceCheck check_a;
    brovand_stratum::work::NonceCheck check_b;
    const bool checked_a = local_check(a, chain, check_a);
    const bool checked_b = local_check(b, chain, check_b);
    if (checked_a && checked_b) return brovand_stratum::work::nonce_checks(check_a, check_b);
    return {checked_a ? brovand_stratum::work::nonce_check(check_a) : brovand_stratum::work::TargetCheck{},
            checked_b ? brovand_stratum::work::nonce_check(check_b) : brovand_stratum::work::TargetCheck{}};
}

const HashedNonce* PairedIntake::next(NonceIntake& intake, const DispatchChain& chain, std::size_t position,
                                      NonceIntakeContext& ctx) {
    if (const HashedNonce* held = take_held()) return held;
    if (m_exit) return nullptr;
    HashedNonce& first = m_slots[0];
    HashedNonce& second = m_slots[1];
    m_exit = intake.next_into(first.fresh, chain, position, ctx);
    if (m_exit) return nullptr;
    m_exit = intake.next_into(second.fresh, chain, position, ctx);
    if (m_exit) {
        first.check = hash_nonce(first.fresh, chain);
        return &first;
    }
    const auto checks = hash_nonces(first.fresh, second.fresh, chain);
    first.check = checks[0];
    second.check = checks[1];
    m_holding = true;
    return &first;
}

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
    const std::size_t count = std::min(n, bytes.size());
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(HEX_DIGITS[bytes[i] >> 4]);
        out.push_back(HEX_DIGITS[bytes[i] & 0xF]);
    }
    return out;
}

std::string header_tail_hex(const HeaderTail& tail) { return hex_prefix(tail, tail.size()); }

std::uint32_t parse_version_bits(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return static_cast<std::uint32_t>(brovand_common::parse_hex_digits(text, 0xFFFFFFFFull).value_or(0));
}

std::uint32_t full_version(std::uint32_t work_version, const std::optional<std::string>& version_bits) {
    if (!version_bits) return work_version;
    return work_version ^ parse_version_bits(*version_bits);
}

Bytes32 chip_target(std::uint64_t difficulty, unsigned pow_scale_bits) {
    return brovand_stratum::v1::difficulty::all_ones_divided(224u + pow_scale_bits, difficulty == 0 ? 256 : difficulty);
}

[[gnu::always_inline]] inline void ShareValidator::count_work(const FreshNonce& fresh, const DispatchChain& chain,
                                                              ShareContext& ctx) {
    if (!chain.active_index) return;
    if (ctx.tracker != nullptr) ctx.tracker->count_nonce(*chain.active_index);
    ++ctx.counters.total_nonces;
    if (ctx.chip_stats != nullptr && fresh.chip.valid)
        ctx.chip_stats->count_nonce(chain.active_index, fresh.chip.index);
}

[[gnu::always_inline]] inline void ShareValidator::push_local_reject(const FreshNonce& fresh, const DispatchChain& chain,
                                                                     const DispatchedWork& work, const Bytes32& hash_be,
                                                                     const Bytes32& target, std::uint8_t reason,
                                                                     std::uint64_t seq, ShareContext& ctx) {
    if (ctx.local_rejects == nullptr) return;
    if (m_pending_ring != ctx.local_rejects) {
        flush_local_rejects();
        m_pending_ring = ctx.local_rejects;
    }
    // One sequence across every kind of entry this validator writes, so the
    // ring's order and gaps read the same whatever mix of rejects it holds.
    m_local_reject_seq = std::max(m_local_reject_seq + 1, seq);
    brovand_api_types::share_validation::LocalRejectEntry& entry = m_pending[m_pending_count];
    entry.seq = m_local_reject_seq;
    entry.timestamp_ms = brovand_common::clock::unix_ms(ctx.clock.wall_now());
    entry.generation_age = ctx.generation > work.generation ? ctx.generation - work.generation : 0;
    std::memcpy(entry.computed_hash_be_first8.data(), hash_be.data(), 8);
    std::memcpy(entry.share_target_be_first8.data(), target.data(), 8);
    entry.nonce = fresh.nonce.nonce;
    entry.work_id = fresh.nonce.work_id;
    entry.fpga_work_id_raw = static_cast<std::uint16_t>((fresh.w1 >> 8) & 0xFFFF);
    entry.chain_id = chain.chain_id;
    entry.chip_index = fresh.nonce.chip_index;
    entry.midstate_idx = fresh.nonce.midstate_index;
    entry.reason = reason;
    if (++m_pending_count == m_pending.size()) flush_local_rejects();
}

namespace {

// What a BM1387 reject's nonce would hash to under the normalisations a
// misread nonce could need, for the first rejects only: kept out of line,
// off the path every reject takes.
[[gnu::noinline]] void log_bm1387_reject(const FreshNonce& fresh, const DispatchedWork& work, std::size_t k,
                                         std::uint8_t reject_num) {
    const std::uint32_t nonce = fresh.nonce.nonce;
    const std::uint32_t version = work.midstate_version(k);
    const BlockHeader header = work.header80(version, nonce);
    const Bytes32& target = work.share_target();
    struct Variant {
        std::uint32_t nonce;
        Bytes32 hash;
        bool meets;
    };
    auto variant = [&](std::uint32_t n) {
        const Bytes32 h = header_hash_be(with_nonce(header, n));
        return Variant{n, h, brovand_stratum::work::hash_meets_target(h, target)};
    };
    const Variant raw = variant(nonce);
    const Variant swapped = variant(std::byteswap(nonce));
    const Variant chip_bits = variant(nonce & 0xFFFFFF03u);
    const Variant chip_core = variant(nonce & 0x80FFFF03u);
    BROVAND_INFO(TARGET,
                 "BM1387 reject diagnostics: compare likely nonce-normalization variants against the pool target",
                 blog::field("reject_num", reject_num), blog::text("job_id", work.job_id()),
                 blog::field("work_id", fresh.nonce.work_id), blog::field("midstate_idx", fresh.nonce.midstate_index),
                 blog::field("chip_index", fresh.nonce.chip_index),
                 blog::display("nonce", hex_lower8_prefixed(nonce)),
                 blog::display("full_version", hex8(version)),
                 blog::display("target_prefix", hex_prefix(target, 8)),
                 blog::display("header_76", hex_prefix(header, 76)),
                 blog::display("raw_hash_prefix", hex_prefix(raw.hash, 8)), blog::field("raw_meets", raw.meets),
                 blog::display("swapped_nonce", hex_lower8_prefixed(swapped.nonce)),
                 blog::display("swapped_hash_prefix", hex_prefix(swapped.hash, 8)),
                 blog::field("swapped_meets", swapped.meets),
                 blog::display("chip_bits_cleared_nonce", hex_lower8_prefixed(chip_bits.nonce)),
                 blog::display("chip_bits_cleared_hash_prefix", hex_prefix(chip_bits.hash, 8)),
                 blog::field("chip_bits_cleared_meets", chip_bits.meets),
                 blog::display("chip_core_bits_cleared_nonce", hex_lower8_prefixed(chip_core.nonce)),
                 blog::display("chip_core_bits_cleared_hash_prefix", hex_prefix(chip_core.hash, 8)),
                 blog::field("chip_core_bits_cleared_meets", chip_core.meets));
}

}  // namespace

// Every legacy reject takes this path: inlined into validate.
[[gnu::always_inline]] inline void ShareValidator::legacy_reject(const FreshNonce& fresh, const DispatchChain& chain,
                                                                 const DispatchedWork& work, std::size_t k,
                                                                 const Bytes32& hash_be, ShareContext& ctx) {
    if (chain.chip_id == 0x1387 && m_bm1387_reject_logs < 5) log_bm1387_reject(fresh, work, k, ++m_bm1387_reject_logs);
    push_local_reject(fresh, chain, work, hash_be, work.share_target(),
                      static_cast<std::uint8_t>(LocalRejectReason::HashAboveTarget),
                      ctx.counters.local_share_rejects_legacy + 1, ctx);
    ++ctx.counters.discarded;
    ++ctx.counters.local_share_rejects_legacy;
}

std::optional<ShareSubmission> ShareValidator::validate(const FreshNonce& fresh, const DispatchChain& chain,
                                                        ShareContext& ctx,
                                                        const brovand_stratum::work::TargetCheck& check) {
    const DispatchedWork& work = *fresh.work;
    const std::uint32_t nonce = fresh.nonce.nonce;

    // 1. Midstate.
    if (work.midstates.empty()) {
        ++ctx.counters.discarded;
        return std::nullopt;
    }
    const std::size_t k = std::min<std::size_t>(work.midstates.size() - 1, fresh.nonce.midstate_index);

    // 2. Version: worked out only for a share or a reject that is logged,
    // and its bits become text only there.

    // 3. Local checks by family. The hash decides twice: against the ticket
    // target the chips were set to (a miss is a hardware error, a pass is
    // work of that difficulty) and against the pool's share target.
    std::optional<double> achieved;
    const std::uint16_t chip_id = chain.chip_id;
    const bool legacy = legacy_family(chip_id);
    // Chips that roll the version themselves hash headers the dispatcher
    // cannot rebuild while the work allows rolling: a miss says nothing
    // about the chip, so their nonces count as work unjudged.
    const bool judged = !(rolls_in_chip(chip_id) && work.version_mask() != 0);
    // `check` is hash_nonce()'s, empty for the families not checked here.
    const bool checked = checked_locally(chip_id);
    // A nonce that meets the pool's target is work the pool takes, whatever
    // the ticket mask said.
    if (checked && !check.meets && judged && ctx.ticket_target != nullptr &&
        !brovand_stratum::work::hash_meets_target(check.hash_be, *ctx.ticket_target)) {
        hardware_error(fresh, chain, work, check.hash_be, ctx);
        return std::nullopt;
    }
    count_work(fresh, chain, ctx);
    if (checked && !check.meets) {
        if (legacy)
            legacy_reject(fresh, chain, work, k, check.hash_be, ctx);
        else if (chip_id == 0x1398)
            bm1398_reject(fresh, chain, work, k, check.hash_be, ctx);
        else {
            push_local_reject(fresh, chain, work, check.hash_be, work.share_target(),
                              static_cast<std::uint8_t>(LocalRejectReason::HashAboveTarget), 0, ctx);
            ++ctx.counters.discarded;
        }
        return std::nullopt;
    }
    if (checked && (legacy || chip_id == 0x1398))
        achieved = brovand::am3_bb_mining::share_difficulty_from_hash(check.hash_be);

    // 4. Rolled-version drop.
    if (rolls_in_chip(chip_id) && work.version_mask() != 0) {
        if (!m_rolled_version_warned) {
            m_rolled_version_warned = true;
            BROVAND_WARN(TARGET,
                         "Dropping rolled-version shares: FPGA WORK_RX path does not yet carry BM1362-family "
                         "version_bits back from solution_id. The chain-UART serial-dispatch path "
                         "(BROVA_AM2_SERIAL_WORK_DISPATCH=1) handles BIP320 correctly; see Phase 7E in "
                         "docs/reviews/2026-05-15-cross-platform-fpga-q2.md.",
                         blog::display("chip_id", fmt::format("0x{:04X}", chip_id)),
                         blog::display("version_mask", hex8(work.version_mask())));
        }
        ++ctx.counters.unsupported_version_drops;
        ++ctx.counters.discarded;
        return std::nullopt;
    }

    // 5. Share.
    ShareSubmission share;
    share.achieved_difficulty = achieved;
    share.worker = std::string(ctx.worker);
    share.job_id = work.job_id();
    share.extranonce2 = work.extranonce2();
    share.ntime = lower_hex8(work.ntime());
    share.nonce = lower_hex8(nonce);
    share.version_bits = work.version_bits(k);
    share.version = work.midstate_version(k);

    const std::uint64_t found = ctx.counters.shares_found;
    // 6. Diagnostics of the first shares.
    if (found < 4) {
        BROVAND_INFO(TARGET,
                     "SHARE_SUBMIT_DIAG[{}]: Complete share data for offline verification. Pool will reconstruct "
                     "header from (job_id, extranonce2, ntime, nonce).",
                     found, blog::field("share_num", found), blog::text("job_id", share.job_id),
                     blog::text("extranonce2", share.extranonce2), blog::text("ntime_hex", share.ntime),
                     blog::text("nonce_hex", share.nonce), blog::display("nonce_raw", hex_lower8_prefixed(nonce)),
                     blog::display("version_bits", debug_optional(share.version_bits)),
                     blog::display("header_tail", header_tail_hex(work.header_tail())),
                     blog::field("work_id", fresh.nonce.work_id), blog::field("midstate_idx", fresh.nonce.midstate_index),
                     blog::field("chip", fresh.nonce.chip_index));
    }
    // 7. First or valid share.
    if (!m_first_share_logged) {
        m_first_share_logged = true;
        const auto elapsed = ctx.clock.now() - ctx.started_at;
        const auto elapsed_s = static_cast<std::uint64_t>(
            std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0));
        BROVAND_INFO(TARGET,
                     "FIRST VALID SHARE! Nonce 0x{} passed full SHA-256d verification AND meets the pool's share "
                     "target. Submitting to pool. {} HW nonces seen, {} discarded (below pool diff), {} seconds "
                     "since mining started.",
                     share.nonce, ctx.counters.nonces_received, ctx.counters.discarded, elapsed_s,
                     blog::text("job_id", share.job_id), blog::text("extranonce2", share.extranonce2),
                     blog::text("ntime", share.ntime), blog::text("nonce", share.nonce),
                     blog::field("shares_found", found), blog::field("total_nonces", ctx.counters.nonces_received),
                     blog::field("elapsed_s", elapsed_s));
    } else {
        BROVAND_INFO(TARGET, "VALID SHARE #{}: passed SHA-256d check — submitting to pool", found,
                     blog::text("job_id", share.job_id), blog::text("extranonce2", share.extranonce2),
                     blog::text("ntime", share.ntime), blog::text("nonce", share.nonce),
                     blog::display("version_bits", debug_optional(share.version_bits)),
                     blog::field("work_id", fresh.nonce.work_id), blog::field("solution_id", fresh.nonce.extra_byte),
                     blog::field("shares_found", found), blog::field("discarded", ctx.counters.discarded));
    }
    return share;
}

void ShareValidator::on_accepted(const FreshNonce& fresh, const DispatchChain& chain, const ShareSubmission& share,
                                 DispatcherCounters& counters) {
    ++counters.shares_submitted;
    BROVAND_DEBUG(TARGET, "Share #{} submitted", counters.shares_submitted, blog::field("chain_id", chain.chain_id),
                  blog::display("nonce", hex8(fresh.nonce.nonce)),
                  blog::field("chip_index", fresh.nonce.chip_index), blog::text("job_id", share.job_id));
}

void ShareValidator::on_closed() { BROVAND_ERROR(TARGET, "Share channel closed — Stratum client gone"); }

void ShareValidator::flush_local_rejects() {
    if (m_pending_count == 0) return;
    const std::lock_guard lock(m_pending_ring->mutex);
    m_pending_ring->ring.push_all(std::span(m_pending.data(), m_pending_count));
    m_pending_count = 0;
}

void ShareValidator::hardware_error(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work,
                                    const Bytes32& hash_be, ShareContext& ctx) {
    ++ctx.counters.hw_errors;
    if (ctx.chain_hw_errors != nullptr && ctx.position < ctx.chain_hw_errors->size())
        ++(*ctx.chain_hw_errors)[ctx.position];
    if (ctx.chip_stats != nullptr && chain.active_index && fresh.chip.valid)
        ctx.chip_stats->count_hardware_error(chain.active_index, fresh.chip.index);
    push_local_reject(fresh, chain, work, hash_be, *ctx.ticket_target,
                      static_cast<std::uint8_t>(LocalRejectReason::HashAboveTicketTarget),
                      0, ctx);
}

namespace {

// The first BM1398 rejects in full, out of line for the same reason.
[[gnu::noinline]] void log_bm1398_reject(const FreshNonce& fresh, const DispatchedWork& work, std::size_t k,
                                         const Bytes32& hash_be, std::uint64_t dispatch_generation,
                                         std::uint8_t reject_num) {
    const std::uint32_t version = work.midstate_version(k);
    const std::optional<std::string> bits = work.version_bits(k);
    const BlockHeader header = work.header80(version, fresh.nonce.nonce);
    BROVAND_INFO(TARGET,
                 "BM1398 local full-header validation rejected a dispatcher candidate share; raw FIFO work-id and "
                 "generation fields included for Wave 0b T2 stale/midstate diagnosis",
                 blog::field("reject_num", reject_num), blog::text("job_id", work.job_id()),
                 blog::field("work_id", fresh.nonce.work_id),
                 blog::display("hw_work_id", fmt::format("0x{:04X}", (fresh.w1 >> 8) & 0xFFFF)),
                 blog::field("work_generation", work.generation), blog::field("dispatch_generation", dispatch_generation),
                 blog::field("midstate_idx", fresh.nonce.midstate_index),
                 blog::display("nonce", hex_lower8_prefixed(fresh.nonce.nonce)),
                 blog::display("version_bits", debug_optional(bits)),
                 blog::display("full_version", hex8(version)),
                 blog::display("midstate_prefix", hex_prefix(work.midstates[k], 8)),
                 blog::display("merkle_root_prefix", hex_prefix(work.merkle_root, 8)),
                 blog::display("header_prefix", hex_prefix(header, 16)),
                 blog::display("hash_prefix", hex_prefix(hash_be, 8)),
                 blog::display("target_prefix", hex_prefix(work.share_target(), 8)));
}

}  // namespace

void ShareValidator::bm1398_reject(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work,
                                   std::size_t k, const Bytes32& hash_be, ShareContext& ctx) {
    if (m_bm1398_reject_logs < 3) log_bm1398_reject(fresh, work, k, hash_be, ctx.generation, ++m_bm1398_reject_logs);
    push_local_reject(fresh, chain, work, hash_be, work.share_target(),
                      static_cast<std::uint8_t>(LocalRejectReason::HashAboveTarget),
                      0, ctx);
    ++ctx.counters.local_header_rejects_bm1398;
    ++ctx.counters.discarded;
}

}  // namespace brovand::work_dispatcher

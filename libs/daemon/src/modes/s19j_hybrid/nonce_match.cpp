/*
 * Turns raw serial bytes from the chips into pool shares. The byte stream is cut into 11-byte
 * frames; each nonce frame is decoded, checked for repeats and rehashed against the works
 * remembered for its slot until one meets its target. Those works sit in one ring per slot, so a
 * work has to be recorded before its nonces can match. A flush empties the history and the
 * duplicate set together, while the counters and the bytes of an unfinished frame survive it.
 */
#include <brovand/modes/s19j_hybrid/nonce_match.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace blog = brovand_common::log;
namespace work = brovand_stratum::work;

namespace brovand::s19j_hybrid_mining {

namespace {

// Clears bits 13 to 28, exactly the 16 bits that a reply's version bits fill once shifted left by
// 13. Mask and shift have to change together.
constexpr std::uint32_t VERSION_KEEP_MASK = 0xE0001FFF;
constexpr std::uint64_t NONCE_LOG_LIMIT = 1000;

using brovand_common::load_le32;
using brovand_common::store_le32;

// The check of a whole header against `target`, from its first block's
// state (written to `midstate`, which the check points at).
work::NonceCheck candidate_check(const work::BlockHeader& header, const work::Bytes32& target,
                                 work::Bytes32& midstate) {
    // Only the first 64 header bytes go in here. The remaining 16 are the tail and, at offset 76,
    // the nonce. The result borrows both `midstate` and `target`, so the caller must keep them
    // alive until the check has run.
    brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
    brovand_common::sha256_compress(state, header.data(), 1);
    midstate = brovand_common::sha256_state_bytes(state);
    work::HeaderTail tail;
    std::memcpy(tail.data(), header.data() + 64, tail.size());
    return work::NonceCheck{&midstate, work::header_tail_words(tail, load_le32(header.data() + 76)), &target, true};
}

}  // namespace

// Takes the two strings out of `w` by moving them, so the caller must not rely on its job id or
// extranonce2 afterwards. The other fields are copied.
HistoryEntry history_entry_from(work::StratumWork& w) {
    HistoryEntry e;
    e.job_id = std::move(w.job_id);
    e.extranonce2 = std::move(w.extranonce2);
    e.ntime = w.ntime();
    e.nbits = w.nbits();
    e.version = w.version;
    e.target = w.target;
    e.prev_hash = w.prev_hash;
    e.merkle_root = w.merkle_root;
    return e;
}

WorkHistory::WorkHistory() {
    // The rings get their full size once, so recording only assigns into existing places.
    for (Slot& s : m_slots) s.ring.resize(DEPTH);
}

void WorkHistory::record(std::uint8_t job_id, HistoryEntry entry) {
    Slot& s = m_slots[index(work_slot(job_id))];
    // A full ring gives up its oldest entry. With start 0 and len DEPTH, start becomes 1 and len
    // DEPTH - 1, so the write below lands on place 0, where the oldest one was.
    if (s.len == DEPTH) {
        s.start = (s.start + 1) % DEPTH;
        --s.len;
    }
    s.ring[(s.start + s.len) % DEPTH] = std::move(entry);
    ++s.len;
}

// Only the positions are reset. Old entries stay in memory until overwritten, but a length of 0
// keeps them out of matching.
void WorkHistory::flush() {
    for (Slot& s : m_slots) {
        s.start = 0;
        s.len = 0;
    }
}

// `i` counts back from the latest entry, 0 being the newest, and must be below the slot's length.
// The reference points into the ring, so a later record may overwrite what it shows.
const HistoryEntry& WorkHistory::newest(std::uint8_t slot, std::size_t i) const {
    const Slot& s = m_slots[index(slot)];
    return s.ring[(s.start + s.len - 1 - i) % DEPTH];
}

// The number of received frames to dump to the log. An unset, empty, malformed or overflowing
// value gives 0, which dumps none: " +25 " reads as 25, but "25x" and "-1" read as 0.
std::uint64_t log_rx_frames_setting() {
    const auto raw = brovand_common::env::var("BROVA_AM2_LOG_RX_FRAMES");
    if (!raw) return 0;
    std::string_view v = *raw;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
        v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Requiring the parser to reach the end is what refuses trailing text such as the x in "25x".
    if (ec != std::errc{} || ptr != v.data() + v.size()) return 0;
    return n;
}

work::BlockHeader rebuild_header(const HistoryEntry& entry, std::span<const std::uint8_t, 4> nonce,
                                 std::uint16_t version_bits) {
    work::BlockHeader h{};
    // For a version of 0x20000000 and version bits 0x0001 the header gets 0x20002000.
    const std::uint32_t version = (entry.version & VERSION_KEEP_MASK) | (std::uint32_t{version_bits} << 13);
    store_le32(h.data(), version);
    std::memcpy(h.data() + 4, entry.prev_hash.data(), 32);
    std::memcpy(h.data() + 36, entry.merkle_root.data(), 32);
    store_le32(h.data() + 68, entry.ntime);
    store_le32(h.data() + 72, entry.nbits);
    // The nonce bytes go in as received, in the same order that on_frame loads as little-endian
    // for its logs and share text.
    std::memcpy(h.data() + 76, nonce.data(), 4);
    return h;
}

NonceMatcher::NonceMatcher(std::uint64_t log_rx_frames, std::string worker)
    : m_log_rx_frames(log_rx_frames), m_worker(std::move(worker)) {
    // A whole read behind the part of a reply left over from the last one
    // (at most 10 bytes), so feeding a read never grows the buffer.
    m_acc.reserve(READ_BUFFER + 11);
}

// Returns false when the key is already present. Collisions move on to the next place, so the
// table must keep at least one empty place or the search would not end; on_frame ensures room by
// clearing the set once it passes MAX_DUPLICATE_KEYS.
bool NonceMatcher::DuplicateSet::insert(std::uint64_t key) {
    // Stored plus one: 0 marks an empty place.
    const std::uint64_t stored = key + 1;
    // Works as a wrap-around only while the table size is a power of two.
    const std::size_t mask = m_keys.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 50) & mask;
    while (m_keys[i] != 0) {
        if (m_keys[i] == stored) return false;
        i = (i + 1) & mask;
    }
    m_keys[i] = stored;
    ++m_size;
    return true;
}

void NonceMatcher::DuplicateSet::clear() {
    std::fill(m_keys.begin(), m_keys.end(), 0);
    m_size = 0;
}

// Both go together: a nonce seen under the old work may be a valid new find under the next, so
// keeping its key would discard it.
void NonceMatcher::flush() {
    m_history.flush();
    m_seen.clear();
}

void NonceMatcher::feed(std::span<const std::uint8_t> bytes, brovand_common::clock::Instant now,
                        std::vector<brovand_stratum::ShareSubmission>& shares) {
    m_acc.insert(m_acc.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    // Each pass looks for the AA 55 preamble, skips whatever precedes it and consumes one frame.
    // Bytes that cannot be decided yet stay in the buffer for the next read.
    while (m_acc.size() - pos >= 2) {
        std::size_t found = m_acc.size();
        for (std::size_t i = pos; i + 1 < m_acc.size(); ++i) {
            if (m_acc[i] == 0xAA && m_acc[i + 1] == 0x55) {
                found = i;
                break;
            }
        }
        if (found == m_acc.size()) {
            // The last byte may be the first half of a preamble split over reads.
            pos = m_acc.size() - 1;
            break;
        }
        pos = found;
        // The frame has begun but is not complete. `pos` stays on its preamble, so the next read
        // continues it.
        if (m_acc.size() - pos < 11) break;
        std::span<const std::uint8_t, 11> frame(m_acc.data() + pos, 11);
        pos += 11;
        on_frame(frame, now, shares);
    }
    // Consumed bytes are removed once, after the loop, because the frame spans handed to on_frame
    // point into this buffer.
    m_acc.erase(m_acc.begin(), m_acc.begin() + static_cast<std::ptrdiff_t>(pos));
}

void NonceMatcher::on_frame(std::span<const std::uint8_t, 11> f, brovand_common::clock::Instant now,
                            std::vector<brovand_stratum::ShareSubmission>& shares) {
    RxCounters& c = m_counters;
    ++c.total_rx_frames;
    const std::uint32_t nonce = load_le32(f.data() + 2);
    // The upper half of byte 7 gives the slot in steps of 8, the lower half the small core. For
    // 0x35 that is slot 0x18 and core 5.
    const std::uint8_t slot = static_cast<std::uint8_t>((f[7] >> 1) & 0x78);
    const std::uint8_t small_core = f[7] & 0x0F;
    // High byte first, unlike the nonce: 0x12 then 0x34 gives 0x1234.
    const auto vbits = static_cast<std::uint16_t>((std::uint16_t{f[8]} << 8) | f[9]);
    const bool is_nonce = (f[10] & 0x80) != 0;
    // Placed before the nonce test so that frames which are not nonces are dumped as well.
    if (c.rx_frames_dumped < m_log_rx_frames) {
        BROVAND_INFO(TARGET, "AM2 RX frame (lab dump)", blog::field("rx_index", c.total_rx_frames),
                     blog::field("len", 11), blog::text("bytes", brovand_hal::serial_chain::hex_bytes(f)),
                     blog::field("parsed", true), blog::field("job_response", is_nonce),
                     blog::text("nonce", fmt::format("0x{:08X}", nonce)), blog::field("job_id", slot),
                     blog::field("small_core", small_core), blog::field("midstate_idx", f[6]),
                     blog::text("version_bits_raw", fmt::format("0x{:04X}", vbits)),
                     blog::text("flags", fmt::format("0x{:02X}", f[10])));
        ++c.rx_frames_dumped;
    }
    if (!is_nonce) return;
    ++c.total_nonces;
    ++c.nonces_5s;
    ++c.window_nonces;
    c.last_nonce_at = now;
    const std::uint32_t rolled = std::uint32_t{vbits} << 13;
    if (c.total_nonces <= NONCE_LOG_LIMIT) {
        BROVAND_INFO(TARGET, "AM2 serial nonce #{}", c.total_nonces,
                     blog::text("nonce", fmt::format("0x{:08X}", nonce)), blog::field("job_id", slot),
                     blog::field("small_core", small_core), blog::text("vbits_delta", fmt::format("0x{:08X}", rolled)));
    }
    const std::size_t depth = m_history.len(slot);
    // Nothing to match against, for example right after a flush. The nonce has been counted but is
    // not entered as seen.
    if (depth == 0) return;
    // The key packs the nonce above bit 24, the slot in bits 16 to 23 and the version bits below.
    // At 56 bits it can never reach the value whose plus-one form would be the empty mark.
    if (!m_seen.insert((std::uint64_t{nonce} << 24) | (std::uint64_t{slot} << 16) | vbits)) return;
    if (c.unique_nonces != std::numeric_limits<std::uint64_t>::max()) ++c.unique_nonces;
    if (m_seen.size() > MAX_DUPLICATE_KEYS) m_seen.clear();

    std::span<const std::uint8_t, 4> nonce_bytes(f.data() + 2, 4);
    // Every work of the slot is a candidate, newest first; their checks are
    // independent, so they are hashed two at a time, which the hardware
    // does in well under the time of two in a row.
    const auto submit = [&](const HistoryEntry& e, const work::BlockHeader& header, const work::TargetCheck& check) {
        // Worker and job strings are copied, because the history entry stays in place for further
        // nonces of the same work.
        brovand_stratum::ShareSubmission share;
        share.achieved_difficulty = brovand::am3_bb_mining::share_difficulty_from_hash(check.hash_be);
        share.worker = m_worker;
        share.job_id = e.job_id;
        share.extranonce2 = e.extranonce2;
        share.ntime = fmt::format("{:08x}", e.ntime);
        share.nonce = fmt::format("{:08x}", nonce);
        // The share carries the rolled bits already shifted, so version bits 0x0001 become
        // "00002000". They are left out when nothing was rolled.
        if (rolled != 0) share.version_bits = fmt::format("{:08x}", rolled);
        share.version = load_le32(header.data());
        ++c.shares_submitted;
        shares.push_back(std::move(share));
    };
    for (std::size_t i = 0; i < depth; i += 2) {
        const HistoryEntry& a = m_history.newest(slot, i);
        const work::BlockHeader header_a = rebuild_header(a, nonce_bytes, vbits);
        // An odd count leaves one work without a partner: with three, 0 and 1 are hashed together
        // and 2 alone.
        if (i + 1 == depth) {
            const work::TargetCheck check = work::header_check(header_a, a.target);
            if (check.meets) submit(a, header_a, check);
            return;
        }
        const HistoryEntry& b = m_history.newest(slot, i + 1);
        const work::BlockHeader header_b = rebuild_header(b, nonce_bytes, vbits);
        // Declared here because both checks point at them until the paired hash returns.
        work::Bytes32 midstate_a;
        work::Bytes32 midstate_b;
        const auto [check_a, check_b] = work::nonce_checks(candidate_check(header_a, a.target, midstate_a),
                                                           candidate_check(header_b, b.target, midstate_b));
        // The newer work is asked first, and the return stops the search, so one nonce yields at
        // most one share.
        if (check_a.meets) {
            submit(a, header_a, check_a);
            return;
        }
        if (check_b.meets) {
            submit(b, header_b, check_b);
            return;
        }
    }
}

}  // namespace brovand::s19j_hybrid_mining

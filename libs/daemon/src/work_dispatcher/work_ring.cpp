/*
 * Keeps what was sent to the chips, hands out work ids and filters repeated nonces. A
 * DispatchedWork sits in the ring under its work id, and next_work_id passes over an id whose
 * record is still too young. NonceDedupSet holds its keys in m_order, sorted by generation; a
 * generation with more than LIST_RUN keys has them in the hash table m_slots as well. Inserting,
 * pruning and rebuilding must keep the two in step, because a lookup picks one of them by the
 * length of the generation's run.
 */
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_common/hex.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace brovand::work_dispatcher {

namespace {

using brovand_common::lower_hex8;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A byte that is not a digit reads as 0.
std::uint8_t hex_value(char c) { return static_cast<std::uint8_t>(std::max(brovand_common::hex_digit_value(c), 0)); }

}  // namespace

// Packing the extranonce2 halves its length: "00ab" becomes two bytes, and an unpaired last digit
// is dropped. The job is shared, not copied, and lives at least as long as this record.
DispatchedWork DispatchedWork::from_stratum(const brovand_stratum::work::StratumWork& work,
                                            std::shared_ptr<const WorkJob> job, std::uint64_t generation,
                                            Instant dispatched_at) {
    DispatchedWork out;
    out.dispatched_at = dispatched_at;
    out.generation = generation;
    out.job = std::move(job);
    out.merkle_root = work.merkle_root;
    out.midstates = work.midstates;
    // The builder gives the extranonce2 as hex; two digits make a byte.
    const std::string& hex = work.extranonce2;
    out.extranonce2_bytes.resize(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.extranonce2_bytes[i / 2] = static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
    return out;
}

std::string DispatchedWork::extranonce2() const {
    std::string out;
    out.reserve(extranonce2_bytes.size() * 2);
    for (const char c : extranonce2_bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.push_back(HEX_DIGITS[b >> 4]);
        out.push_back(HEX_DIGITS[b & 0xF]);
    }
    return out;
}

// The XOR leaves the bits in which midstate k's version differs from the job's: 0x20002000 against
// 0x20000000 gives 0x00002000.
std::optional<std::string> DispatchedWork::version_bits(std::size_t k) const {
    if (!has_version_bits() || k >= midstates.size()) return std::nullopt;
    return lower_hex8(midstate_version(k) ^ job->version);
}

// The record must have a job, which is read unchecked. Its prev_hash is copied as it stands, so it
// must already be in header byte order. The nonce closes the header at bytes 76 to 79.
BlockHeader DispatchedWork::header80(std::uint32_t full_version, std::uint32_t nonce) const {
    BlockHeader h{};
    brovand_common::store_le32(h.data(), full_version);
    std::memcpy(h.data() + 4, job->prev_hash.data(), 32);
    std::memcpy(h.data() + 36, merkle_root.data(), 32);
    brovand_common::store_le32(h.data() + 68, job->ntime);
    brovand_common::store_le32(h.data() + 72, job->nbits);
    brovand_common::store_le32(h.data() + 76, nonce);
    return h;
}

std::vector<std::optional<std::string>> version_bits_strings(std::uint16_t chip_id, std::uint32_t version,
                                                             std::uint32_t version_mask, std::size_t count) {
    // The result has count entries even when nothing rolls; they are then empty. Otherwise entry 0
    // is the version itself and XORs to zero, and each later entry is one rolling step further on.
    std::vector<std::optional<std::string>> out(count);
    if (!rolls_by_midstate(chip_id) || version_mask == 0) return out;
    std::uint32_t d = version;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = lower_hex8(d ^ version);
        d = brovand_stratum::work::next_rolled_version(d, version_mask);
    }
    return out;
}

// ---- ring ------------------------------------------------------------------------------------

std::shared_ptr<const DispatchedWork> WorkRing::get(std::size_t id) const {
    if (id >= m_slots.size()) return nullptr;
    return m_slots[id];
}

void WorkRing::store(std::size_t id, std::shared_ptr<const DispatchedWork> work) {
    if (id < m_slots.size()) m_slots[id] = std::move(work);
}

void WorkRing::clear() {
    // This drops the ring's hold on the records; one that is still held elsewhere stays alive.
    for (auto& slot : m_slots) slot.reset();
}

std::size_t WorkRing::occupied() const noexcept {
    return static_cast<std::size_t>(std::count_if(m_slots.begin(), m_slots.end(), [](const auto& s) { return s != nullptr; }));
}

// Tries ids in cyclic order from the cursor: with mask 127, id 127 is followed by 0. An id whose
// record is younger than WORK_ID_GUARD is passed over, since a nonce still on its way for the old
// work would otherwise be matched to the new. It gives up after as many tries as the ring has
// slots.
std::optional<std::uint16_t> next_work_id(std::uint16_t& cursor, std::uint16_t mask, const WorkRing& ring,
                                          Instant now) {
    const std::size_t n = ring.size();
    for (std::size_t tries = 0; tries < n; ++tries) {
        const auto k = static_cast<std::uint16_t>(cursor & mask);
        cursor = static_cast<std::uint16_t>((k + 1) & mask);
        // An id beyond the ring has no record to protect, so it is handed out without a look at
        // the slots.
        if (k < n) {
            const auto& work = ring.slot(k);
            if (work) {
                // A send time later than now counts as age 0 and stays guarded. Fractions are cut,
                // so 4.9 s counts as 4.
                const auto age = now > work->dispatched_at
                                     ? std::chrono::duration_cast<std::chrono::seconds>(now - work->dispatched_at)
                                     : std::chrono::seconds(0);
                if (age < WORK_ID_GUARD) continue;
            }
        }
        return k;
    }
    return std::nullopt;
}

// ---- duplicate filter ----------------------------------------------------------------------

namespace {

// The added 1 keeps 0 free as the mark of an empty table slot: nonce 0 with midstate 0 packs to 1,
// and nonce 1 with midstate 2 to 0x102 + 1 = 0x103.
std::uint64_t pack(const NonceDedupKey& key) {
    return (static_cast<std::uint64_t>(key.nonce) << 8 | key.midstate) + 1;
}

// The keys of one generation compared in the list; past this many they go
// to the table.
constexpr std::size_t LIST_RUN = 8;
constexpr unsigned INITIAL_TABLE_LOG2 = 6;

}  // namespace

// With 64 slots the shift is 58, so home yields the top six bits, 0 to 63. The slot count must
// stay a power of two, because find wraps with a mask.
NonceDedupSet::NonceDedupSet()
    : m_slots(std::size_t{1} << INITIAL_TABLE_LOG2), m_shift(64 - INITIAL_TABLE_LOG2) {}

// Gives the half-open range of a generation's keys in m_order. For a generation without keys the
// range is empty and marks the place where its first key belongs.
NonceDedupSet::Run NonceDedupSet::run_of(std::uint64_t generation) const {
    const std::size_t n = m_order.size();
    if (n == 0 || m_order.back().generation < generation) return Run{n, n};
    const auto index = [&](auto it) { return static_cast<std::size_t>(it - m_order.begin()); };
    const auto before = [](const Slot& s, std::uint64_t g) { return s.generation < g; };
    if (m_order.back().generation == generation) {
        // The newest generation, nearly always: walk back over its few keys.
        std::size_t first = n - 1;
        // Runs of up to nine keys are measured by walking back, which is enough to tell list from
        // table; longer ones fall to the binary search.
        for (std::size_t steps = 0; steps <= LIST_RUN; ++steps) {
            if (first == 0 || m_order[first - 1].generation != generation) return Run{first, n};
            --first;
        }
        return Run{index(std::lower_bound(m_order.begin(), m_order.end(), generation, before)), n};
    }
    const auto after = [](std::uint64_t g, const Slot& s) { return g < s.generation; };
    const auto first = std::lower_bound(m_order.begin(), m_order.end(), generation, before);
    return Run{index(first), index(std::upper_bound(first, m_order.end(), generation, after))};
}

bool NonceDedupSet::in_run(const Run& run, std::uint64_t packed) const {
    for (std::size_t i = run.first; i < run.end; ++i)
        if (m_order[i].packed == packed) return true;
    return false;
}

// Fibonacci hashing of the packed key mixed with its generation: the top
// bits of the product.
std::size_t NonceDedupSet::home(std::uint64_t generation, std::uint64_t packed) const {
    return static_cast<std::size_t>(((packed ^ generation * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B97F4A7C15ull) >> m_shift);
}

// Returns the key's slot or the empty slot where it would go, so the caller must look at packed.
// The probe ends because table_reserve keeps at least half the slots empty.
std::size_t NonceDedupSet::find(std::uint64_t generation, std::uint64_t packed) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = home(generation, packed);
    while (m_slots[i].packed != 0 && (m_slots[i].packed != packed || m_slots[i].generation != generation))
        i = (i + 1) & mask;
    return i;
}

bool NonceDedupSet::contains(const NonceDedupKey& key) const {
    const std::uint64_t packed = pack(key);
    const Run run = run_of(key.generation);
    if (run.size() > LIST_RUN) return m_slots[find(key.generation, packed)].packed == packed;
    return in_run(run, packed);
}

// Call this before placing keys. With 24 in the table and 9 to come, 33 * 2 = 66 exceeds 64, so
// the table grows to 128 slots.
void NonceDedupSet::table_reserve(std::size_t more) {
    // Load factor at most one half keeps probe runs short.
    std::size_t capacity = m_slots.size();
    while ((m_table_size + more) * 2 > capacity) capacity *= 2;
    if (capacity != m_slots.size()) table_rebuild(capacity);
}

void NonceDedupSet::table_place(const Slot& key) {
    m_slots[find(key.generation, key.packed)] = key;
    ++m_table_size;
}

// Refills the table from m_order, so a key not yet in the list must be placed afterwards. The
// shift has to match the new capacity before find is used: 128 slots give 64 - 7 = 57.
void NonceDedupSet::table_rebuild(std::size_t capacity) {
    m_slots.assign(capacity, Slot{});
    m_shift = static_cast<unsigned>(64 - std::countr_zero(capacity));
    m_table_size = 0;
    // The generations with more keys than the list compares.
    for (std::size_t i = 0; i < m_order.size();) {
        std::size_t end = i + 1;
        while (end < m_order.size() && m_order[end].generation == m_order[i].generation) ++end;
        if (end - i > LIST_RUN)
            for (; i < end; ++i) {
                m_slots[find(m_order[i].generation, m_order[i].packed)] = m_order[i];
                ++m_table_size;
            }
        i = end;
    }
}

// Returns false and changes nothing when the key is already held. The key's own generation may be
// older than generation_now, which serves for pruning alone.
bool NonceDedupSet::insert(const NonceDedupKey& key, std::uint64_t generation_now) {
    const Slot stored{key.generation, pack(key)};
    const std::size_t n = m_order.size();
    if (n == 0 || m_order.back().generation < key.generation) {
        m_order.push_back(stored);
    } else {
        const Run run = run_of(key.generation);
        if (run.size() > LIST_RUN) {
            if (m_slots[find(stored.generation, stored.packed)].packed != 0) return false;
            table_reserve(1);
            table_place(stored);
        } else {
            if (in_run(run, stored.packed)) return false;
            // The generation outgrows the list: its keys move to the table.
            if (run.size() == LIST_RUN) {
                // Room first: a rebuild places only the generations the
                // list has already handed over.
                table_reserve(LIST_RUN + 1);
                // The ninth key takes the generation into the table: eight keys are copied over
                // and the new one joins them. The list keeps them all, since rebuilding and
                // pruning read it.
                for (std::size_t i = run.first; i < run.end; ++i) table_place(m_order[i]);
                table_place(stored);
            }
        }
        // After the generation's other keys, so the list stays in generation order.
        m_order.insert(m_order.begin() + static_cast<std::ptrdiff_t>(run.end), stored);
    }
    if (m_order.size() > DEDUP_PRUNE_ABOVE) {
        // While generation_now is still within the window the threshold is 0 and nothing is
        // pruned. The front key is the oldest, so one comparison tells whether pruning would
        // remove anything.
        const std::uint64_t threshold = generation_now > DEDUP_GENERATIONS ? generation_now - DEDUP_GENERATIONS : 0;
        if (m_order.front().generation < threshold) prune_below(threshold);
    }
    return true;
}

// Emptying a slot is not enough: find stops at the first empty one, so a key further along the
// probe run could no longer be found.
void NonceDedupSet::table_erase(std::size_t hole) {
    const std::size_t mask = m_slots.size() - 1;
    m_slots[hole] = Slot{};
    --m_table_size;
    // Backward-shift deletion: pull later members of the probe run into the hole.
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (m_slots[j].packed == 0) break;
        // Say the hole is at 62 and j has wrapped to 1 in a table of 64: a key with home 63 stays,
        // while one with home 60 moves into the hole.
        const std::size_t h = home(m_slots[j].generation, m_slots[j].packed);
        // Move the key when its home does not lie cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (stays) continue;
        m_slots[hole] = m_slots[j];
        m_slots[j] = Slot{};
        hole = j;
    }
}

// Removes whole generations from the front of the list and returns the number of keys dropped.
// from_table counts those that are in the table too, told by the length of their run.
std::size_t NonceDedupSet::prune_below(std::uint64_t threshold) {
    std::size_t removed = 0;
    std::size_t from_table = 0;
    while (removed < m_order.size() && m_order[removed].generation < threshold) {
        std::size_t end = removed + 1;
        while (end < m_order.size() && m_order[end].generation == m_order[removed].generation) ++end;
        if (end - removed > LIST_RUN) from_table += end - removed;
        removed = end;
    }
    if (removed == 0) return 0;
    // With 100 keys in the table, 24 outgoing ones are erased singly, while 25 lead to a rebuild.
    if (from_table * 4 < m_table_size) {
        // The table comes first, because the keys to erase are read from the front of m_order.
        for (std::size_t i = 0; i < removed;) {
            std::size_t end = i + 1;
            while (end < removed && m_order[end].generation == m_order[i].generation) ++end;
            if (end - i > LIST_RUN)
                for (std::size_t k = i; k < end; ++k) table_erase(find(m_order[k].generation, m_order[k].packed));
            i = end;
        }
        m_order.erase(m_order.begin(), m_order.begin() + static_cast<std::ptrdiff_t>(removed));
    } else {
        // Most of the table's keys go: placing the rest afresh is cheaper
        // than taking each of the others out of its probe run.
        m_order.erase(m_order.begin(), m_order.begin() + static_cast<std::ptrdiff_t>(removed));
        // Must follow the erase above, or the rebuild would put the pruned keys back. It is
        // skipped when none of them were in the table.
        if (from_table > 0) table_rebuild(m_slots.size());
    }
    return removed;
}

}  // namespace brovand::work_dispatcher

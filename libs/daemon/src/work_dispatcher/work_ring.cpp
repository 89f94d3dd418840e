#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_common/hex.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace brovand::work_dispatcher {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex8(std::uint32_t value) {
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = HEX_DIGITS[value & 0xF];
        value >>= 4;
    }
    return out;
}

// A byte that is not a digit reads as 0.
std::uint8_t hex_value(char c) { return static_cast<std::uint8_t>(std::max(brovand_common::hex_digit_value(c), 0)); }

}  // namespace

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

std::optional<std::string> DispatchedWork::version_bits(std::size_t k) const {
    if (!has_version_bits() || k >= midstates.size()) return std::nullopt;
    return hex8(midstate_version(k) ^ job->version);
}

BlockHeader DispatchedWork::header80(std::uint32_t full_version, std::uint32_t nonce) const {
    BlockHeader h{};
    put_le32(h.data(), full_version);
    std::memcpy(h.data() + 4, job->prev_hash.data(), 32);
    std::memcpy(h.data() + 36, merkle_root.data(), 32);
    put_le32(h.data() + 68, job->ntime);
    put_le32(h.data() + 72, job->nbits);
    put_le32(h.data() + 76, nonce);
    return h;
}

std::vector<std::optional<std::string>> version_bits_strings(std::uint16_t chip_id, std::uint32_t version,
                                                             std::uint32_t version_mask, std::size_t count) {
    std::vector<std::optional<std::string>> out(count);
    if (!rolls_by_midstate(chip_id) || version_mask == 0) return out;
    std::uint32_t d = version;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = hex8(d ^ version);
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
    for (auto& slot : m_slots) slot.reset();
}

std::size_t WorkRing::occupied() const noexcept {
    return static_cast<std::size_t>(std::count_if(m_slots.begin(), m_slots.end(), [](const auto& s) { return s != nullptr; }));
}

std::optional<std::uint16_t> next_work_id(std::uint16_t& cursor, std::uint16_t mask, const WorkRing& ring,
                                          Instant now) {
    const std::size_t n = ring.size();
    for (std::size_t tries = 0; tries < n; ++tries) {
        const auto k = static_cast<std::uint16_t>(cursor & mask);
        cursor = static_cast<std::uint16_t>((k + 1) & mask);
        if (k < n) {
            const auto& work = ring.slot(k);
            if (work) {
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

std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

std::uint64_t pack(const NonceDedupKey& key) {
    return (static_cast<std::uint64_t>(key.nonce) << 8 | key.midstate) + 1;
}

// Fibonacci hashing: the top log2(capacity) bits of the key times 2^64 /
// golden ratio. Keys in arithmetic progression, as a chip's nonces can be,
// spread evenly.
std::size_t home_slot(std::uint64_t packed, std::uint32_t capacity) {
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(capacity));
    return static_cast<std::size_t>((packed * 0x9E3779B97F4A7C15ull) >> shift);
}

// The slot holding `packed` in a group's table, or the empty slot where it belongs.
std::size_t group_slot(const std::uint64_t* slots, std::uint32_t capacity, std::uint64_t packed) {
    const std::size_t mask = capacity - 1;
    std::size_t i = home_slot(packed, capacity);
    while (slots[i] != 0 && slots[i] != packed) i = (i + 1) & mask;
    return i;
}

// Min-heap by generation.
bool heap_after(std::uint64_t a, std::uint64_t b) { return a > b; }

constexpr std::size_t INITIAL_DIRECTORY = 16;
constexpr std::uint32_t INITIAL_GROUP = 4;
// A new group starts no larger than this, whatever the one before needed.
constexpr std::uint32_t LARGEST_INITIAL_GROUP = 1u << 16;

}  // namespace

NonceDedupSet::NonceDedupSet() : m_groups(INITIAL_DIRECTORY) {}

std::size_t NonceDedupSet::find_group(std::uint64_t generation) const {
    const std::size_t mask = m_groups.size() - 1;
    std::size_t i = mix64(generation) & mask;
    while (m_groups[i].slots && m_groups[i].generation != generation) i = (i + 1) & mask;
    return i;
}

bool NonceDedupSet::contains(const NonceDedupKey& key) const {
    const Group& g = m_groups[find_group(key.generation)];
    if (!g.slots) return false;
    const std::uint64_t packed = pack(key);
    return g.slots[group_slot(g.slots.get(), g.capacity, packed)] == packed;
}

void NonceDedupSet::grow_directory() {
    std::vector<Group> old = std::move(m_groups);
    m_groups = std::vector<Group>(old.size() * 2);
    for (Group& g : old)
        if (g.slots) m_groups[find_group(g.generation)] = std::move(g);
    m_hot_valid = false;
}

std::size_t NonceDedupSet::group_for(std::uint64_t generation) {
    std::size_t gi = find_group(generation);
    if (!m_groups[gi].slots) {
        // Sized for what the group of the last insert holds: nonces arrive
        // for each work at much the same rate.
        std::uint32_t capacity = INITIAL_GROUP;
        if (m_hot_valid) {
            const std::uint32_t wanted = std::bit_ceil(std::min(m_groups[m_hot].size, LARGEST_INITIAL_GROUP / 2) * 2);
            capacity = std::max(capacity, wanted);
        }
        // Load factor at most one half keeps probes short, here and in each group.
        if ((m_group_count + 1) * 2 > m_groups.size()) {
            grow_directory();
            gi = find_group(generation);
        }
        Group& fresh = m_groups[gi];
        fresh.generation = generation;
        fresh.slots = std::make_unique<std::uint64_t[]>(capacity);
        fresh.capacity = capacity;
        fresh.size = 0;
        ++m_group_count;
        m_generations.push_back(generation);
        std::push_heap(m_generations.begin(), m_generations.end(), heap_after);
    }
    m_hot = gi;
    m_hot_valid = true;
    return gi;
}

void NonceDedupSet::grow_group(Group& g) {
    const std::uint32_t capacity = g.capacity * 2;
    auto slots = std::make_unique<std::uint64_t[]>(capacity);
    for (std::uint32_t i = 0; i < g.capacity; ++i)
        if (g.slots[i] != 0) slots[group_slot(slots.get(), capacity, g.slots[i])] = g.slots[i];
    g.slots = std::move(slots);
    g.capacity = capacity;
}

bool NonceDedupSet::insert(const NonceDedupKey& key, std::uint64_t generation_now) {
    // A run of nonces for one work stays on its group without a call.
    const bool hot = m_hot_valid && m_groups[m_hot].generation == key.generation;
    Group& g = m_groups[hot ? m_hot : group_for(key.generation)];
    const std::uint64_t packed = pack(key);
    std::size_t slot = group_slot(g.slots.get(), g.capacity, packed);
    if (g.slots[slot] == packed) return false;
    if ((static_cast<std::size_t>(g.size) + 1) * 2 > g.capacity) {
        grow_group(g);
        slot = group_slot(g.slots.get(), g.capacity, packed);
    }
    g.slots[slot] = packed;
    ++g.size;
    ++m_size;
    if (m_size > DEDUP_PRUNE_ABOVE) {
        const std::uint64_t threshold = generation_now > DEDUP_GENERATIONS ? generation_now - DEDUP_GENERATIONS : 0;
        if (!m_generations.empty() && m_generations.front() < threshold) prune_below(threshold);
    }
    return true;
}

void NonceDedupSet::erase_group(std::size_t hole) {
    const std::size_t mask = m_groups.size() - 1;
    m_size -= m_groups[hole].size;
    m_groups[hole] = Group{};
    --m_group_count;
    m_hot_valid = false;
    // Backward-shift deletion: pull later members of the probe run into the hole.
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (!m_groups[j].slots) break;
        const std::size_t home = mix64(m_groups[j].generation) & mask;
        // Move the group when its home does not lie cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        m_groups[hole] = std::move(m_groups[j]);
        m_groups[j] = Group{};
        hole = j;
    }
}

std::size_t NonceDedupSet::prune_below(std::uint64_t threshold) {
    const std::size_t before = m_size;
    while (!m_generations.empty() && m_generations.front() < threshold) {
        std::pop_heap(m_generations.begin(), m_generations.end(), heap_after);
        const std::uint64_t generation = m_generations.back();
        m_generations.pop_back();
        const std::size_t gi = find_group(generation);
        if (m_groups[gi].slots) erase_group(gi);
    }
    return before - m_size;
}

}  // namespace brovand::work_dispatcher

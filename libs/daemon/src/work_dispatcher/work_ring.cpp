#include <brovand/work_dispatcher/work_ring.hpp>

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

std::uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

void put_le32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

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

HeaderTail DispatchedWork::header_tail() const {
    HeaderTail tail{};
    std::memcpy(tail.data(), merkle_root.data() + 28, 4);
    put_le32(tail.data() + 4, job->ntime);
    put_le32(tail.data() + 8, job->nbits);
    return tail;
}

bool DispatchedWork::has_version_bits() const {
    return rolls_by_midstate(job->chip_id) && job->version_mask != 0;
}

std::uint32_t DispatchedWork::midstate_version(std::size_t k) const {
    if (!has_version_bits() || k >= midstates.size()) return job->version;
    std::uint32_t v = job->version;
    for (std::size_t i = 0; i < k; ++i) v = brovand_stratum::work::next_rolled_version(v, job->version_mask);
    return v;
}

std::optional<std::string> DispatchedWork::version_bits(std::size_t k) const {
    if (!has_version_bits() || k >= midstates.size()) return std::nullopt;
    return hex8(midstate_version(k) ^ job->version);
}

bool DispatchedWork::has_distinct_versions() const {
    if (!has_version_bits()) return false;
    for (std::size_t k = 1; k < midstates.size(); ++k)
        if (midstate_version(k) != job->version) return true;
    return false;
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

std::uint64_t mix(const NonceDedupKey& key) {
    std::uint64_t x = key.generation * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(key.nonce) << 8) ^
                      key.midstate;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Min-heap by generation.
bool heap_after(const NonceDedupKey& a, const NonceDedupKey& b) { return a.generation > b.generation; }

constexpr std::size_t INITIAL_TABLE = 64;

}  // namespace

NonceDedupSet::NonceDedupSet() : m_table(INITIAL_TABLE) {}

std::size_t NonceDedupSet::find_slot(const NonceDedupKey& key) const {
    const std::size_t mask = m_table.size() - 1;
    std::size_t i = mix(key) & mask;
    while (m_table[i].used != 0) {
        const Entry& e = m_table[i];
        if (e.generation == key.generation && e.nonce == key.nonce && e.midstate == key.midstate) return i;
        i = (i + 1) & mask;
    }
    return i;
}

bool NonceDedupSet::contains(const NonceDedupKey& key) const { return m_table[find_slot(key)].used != 0; }

void NonceDedupSet::grow() {
    std::vector<Entry> old = std::move(m_table);
    m_table.assign(old.size() * 2, Entry{});
    for (const Entry& e : old) {
        if (e.used == 0) continue;
        m_table[find_slot(NonceDedupKey{e.generation, e.nonce, e.midstate})] = e;
    }
}

bool NonceDedupSet::insert(const NonceDedupKey& key, std::uint64_t generation_now) {
    std::size_t slot = find_slot(key);
    if (m_table[slot].used != 0) return false;
    // Load factor at most one half keeps probes short.
    if ((m_size + 1) * 2 > m_table.size()) {
        grow();
        slot = find_slot(key);
    }
    m_table[slot] = Entry{key.generation, key.nonce, key.midstate, 1};
    ++m_size;
    m_heap.push_back(key);
    std::push_heap(m_heap.begin(), m_heap.end(), heap_after);
    if (m_size > DEDUP_PRUNE_ABOVE) {
        const std::uint64_t threshold = generation_now > DEDUP_GENERATIONS ? generation_now - DEDUP_GENERATIONS : 0;
        prune_below(threshold);
    }
    return true;
}

void NonceDedupSet::erase(const NonceDedupKey& key) {
    const std::size_t mask = m_table.size() - 1;
    std::size_t hole = find_slot(key);
    if (m_table[hole].used == 0) return;
    m_table[hole] = Entry{};
    --m_size;
    // Backward-shift deletion: pull later members of the probe run into the hole.
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (m_table[j].used == 0) break;
        const Entry& e = m_table[j];
        const std::size_t home = mix(NonceDedupKey{e.generation, e.nonce, e.midstate}) & mask;
        // Move e when its home does not lie cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        m_table[hole] = e;
        m_table[j] = Entry{};
        hole = j;
    }
}

std::size_t NonceDedupSet::prune_below(std::uint64_t threshold) {
    std::size_t removed = 0;
    while (!m_heap.empty() && m_heap.front().generation < threshold) {
        std::pop_heap(m_heap.begin(), m_heap.end(), heap_after);
        erase(m_heap.back());
        m_heap.pop_back();
        ++removed;
    }
    return removed;
}

}  // namespace brovand::work_dispatcher

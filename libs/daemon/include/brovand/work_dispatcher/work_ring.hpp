#pragma once
// The dispatcher's record of the work it sent: one DispatchedWork per work
// item, kept in a ring of slots indexed by the hardware work id that the
// chips hand back with every nonce, and the duplicate filter for nonces
// matched to that work.
//
// Memory: a 16-bit work-id space keeps 65536 slots alive for minutes, so a
// work item holds only what differs per item (merkle root, midstates,
// extranonce2 bytes); the job's fields are shared, and the version-bits
// strings are derived from version and mask on demand.

#include <brovand_common/byte_order.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_stratum/work.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand::work_dispatcher {

using Bytes32 = brovand_stratum::work::Bytes32;
using HeaderTail = brovand_stratum::work::HeaderTail;
using BlockHeader = brovand_stratum::work::BlockHeader;
using Instant = brovand_common::clock::Instant;

// How long a slot's work is protected from reuse.
inline constexpr std::chrono::seconds WORK_ID_GUARD{5};

// The fields every work item built from one job for one chip family shares.
struct WorkJob {
    std::string job_id;
    // Header order (header bytes 4..35).
    Bytes32 prev_hash{};
    // Big-endian share target.
    Bytes32 share_target{};
    std::uint32_t version = 0;
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
    // The rolling mask of the build (0 for families that roll themselves).
    std::uint32_t version_mask = 0;
    // Chip family the work was built for; decides whether version bits exist.
    std::uint16_t chip_id = 0;
};

// Whether the family's version rolling is done by the dispatcher's midstates.
[[nodiscard]] constexpr bool rolls_by_midstate(std::uint16_t chip_id) noexcept {
    return chip_id == 0x1387 || chip_id == 0x1397 || chip_id == 0x1398;
}

// One work item as sent to a chain; never changed after creation.
struct DispatchedWork {
    Instant dispatched_at{};
    std::uint64_t generation = 0;
    std::shared_ptr<const WorkJob> job;
    // Digest order (header bytes 36..67).
    Bytes32 merkle_root{};
    std::vector<Bytes32> midstates;
    // Raw extranonce2 bytes (not hex).
    std::string extranonce2_bytes;

    // From a built work: copies what differs per item, shares `job`.
    [[nodiscard]] static DispatchedWork from_stratum(const brovand_stratum::work::StratumWork& work,
                                                     std::shared_ptr<const WorkJob> job, std::uint64_t generation,
                                                     Instant dispatched_at);

    [[nodiscard]] const std::string& job_id() const { return job->job_id; }
    [[nodiscard]] std::uint32_t version() const { return job->version; }
    [[nodiscard]] std::uint32_t version_mask() const { return job->version_mask; }
    [[nodiscard]] std::uint32_t ntime() const { return job->ntime; }
    [[nodiscard]] const Bytes32& share_target() const { return job->share_target; }
    [[nodiscard]] const Bytes32& prev_hash() const { return job->prev_hash; }
    // Lower-case hex, as shares carry it.
    [[nodiscard]] std::string extranonce2() const;
    // Last 4 merkle-root bytes, ntime, nbits.
    [[nodiscard]] HeaderTail header_tail() const {
        HeaderTail tail{};
        std::memcpy(tail.data(), merkle_root.data() + 28, 4);
        brovand_common::store_le32(tail.data() + 4, job->ntime);
        brovand_common::store_le32(tail.data() + 8, job->nbits);
        return tail;
    }
    // Whether midstate strings exist at all (legacy families with a mask).
    [[nodiscard]] bool has_version_bits() const { return rolls_by_midstate(job->chip_id) && job->version_mask != 0; }
    // The version midstate k was built with; the work version without bits.
    [[nodiscard]] std::uint32_t midstate_version(std::size_t k) const {
        if (!has_version_bits() || k >= midstates.size()) return job->version;
        std::uint32_t v = job->version;
        for (std::size_t i = 0; i < k; ++i) v = brovand_stratum::work::next_rolled_version(v, job->version_mask);
        return v;
    }
    // Midstate k's version bits (its version XOR the work version) as eight
    // lower-case hex digits; none when the work carries none or k is beyond
    // the midstates.
    [[nodiscard]] std::optional<std::string> version_bits(std::size_t k) const;
    // True when some midstate's bits differ from "00000000".
    [[nodiscard]] bool has_distinct_versions() const {
        // Each midstate's version rolls on from the one before, so a version
        // that does not move at the first step stays the same for all of them.
        if (!has_version_bits() || midstates.size() < 2) return false;
        return brovand_stratum::work::next_rolled_version(job->version, job->version_mask) != job->version;
    }
    // The 80-byte header with `full_version` and `nonce`.
    [[nodiscard]] BlockHeader header80(std::uint32_t full_version, std::uint32_t nonce) const;
};

// The list of version-bits strings of a work: `count` entries, present only
// for BM1387/BM1397/BM1398 with a non-zero mask.
[[nodiscard]] std::vector<std::optional<std::string>> version_bits_strings(std::uint16_t chip_id,
                                                                           std::uint32_t version,
                                                                           std::uint32_t version_mask,
                                                                           std::size_t count);


// The slots, indexed by hardware work id.
class WorkRing {
public:
    explicit WorkRing(std::size_t slots) : m_slots(slots) {}

    [[nodiscard]] std::size_t size() const noexcept { return m_slots.size(); }
    [[nodiscard]] const std::shared_ptr<const DispatchedWork>& slot(std::size_t id) const { return m_slots[id]; }
    // Out of range or empty: null.
    [[nodiscard]] std::shared_ptr<const DispatchedWork> get(std::size_t id) const;
    void store(std::size_t id, std::shared_ptr<const DispatchedWork> work);
    // Drops the ring's references only.
    void clear();
    [[nodiscard]] std::size_t occupied() const noexcept;

private:
    std::vector<std::shared_ptr<const DispatchedWork>> m_slots;
};

// The next slot that may take new work: empty, or holding work at least 5
// whole seconds old. Advances `cursor`; none after one round without luck.
[[nodiscard]] std::optional<std::uint16_t> next_work_id(std::uint16_t& cursor, std::uint16_t mask,
                                                        const WorkRing& ring, Instant now);

// ---- duplicate filter ----------------------------------------------------------------

struct NonceDedupKey {
    std::uint64_t generation = 0;
    std::uint32_t nonce = 0;
    std::uint8_t midstate = 0;
    friend bool operator==(const NonceDedupKey&, const NonceDedupKey&) = default;
};

// Keys above which an insert prunes, and the generations pruning keeps.
inline constexpr std::size_t DEDUP_PRUNE_ABOVE = 4000;
inline constexpr std::uint64_t DEDUP_GENERATIONS = 2048;

// Every key in one list ordered by generation, oldest first; the keys of a
// generation with more than a few of them also in an open-addressing table.
//
// A chain is handed far more work items than it returns nonces, so nearly
// every nonce is for a work item no nonce came for before, and its work went
// out after the work of the nonces before it: the key goes at the list's end
// with one comparison, and nothing else is touched. A generation's few keys
// sit together in the list and are compared there; a generation that gathers
// more (a chip set to an easy ticket, a burst for one work) has them found
// through the table instead. A prune takes keys off the list's front, and
// out of the table only for the generations the table holds. Table slots are
// placed by one multiply, so a chip's nonces in arithmetic progression
// spread evenly.
class NonceDedupSet {
public:
    NonceDedupSet();

    // True when the key was new. A new key that leaves more than 4000 keys
    // prunes every key older than `generation_now` - 2048.
    bool insert(const NonceDedupKey& key, std::uint64_t generation_now);
    [[nodiscard]] bool contains(const NonceDedupKey& key) const;
    [[nodiscard]] std::size_t size() const noexcept { return m_order.size(); }
    // Removes every key whose generation is below `threshold`; the count.
    std::size_t prune_below(std::uint64_t threshold);

private:
    // A key as stored: its generation and (nonce << 8 | midstate) + 1; a
    // table slot whose packed value is 0 is empty.
    struct Slot {
        std::uint64_t generation = 0;
        std::uint64_t packed = 0;
    };
    struct Run {
        std::size_t first = 0;
        std::size_t end = 0;
        [[nodiscard]] std::size_t size() const noexcept { return end - first; }
    };
    // Where `generation`'s keys lie in the list (empty at their place when none).
    [[nodiscard]] Run run_of(std::uint64_t generation) const;
    [[nodiscard]] bool in_run(const Run& run, std::uint64_t packed) const;
    [[nodiscard]] std::size_t home(std::uint64_t generation, std::uint64_t packed) const;
    // The table slot holding the key, or the empty slot where it belongs.
    [[nodiscard]] std::size_t find(std::uint64_t generation, std::uint64_t packed) const;
    // Room in the table for `more` keys.
    void table_reserve(std::size_t more);
    // Places a key known to be missing from the table, with room reserved.
    void table_place(const Slot& key);
    void table_erase(std::size_t index);
    void table_rebuild(std::size_t capacity);

    std::deque<Slot> m_order;
    std::vector<Slot> m_slots;
    unsigned m_shift = 0;
    std::size_t m_table_size = 0;
};

}  // namespace brovand::work_dispatcher

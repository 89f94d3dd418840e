#pragma once
// The bounded list of nonces the dispatcher rejected locally, kept for the
// API. The dispatcher pushes under the ring's mutex; the API lists it.

#include <brovand_api_types/bounded_queue.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace brovand_api_types::share_validation {

inline constexpr std::string_view LOCAL_REJECT_RING_SCHEMA = "brovand-api-types::share_validation::LocalRejectRing v1";

enum class LocalRejectReason : std::uint8_t {
    HashAboveTarget = 0,
    StaleSlot = 1,
    EmptyWorkSlot = 2,
    DuplicateDedupHit = 3,
    MidstateIdxOutOfRange = 4,
    // The hash misses the ticket difficulty the chips were set to: a
    // hardware error of the chip, never work.
    HashAboveTicketTarget = 5,
};

[[nodiscard]] constexpr std::string_view reason_name(LocalRejectReason reason) noexcept {
    switch (reason) {
        case LocalRejectReason::HashAboveTarget: return "hash_above_target";
        case LocalRejectReason::StaleSlot: return "stale_slot";
        case LocalRejectReason::EmptyWorkSlot: return "empty_work_slot";
        case LocalRejectReason::DuplicateDedupHit: return "duplicate_dedup_hit";
        case LocalRejectReason::MidstateIdxOutOfRange: return "midstate_idx_out_of_range";
        case LocalRejectReason::HashAboveTicketTarget: return "hash_above_ticket_target";
    }
    return "";
}

struct LocalRejectEntry {
    std::uint64_t seq = 0;
    std::uint64_t timestamp_ms = 0;
    std::uint64_t generation_age = 0;
    std::array<std::uint8_t, 8> computed_hash_be_first8{};
    std::array<std::uint8_t, 8> share_target_be_first8{};
    std::uint32_t nonce = 0;
    std::uint16_t work_id = 0;
    std::uint16_t fpga_work_id_raw = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
    std::uint8_t midstate_idx = 0;
    std::uint8_t reason = 0;
    friend bool operator==(const LocalRejectEntry&, const LocalRejectEntry&) = default;
};

// The bounded queue of entries, ordered by `seq`, and the count of every
// push. Not locked itself: holders share it as SharedLocalRejectRing.
class LocalRejectRing {
public:
    explicit LocalRejectRing(std::size_t max_entries) : m_queue(max_entries) {}

    // Drops the oldest entry when full, appends, raises highest_seq.
    void push(const LocalRejectEntry& entry) {
        ++m_total_seen;
        m_queue.push(entry);
    }
    // The same as pushing each in turn.
    void push_all(std::span<const LocalRejectEntry> entries) {
        m_total_seen += entries.size();
        m_queue.push_all(entries);
    }

    // Oldest first.
    [[nodiscard]] std::vector<LocalRejectEntry> entries() const { return m_queue.records(); }
    // The newest `n` entries (all when fewer), oldest of them first.
    [[nodiscard]] std::vector<LocalRejectEntry> newest(std::size_t n) const { return m_queue.newest(n); }
    [[nodiscard]] std::size_t size() const noexcept { return m_queue.size(); }
    // Every push, also those whose entries have left the ring.
    [[nodiscard]] std::uint64_t total_seen() const noexcept { return m_total_seen; }
    [[nodiscard]] std::size_t max_entries() const noexcept { return m_queue.limit(); }
    [[nodiscard]] std::uint64_t highest_seq() const noexcept { return m_queue.max_sequence(); }

private:
    BoundedQueue<LocalRejectEntry, &LocalRejectEntry::seq> m_queue;
    std::uint64_t m_total_seen = 0;
};

struct SharedLocalRejectRing {
    explicit SharedLocalRejectRing(std::size_t max_entries) : ring(max_entries) {}
    std::mutex mutex;
    LocalRejectRing ring;
};

}  // namespace brovand_api_types::share_validation

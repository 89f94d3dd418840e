#pragma once
// The receive side of the hybrid serial loops: the history of the work sent
// (per work slot, until its nonces can no longer arrive), the cutting of the
// chain UART stream into 11-byte replies, duplicate suppression and the
// search for the work a nonce belongs to, ending in the share message.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brovand_common/clock.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

// What a share needs of one work sent.
struct HistoryEntry {
    std::string job_id;
    std::string extranonce2;
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
    std::uint32_t version = 0;
    brovand_stratum::work::Bytes32 target{};
    brovand_stratum::work::Bytes32 prev_hash{};
    brovand_stratum::work::Bytes32 merkle_root{};
};

// The entry of a work just built (its texts moved out of it).
[[nodiscard]] HistoryEntry history_entry_from(brovand_stratum::work::StratumWork& work);

// The slot of a job id: job id AND 0x78 (only 0, 8, .., 120 occur).
[[nodiscard]] constexpr std::uint8_t work_slot(std::uint8_t job_id) noexcept {
    return static_cast<std::uint8_t>(job_id & 0x78);
}

// One first-in-first-out queue of 32 entries per work slot in use; all room
// is taken when the history is made, and a flush keeps it.
class WorkHistory {
public:
    static constexpr std::size_t DEPTH = 32;
    static constexpr std::size_t SLOTS = 16;

    WorkHistory();
    // Files the work sent under `job_id`; a full queue drops its oldest.
    void record(std::uint8_t job_id, HistoryEntry entry);
    void flush();
    [[nodiscard]] std::size_t len(std::uint8_t slot) const { return m_slots[index(slot)].len; }
    // Newest first: i = 0 is the last entry recorded in the slot.
    [[nodiscard]] const HistoryEntry& newest(std::uint8_t slot, std::size_t i) const;

private:
    struct Slot {
        std::vector<HistoryEntry> ring;
        std::size_t start = 0;
        std::size_t len = 0;
    };
    [[nodiscard]] static std::size_t index(std::uint8_t slot) noexcept { return (slot >> 3) & 0x0F; }
    std::array<Slot, SLOTS> m_slots;
};

// The counters the receive path advances (the loops report them).
struct RxCounters {
    std::uint64_t total_rx_frames = 0;
    std::uint64_t total_nonces = 0;
    std::uint64_t nonces_5s = 0;
    std::uint64_t unique_nonces = 0;
    std::uint64_t shares_submitted = 0;
    std::uint32_t crc_errors = 0;
    std::uint64_t rx_frames_dumped = 0;
    // Nonces of the open tuner measurement window.
    std::uint64_t window_nonces = 0;
    std::optional<brovand_common::clock::Instant> last_nonce_at;
};

// BROVA_AM2_LOG_RX_FRAMES: trimmed decimal with an optional "+"; 0 when
// unset, empty, malformed or too large.
[[nodiscard]] std::uint64_t log_rx_frames_setting();

// The 80-byte header of `entry` for a nonce reply (nonce bytes as received,
// version bits placed in header bits 13..28).
[[nodiscard]] brovand_stratum::work::BlockHeader rebuild_header(const HistoryEntry& entry,
                                                                std::span<const std::uint8_t, 4> nonce,
                                                                std::uint16_t version_bits);

// The frame cutter, duplicate set and candidate search of one chain.
class NonceMatcher {
public:
    static constexpr std::size_t READ_BUFFER = 512;
    static constexpr std::size_t MAX_DUPLICATE_KEYS = 8192;

    explicit NonceMatcher(std::uint64_t log_rx_frames = 0, std::string worker = {});

    [[nodiscard]] WorkHistory& history() { return m_history; }
    [[nodiscard]] const RxCounters& counters() const { return m_counters; }
    [[nodiscard]] RxCounters& counters() { return m_counters; }
    [[nodiscard]] std::size_t buffered() const { return m_acc.size(); }
    // Clean job: every slot emptied and the duplicate set replaced.
    void flush();

    // Appends `bytes` and cuts every complete frame; each share found is
    // appended to `shares` in arrival order.
    void feed(std::span<const std::uint8_t> bytes, brovand_common::clock::Instant now,
              std::vector<brovand_stratum::ShareSubmission>& shares);

private:
    // (nonce, slot, version bits) of the replies counted as unique: open
    // addressing over room for twice the bound, all taken up front, so a
    // receive tick allocates nothing.
    class DuplicateSet {
    public:
        DuplicateSet() : m_keys(2 * MAX_DUPLICATE_KEYS, 0) {}
        // False when the key was there already.
        bool insert(std::uint64_t key);
        [[nodiscard]] std::size_t size() const { return m_size; }
        void clear();

    private:
        std::vector<std::uint64_t> m_keys;
        std::size_t m_size = 0;
    };
    void on_frame(std::span<const std::uint8_t, 11> frame, brovand_common::clock::Instant now,
                  std::vector<brovand_stratum::ShareSubmission>& shares);

    WorkHistory m_history;
    RxCounters m_counters;
    std::vector<std::uint8_t> m_acc;
    DuplicateSet m_seen;
    std::uint64_t m_log_rx_frames = 0;
    std::string m_worker;
};

}  // namespace brovand::s19j_hybrid_mining

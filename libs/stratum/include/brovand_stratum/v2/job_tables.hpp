#pragma once
// The jobs a Stratum V2 pool announced on our channel and the block they
// build on.
//
// A pool sends jobs (NewMiningJob, NewExtendedMiningJob) and, separately, the
// previous-block hash they extend (SetNewPrevHash). Each table keeps the last
// JOB_TABLE_CAPACITY jobs of our channel, oldest first, so that a later
// SetNewPrevHash can name one of them; nothing replaces an entry, so two
// entries may carry the same job id.

#include <brovand_stratum/v2/framing.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace brovand_stratum::v2::channel {

using framing::Bytes;
using framing::U256;

inline constexpr std::size_t JOB_TABLE_CAPACITY = 16;

// The last accepted SetNewPrevHash of our channel or group.
struct CurrentPrevHash {
    // Header order, as received.
    U256 prev_hash{};
    std::uint32_t channel_id = 0;
    std::uint32_t job_id = 0;
    std::uint32_t min_ntime = 0;
    std::uint32_t nbits = 0;
    friend bool operator==(const CurrentPrevHash&, const CurrentPrevHash&) = default;
};

struct StandardJobEntry {
    std::uint32_t channel_id = 0;
    std::uint32_t job_id = 0;
    std::uint32_t version = 0;
    // As received (digest order).
    U256 merkle_root{};
    bool future_job = false;
    friend bool operator==(const StandardJobEntry&, const StandardJobEntry&) = default;
};

struct ExtendedJobEntry {
    std::vector<U256> merkle_path;
    Bytes coinbase_tx_prefix;
    Bytes coinbase_tx_suffix;
    std::uint32_t channel_id = 0;
    std::uint32_t job_id = 0;
    std::uint32_t version = 0;
    bool future_job = false;
    bool version_rolling_allowed = false;
    friend bool operator==(const ExtendedJobEntry&, const ExtendedJobEntry&) = default;
};

using StandardJobTable = std::deque<StandardJobEntry>;
using ExtendedJobTable = std::deque<ExtendedJobEntry>;

// Drop the first (oldest) entry; nothing when empty.
void remove_oldest_standard_job(StandardJobTable& table);
void remove_oldest_extended_job(ExtendedJobTable& table);

// Keep only entries whose job id is at least `min_job_id` (unsigned compare),
// in their order.
void prune_standard_jobs(StandardJobTable& table, std::uint32_t min_job_id);
void prune_extended_jobs(ExtendedJobTable& table, std::uint32_t min_job_id);

// A deep copy: the table keeps its own entry when a job leaves for mining.
[[nodiscard]] ExtendedJobEntry clone_extended_job(const ExtendedJobEntry& entry);

}  // namespace brovand_stratum::v2::channel

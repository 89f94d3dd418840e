#pragma once
// The recent-share list: the newest share results the pool-state task saw,
// shared between that task and the API behind one mutex.

#include <brovand_common/json.hpp>
#include <brovand_common/sync/broadcast.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api::share_history {

inline constexpr std::size_t RECENT_SHARE_CAPACITY = 64;

// One accepted or rejected share.
struct ShareHistoryEntry {
    std::uint64_t timestamp_ms = 0;
    // "accepted" or "rejected".
    std::string result;
    std::string job_id;
    // Achieved difficulty, only when locally proven.
    std::optional<double> difficulty;
    std::optional<double> target_difficulty;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_msg;
    // The submission's fields, when the pool client handed the share back.
    std::optional<std::string> worker_name;
    std::optional<std::string> nonce;
    std::optional<std::string> ntime;
    std::optional<std::string> extranonce2;
    std::optional<std::string> version_bits;
    std::optional<std::uint32_t> version;
    bool protocol_meta_present = false;

    friend bool operator==(const ShareHistoryEntry&, const ShareHistoryEntry&) = default;
};

// Entries in recording order, oldest first.
class RecentShareHistory {
public:
    // Copies every entry under the lock.
    [[nodiscard]] std::vector<ShareHistoryEntry> snapshot() const;

private:
    friend void push_recent_share(RecentShareHistory& history, ShareHistoryEntry entry);
    mutable std::mutex m_mutex;
    std::vector<ShareHistoryEntry> m_entries;
};

// Drops the oldest entries until 63 remain, then appends: the list never
// holds more than 64.
void push_recent_share(RecentShareHistory& history, ShareHistoryEntry entry);

// Where a mode's pool side leaves its share results for the API: the
// recent-share list and the share-event feed (WebSocket, webhooks, MQTT).
// Either empty: not kept there.
struct ShareFeeds {
    std::shared_ptr<RecentShareHistory> history;
    std::optional<brovand_common::sync::broadcast::Sender<std::string>> mining_sync;
};

// The entry's fields in declaration order; absent values and non-finite
// floats as null.
void write_json(brovand_common::json::Writer& w, const ShareHistoryEntry& entry);

}  // namespace brovand_api::share_history

#include <brovand_api/share_history.hpp>

#include <iterator>
#include <utility>

namespace brovand_api::share_history {

std::vector<ShareHistoryEntry> RecentShareHistory::snapshot() const {
    const std::lock_guard lock(m_mutex);
    return m_entries;
}

void push_recent_share(RecentShareHistory& history, ShareHistoryEntry entry) {
    const std::lock_guard lock(history.m_mutex);
    auto& entries = history.m_entries;
    if (entries.size() >= RECENT_SHARE_CAPACITY) {
        const auto excess = static_cast<std::ptrdiff_t>(entries.size() - (RECENT_SHARE_CAPACITY - 1));
        entries.erase(entries.begin(), std::next(entries.begin(), excess));
    }
    entries.push_back(std::move(entry));
}

void write_json(brovand_common::json::Writer& w, const ShareHistoryEntry& e) {
    w.begin_object()
        .member("timestamp_ms", e.timestamp_ms)
        .member("result", e.result)
        .member("job_id", e.job_id)
        .member("difficulty", e.difficulty)
        .member("target_difficulty", e.target_difficulty)
        .member("error_code", e.error_code)
        .member("error_msg", e.error_msg)
        .member("worker_name", e.worker_name)
        .member("nonce", e.nonce)
        .member("ntime", e.ntime)
        .member("extranonce2", e.extranonce2)
        .member("version_bits", e.version_bits)
        .member("version", e.version)
        .member("protocol_meta_present", e.protocol_meta_present)
        .end_object();
}

}  // namespace brovand_api::share_history

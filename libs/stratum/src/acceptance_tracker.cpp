#include <brovand_stratum/acceptance_tracker.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/clock.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <variant>

namespace brovand_stratum::acceptance_tracker {

AcceptanceTracker::AcceptanceTracker(const brovand_common::clock::Clock& clock, std::chrono::nanoseconds window)
    : m_clock(&clock), m_window(window) {}

bool AcceptanceTracker::expired(Instant now, Instant at) const { return now > at && now - at > m_window; }

void AcceptanceTracker::prune(Instant now) {
    while (!m_samples.empty() && expired(now, m_samples.front().at)) m_samples.pop_front();
}

void AcceptanceTracker::record(bool accepted) { record_at(m_clock->now(), accepted); }
double AcceptanceTracker::acceptance_pct() { return acceptance_pct_at(m_clock->now()); }
std::pair<std::uint32_t, std::uint32_t> AcceptanceTracker::counts() const { return counts_at(m_clock->now()); }

void AcceptanceTracker::record_at(Instant now, bool accepted) {
    prune(now);
    m_samples.push_back(Sample{now, accepted});
}

double AcceptanceTracker::acceptance_pct_at(Instant now) {
    if (m_samples.empty()) return 100.0;
    prune(now);
    if (m_samples.empty()) return 100.0;
    const auto accepted = std::count_if(m_samples.begin(), m_samples.end(), [](const Sample& s) { return s.accepted; });
    return static_cast<double>(accepted) / static_cast<double>(m_samples.size()) * 100.0;
}

std::pair<std::uint32_t, std::uint32_t> AcceptanceTracker::counts_at(Instant now) const {
    std::uint32_t accepted = 0;
    std::uint32_t rejected = 0;
    for (const Sample& s : m_samples) {
        if (expired(now, s.at)) continue;
        if (s.accepted) {
            if (accepted != std::numeric_limits<std::uint32_t>::max()) ++accepted;
        } else if (rejected != std::numeric_limits<std::uint32_t>::max()) {
            ++rejected;
        }
    }
    const std::uint64_t total = std::uint64_t{accepted} + rejected;
    return {accepted, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()))};
}

RejectReason classify_reject(std::int64_t error_code, std::string_view message) {
    // Negative codes wrap far above the range and fall through to the text.
    switch (static_cast<std::uint64_t>(error_code) - 21U) {
        case 0: return RejectReason::Stale;
        case 1: return RejectReason::Duplicate;
        case 2: return RejectReason::LowDifficulty;
        case 3:
        case 4: return RejectReason::Unauthorized;
        default: break;
    }
    const std::string lower = brovand_common::ascii_case::to_lower(message);
    struct Rule {
        std::array<std::string_view, 3> needles;
        RejectReason reason;
    };
    static constexpr Rule RULES[] = {
        {{"low difficulty", "low diff", "below target"}, RejectReason::LowDifficulty},
        {{"job not found", "stale", "unknown job"}, RejectReason::Stale},
        {{"duplicate", {}, {}}, RejectReason::Duplicate},
        {{"above target", "high hash", "above the target"}, RejectReason::AboveTarget},
        {{"unauthorized", "not authorized", "not subscribed"}, RejectReason::Unauthorized},
    };
    for (const Rule& rule : RULES) {
        for (std::string_view needle : rule.needles) {
            if (!needle.empty() && lower.find(needle) != std::string::npos) return rule.reason;
        }
    }
    return RejectReason::Other;
}

void PoolSessionTelemetry::apply_event(const StratumEvent& event) {
    using E = StratumEvent;
    PoolSessionTelemetry& t = *this;
    std::visit(
        [&t](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::StateChanged>) {
                t.state = e.state;
                // The V2 figures are those of the running connection: once
                // it has ended none are shown until the next one's handshake
                // publishes its own. The protocol stays: the pool is still V2.
                if (e.state == PoolConnectionState::Disconnected) t.sv2_session.reset();
            } else if constexpr (std::is_same_v<T, E::ShareRejected>) {
                auto& counter = t.rejects_by_reason[static_cast<std::size_t>(classify_reject(e.error_code, e.error))];
                if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
                t.reject_reason_counts_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::PoolFailover>) {
                t.failover = e.status;
                t.failover_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::HashrateSplit>) {
                t.hashrate_split = e.status;
                t.hashrate_split_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::Latency>) {
                t.latency_ms = e.latency_ms;
                t.latency_ms_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::Donation>) {
                t.donation_remaining_s = e.remaining_s;
                t.donation_percent = e.percent;
                t.donating = e.donating;
                t.donation_active_url = e.active_url;
                t.donation_active_worker = e.active_worker;
                t.donation_pool_index = e.pool_index;
                t.donation_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::AutoFallback>) {
                t.auto_fallback_active = e.active;
                if (e.active) {
                    t.auto_retry_sv2_after_s = e.retry_after_s;
                    t.auto_fallback_reason = e.reason;
                    t.sv2_session_active = false;
                    t.sv2_session.reset();
                    t.sv2_session_source = SOURCE_STRATUM_STATUS;
                    t.sv2_session_active_source = SOURCE_STRATUM_STATUS;
                } else {
                    t.auto_retry_sv2_after_s.reset();
                    t.auto_fallback_reason.reset();
                }
                t.auto_fallback_source = SOURCE_STRATUM_STATUS;
            } else if constexpr (std::is_same_v<T, E::LocalAccounting>) {
                t.rolling_acceptance_pct_30min = e.acceptance_pct;
                t.rolling_accepted = e.accepted;
                t.rolling_total = e.total;
                t.rolling_acceptance_source = SOURCE_LOCAL_ACCOUNTING;
            } else if constexpr (std::is_same_v<T, E::Sv2Session>) {
                t.sv2_session_active = true;
                t.sv2_session = e.stats;
                t.sv2_session_source = SOURCE_STRATUM_STATUS;
                t.sv2_session_active_source = SOURCE_STRATUM_STATUS;
            }
            // Difficulty, accepted shares, pool messages, reconnect requests
            // and the Job Declaration events change nothing here.
        },
        event.kind);
}

}  // namespace brovand_stratum::acceptance_tracker

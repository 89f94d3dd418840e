#pragma once
// The V1 client's status record: the only client state read outside the
// client's task. Writers lock it for a few field updates at a time and never
// across a queue send or any other wait, so a plain mutex serves: a holder
// never suspends, and readers on the reactor wait microseconds at most.

#include <brovand_stratum/events.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace brovand_stratum::v1::client {

// One client.show_message from a pool.
struct OperatorMessage {
    std::uint64_t unix_ms = 0;
    std::string pool_url;
    std::string text;
    friend bool operator==(const OperatorMessage&, const OperatorMessage&) = default;
};

inline constexpr std::size_t OPERATOR_MESSAGE_HISTORY = 16;

struct SharedPoolStatus {
    bool connected = false;
    std::uint32_t active_pool_index = 0;
    double difficulty = 0.0;
    // The last OPERATOR_MESSAGE_HISTORY messages, oldest first.
    std::deque<OperatorMessage> operator_messages;
    std::uint64_t jobs = 0;
    std::uint64_t shares_submitted = 0;
    std::uint64_t donation_shares_submitted = 0;
    std::uint64_t split_secondary_shares_submitted = 0;
    std::uint64_t pending_submits = 0;
    std::uint64_t pending_submits_dropped_total = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    double acceptance_pct = 100.0;
    std::uint32_t window_accepted = 0;
    std::uint32_t window_total = 0;
    std::uint64_t last_submit_latency_ms = 0;
    std::optional<std::uint32_t> last_submit_latency_ms_u32;
    // One entry per configured pool: 0 primary, 1 and 2 the failover pools.
    std::vector<std::optional<std::uint32_t>> pool_latency_ms;
    std::optional<PoolFailoverStatus> failover;
    HashrateSplitStatus hashrate_split;
    bool donating = false;
    std::string donation_active_url;
    std::string donation_active_worker;
    std::uint32_t donation_pool_index = 0;

    // Appends, dropping the oldest beyond the history's length.
    void push_operator_message(OperatorMessage message);
};

// The record with its lock, shared by reference counting.
class SharedPoolStatusCell {
public:
    // Runs `f` on the record under the lock and returns its result. `f` must
    // not wait on anything.
    template <class F>
    auto with(F&& f) -> std::invoke_result_t<F&, SharedPoolStatus&> {
        std::lock_guard lock(m_mutex);
        return f(m_status);
    }

    // A copy taken under the lock.
    [[nodiscard]] SharedPoolStatus snapshot() {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

private:
    std::mutex m_mutex;
    SharedPoolStatus m_status;
};

using SharedPoolStatusHandle = std::shared_ptr<SharedPoolStatusCell>;

[[nodiscard]] inline SharedPoolStatusHandle make_shared_pool_status() {
    return std::make_shared<SharedPoolStatusCell>();
}

}  // namespace brovand_stratum::v1::client

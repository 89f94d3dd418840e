#pragma once
// The queue of chip work commands between the mining loop and the chain's
// I/O thread, and the I/O thread's send stage that frames and writes them.
//
// An entry is the work command alone; the send stage adds 55 AA in front and
// the CRC-16 of the command behind (high byte first).

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

using WorkBody = std::vector<std::uint8_t>;

class WorkQueue {
public:
    explicit WorkQueue(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    // Appends; a full queue gives up its oldest entry first (returned).
    std::optional<WorkBody> push(WorkBody body);
    [[nodiscard]] std::optional<WorkBody> pop_front();
    void clear();
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }

private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<WorkBody> m_items;
};

// 55 AA, the body, CRC-16/CCITT-FALSE of the body (high byte first).
[[nodiscard]] std::vector<std::uint8_t> work_frame(std::span<const std::uint8_t> body);

// Writes up to `limit` queued bodies, oldest first, one frame per body, and
// counts each written frame in `sent`. True: go on (limit reached, queue
// empty, or limit 0). False: a write failed (logged); that body is gone and
// the rest stay queued.
[[nodiscard]] bool send_queued_work(WorkQueue& queue, brovand_hal::serial_chain::SerialChainBackend& chain,
                                    std::uint32_t limit, std::uint64_t& sent);

}  // namespace brovand::serial_mining

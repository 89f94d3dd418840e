#pragma once
// First-in-first-out ring of sequenced records that keeps at most `limit`
// of them and remembers the largest sequence it has seen. The owner (the work
// dispatcher) guards it with its own mutex.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace brovand_api_types {

template <class T>
concept Sequenced = requires(const T& t) {
    { t.sequence } -> std::convertible_to<std::uint64_t>;
};

template <Sequenced T>
class BoundedQueue {
public:
    // A limit of 0 is taken as 1: the queue always keeps the newest record.
    explicit BoundedQueue(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 1)) {}

    // Drops the oldest record when full, appends `record`, and raises the
    // largest sequence seen; an older sequence leaves it unchanged.
    void push(T record) {
        if (m_records.size() >= m_limit) m_records.pop_front();
        const std::uint64_t seq = record.sequence;
        m_records.push_back(std::move(record));
        m_max_sequence = std::max(m_max_sequence, seq);
    }

    [[nodiscard]] const std::deque<T>& records() const { return m_records; }
    [[nodiscard]] std::uint64_t max_sequence() const { return m_max_sequence; }
    [[nodiscard]] std::size_t limit() const { return m_limit; }

private:
    std::deque<T> m_records;
    std::uint64_t m_max_sequence = 0;
    std::size_t m_limit;
};

}  // namespace brovand_api_types

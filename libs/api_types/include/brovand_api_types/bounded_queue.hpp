#pragma once
// First-in-first-out ring of sequenced records that keeps at most `limit`
// of them and remembers the largest sequence it has seen. The records live
// in one buffer sized at creation, so a push never allocates. Not locked
// itself: the owner (the work dispatcher) guards it with its own mutex.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brovand_api_types {

template <class T, auto Seq>
concept SequencedBy = requires(const T& t) {
    { t.*Seq } -> std::convertible_to<std::uint64_t>;
};

// `Seq` names the record's sequence member.
template <class T, auto Seq = &T::sequence>
    requires SequencedBy<T, Seq>
class BoundedQueue {
public:
    // A limit of 0 is taken as 1: the queue always keeps the newest record.
    explicit BoundedQueue(std::size_t limit) : m_buffer(std::max<std::size_t>(limit, 1)) {}

    // Drops the oldest record when full, appends `record`, and raises the
    // largest sequence seen; an older sequence leaves it unchanged.
    void push(T record) {
        m_max_sequence = std::max<std::uint64_t>(m_max_sequence, record.*Seq);
        m_buffer[(m_head + m_count) % m_buffer.size()] = std::move(record);
        if (m_count < m_buffer.size()) {
            ++m_count;
        } else {
            m_head = (m_head + 1) % m_buffer.size();
        }
    }

    // Oldest first.
    [[nodiscard]] std::vector<T> records() const { return newest(m_count); }
    // The newest `n` records (all when fewer), oldest of them first.
    [[nodiscard]] std::vector<T> newest(std::size_t n) const {
        n = std::min(n, m_count);
        std::vector<T> out;
        out.reserve(n);
        for (std::size_t i = m_count - n; i < m_count; ++i) out.push_back(m_buffer[(m_head + i) % m_buffer.size()]);
        return out;
    }
    [[nodiscard]] std::size_t size() const noexcept { return m_count; }
    [[nodiscard]] std::uint64_t max_sequence() const noexcept { return m_max_sequence; }
    [[nodiscard]] std::size_t limit() const noexcept { return m_buffer.size(); }

private:
    std::vector<T> m_buffer;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::uint64_t m_max_sequence = 0;
};

}  // namespace brovand_api_types

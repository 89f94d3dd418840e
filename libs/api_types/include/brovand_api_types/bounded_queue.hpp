#pragma once
// First-in-first-out ring of sequenced records that keeps at most `limit`
// of them and remembers the largest sequence it has seen. The records live
// in one buffer sized at creation, so a push never allocates. Not locked
// itself: the owner (the work dispatcher) guards it with its own mutex.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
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
    // Indices wrap by one subtraction: the local-reject ring takes a push
    // per rejected nonce, and a division by the run-time size costs more
    // than the rest of the push. The record is copied or moved straight
    // into its slot: a copy through the stack first stalls on store
    // forwarding.
    void push(const T& record) {
        m_max_sequence = std::max<std::uint64_t>(m_max_sequence, record.*Seq);
        m_buffer[wrap(m_head + m_count)] = record;
        advance();
    }
    void push(T&& record) {
        m_max_sequence = std::max<std::uint64_t>(m_max_sequence, record.*Seq);
        m_buffer[wrap(m_head + m_count)] = std::move(record);
        advance();
    }

    // The same as pushing each of `records` in turn, copied in at most two
    // runs: the local-reject ring takes its entries a batch at a time.
    void push_all(std::span<const T> records) {
        for (const T& record : records) m_max_sequence = std::max<std::uint64_t>(m_max_sequence, record.*Seq);
        const std::size_t size = m_buffer.size();
        if (records.size() >= size) {
            // Only the newest fill the ring, oldest of them at its head.
            std::copy(records.end() - static_cast<std::ptrdiff_t>(size), records.end(), m_buffer.begin());
            m_head = 0;
            m_count = size;
            return;
        }
        const std::size_t end = wrap(m_head + m_count);
        const std::size_t first = std::min(records.size(), size - end);
        std::copy(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(first),
                  m_buffer.begin() + static_cast<std::ptrdiff_t>(end));
        std::copy(records.begin() + static_cast<std::ptrdiff_t>(first), records.end(), m_buffer.begin());
        const std::size_t total = m_count + records.size();
        if (total <= size) {
            m_count = total;
        } else {
            m_head = wrap(m_head + (total - size));
            m_count = size;
        }
    }

    // Oldest first.
    [[nodiscard]] std::vector<T> records() const { return newest(m_count); }
    // The newest `n` records (all when fewer), oldest of them first.
    [[nodiscard]] std::vector<T> newest(std::size_t n) const {
        n = std::min(n, m_count);
        std::vector<T> out;
        out.reserve(n);
        for (std::size_t i = m_count - n; i < m_count; ++i) out.push_back(m_buffer[wrap(m_head + i)]);
        return out;
    }
    [[nodiscard]] std::size_t size() const noexcept { return m_count; }
    [[nodiscard]] std::uint64_t max_sequence() const noexcept { return m_max_sequence; }
    [[nodiscard]] std::size_t limit() const noexcept { return m_buffer.size(); }

private:
    // The slot at the end now holds a record: the count grows, or the
    // oldest record, overwritten, leaves.
    void advance() {
        if (m_count < m_buffer.size()) {
            ++m_count;
        } else {
            m_head = wrap(m_head + 1);
        }
    }

    // An index below twice the size, brought into the buffer.
    [[nodiscard]] std::size_t wrap(std::size_t i) const noexcept {
        return i < m_buffer.size() ? i : i - m_buffer.size();
    }

    std::vector<T> m_buffer;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::uint64_t m_max_sequence = 0;
};

}  // namespace brovand_api_types

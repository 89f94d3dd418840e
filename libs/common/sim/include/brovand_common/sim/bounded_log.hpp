#pragma once
// What a simulated device saw, kept for tests to inspect: the newest
// `capacity` entries. A simulated unit that mines for hours (brovand-sim, a
// soak) would otherwise keep every register access and bus transfer it ever
// served, and its memory would grow without end. Tests that inspect a log
// stay far below the default capacity.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace brovand_common::sim {

// Set once at the start of a process that runs a simulated unit for hours
// (brovand-sim): every log made afterwards keeps at most LONG_RUN_CAPACITY
// records, so the unit's memory levels off within minutes. Tests leave it
// off and keep the larger capacities they inspect.
[[nodiscard]] inline std::atomic<bool>& long_running_unit() {
    static std::atomic<bool> on{false};
    return on;
}
inline constexpr std::size_t LONG_RUN_CAPACITY = 4096;
// The cap itself, LONG_RUN_CAPACITY unless the process chose another before
// it built its unit: a log a device adds to a few times a minute takes an
// hour to fill 4096 records, and until full it grows.
[[nodiscard]] inline std::atomic<std::size_t>& long_run_capacity() {
    static std::atomic<std::size_t> capacity{LONG_RUN_CAPACITY};
    return capacity;
}

// Sets the process's long-run switches for a test case and puts them back.
class ScopedLongRun {
public:
    ScopedLongRun(bool on, std::size_t capacity)
        : m_on(long_running_unit().exchange(on)), m_capacity(long_run_capacity().exchange(capacity)) {}
    ~ScopedLongRun() {
        long_running_unit().store(m_on);
        long_run_capacity().store(m_capacity);
    }
    ScopedLongRun(const ScopedLongRun&) = delete;
    ScopedLongRun& operator=(const ScopedLongRun&) = delete;

private:
    bool m_on;
    std::size_t m_capacity;
};

// For a record kept in a plain vector (an API that hands the vector out):
// in a long-running unit, once it holds twice the cap, the older half goes.
template <class T>
void keep_newest_in_long_run(std::vector<T>& records) {
    if (!long_running_unit().load()) return;
    const std::size_t cap = std::max<std::size_t>(1, long_run_capacity().load());
    if (records.size() < 2 * cap) return;
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(cap));
}

template <class T>
class BoundedLog {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{1} << 18;

    explicit BoundedLog(std::size_t capacity = DEFAULT_CAPACITY)
        : m_capacity(std::max<std::size_t>(
              1, long_running_unit().load() ? std::min(capacity, long_run_capacity().load()) : capacity)) {}

    void push_back(T entry) {
        if (m_items.size() == m_capacity) {
            m_items.pop_front();
            ++m_dropped;
        }
        m_items.push_back(std::move(entry));
    }
    void clear() {
        m_items.clear();
        m_dropped = 0;
    }

    [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(m_items.begin(), m_items.end()); }
    [[nodiscard]] auto begin() const { return m_items.begin(); }
    [[nodiscard]] auto end() const { return m_items.end(); }
    [[nodiscard]] std::size_t size() const { return m_items.size(); }
    [[nodiscard]] bool empty() const { return m_items.empty(); }
    [[nodiscard]] const T& back() const { return m_items.back(); }
    // Entries pushed out by newer ones since the last clear.
    [[nodiscard]] std::size_t dropped() const { return m_dropped; }

private:
    std::size_t m_capacity;
    std::deque<T> m_items;
    std::size_t m_dropped = 0;
};

}  // namespace brovand_common::sim

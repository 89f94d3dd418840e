#pragma once
// The store behind the rolling-metrics routes: the newest 600 samples and a
// byte kept beside each, in rings allocated whole when the store is made so
// that adding a sample never allocates.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brovand_api::routes::rolling_metrics {

inline constexpr std::size_t ROLLING_METRICS_CAPACITY = 600;

// One sample; the rolling-metrics routes decide what it carries beyond its
// time.
struct RollingSample {
    std::uint64_t timestamp_ms = 0;
    friend bool operator==(const RollingSample&, const RollingSample&) = default;
};

class RollingMetrics {
public:
    RollingMetrics();

    // Drops the oldest sample (and its byte) when full; never allocates.
    void push(const RollingSample& sample, std::uint8_t byte);
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }
    // The i-th oldest sample and its byte; i < size().
    [[nodiscard]] const RollingSample& sample(std::size_t i) const { return m_samples[slot(i)]; }
    [[nodiscard]] std::uint8_t byte(std::size_t i) const { return m_bytes[slot(i)]; }

private:
    [[nodiscard]] std::size_t slot(std::size_t i) const { return (m_head + i) % m_capacity; }

    std::vector<RollingSample> m_samples;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_capacity = ROLLING_METRICS_CAPACITY;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

struct SharedRollingMetrics {
    std::mutex lock;
    RollingMetrics metrics;  // guarded by `lock`
};

// The process's one store, made on first use (exactly once, also when two
// requests arrive together) and kept until exit.
[[nodiscard]] SharedRollingMetrics& shared_rolling_metrics();

}  // namespace brovand_api::routes::rolling_metrics

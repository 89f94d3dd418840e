#pragma once
// The store behind the rolling-metrics routes: the newest 600 samples and a
// byte kept beside each, in rings allocated whole when the store is made so
// that adding a sample never allocates.

#include <brovand_api/http/types.hpp>
#include <brovand_api_types/metrics_csv.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

namespace brovand_api::routes::rolling_metrics {

inline constexpr std::size_t ROLLING_METRICS_CAPACITY = 600;

// One sample: a row of the metrics CSV.
using RollingSample = brovand_api_types::metrics_csv::MetricsCsvSample;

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
    // Guarded by `lock`: the samples with their error-rate flags (1 = the
    // row's error_rate is a real value), and the cumulative share counters
    // the last sample saw.
    RollingMetrics metrics;
    std::uint64_t previous_accepted = 0;
    std::uint64_t previous_rejected = 0;
    bool previous_known = false;
};

// The process's one store, made on first use (exactly once, also when two
// requests arrive together) and kept until exit.
[[nodiscard]] SharedRollingMetrics& shared_rolling_metrics();

// A sample of the live state without its deltas, with the cumulative share
// counters the deltas are taken from.
struct CollectedSample {
    RollingSample row;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
};
[[nodiscard]] CollectedSample collect_sample(const AppState& state, std::uint64_t now_ms);

// Adds one sample to the store (deltas from the previous one); with the
// store's lock held.
void push_sample(SharedRollingMetrics& store, CollectedSample sample);

struct RollingWindowSummary {
    std::uint64_t window_s = 0;
    std::uint64_t sample_count = 0;
    float avg_hashrate_ths = 0.0F;
    float avg_wall_watts = 0.0F;
    std::uint64_t wall_power_sample_count = 0;
    std::uint64_t wall_power_measured_sample_count = 0;
    std::uint64_t wall_power_modeled_sample_count = 0;
    std::uint64_t wall_power_unavailable_sample_count = 0;
    float avg_max_chip_temp_c = 0.0F;
    float avg_error_rate = 0.0F;
    bool avg_error_rate_available = false;
    std::uint64_t error_rate_sample_count = 0;
    std::string_view error_rate_source = "unavailable";
    float avg_max_fan_pwm = 0.0F;
    std::uint32_t accepted_shares = 0;
    std::uint32_t rejected_shares = 0;
};
// With the store's lock held.
[[nodiscard]] RollingWindowSummary summarize_window(const RollingMetrics& metrics, std::uint64_t now_ms,
                                                    std::uint64_t window_ms);
[[nodiscard]] std::string render_rolling_csv(const RollingMetrics& metrics);

[[nodiscard]] http::Response get_rolling_metrics(http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] http::Response get_rolling_metrics_csv(http::Request request, std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList rolling_metrics_routes();

}  // namespace brovand_api::routes::rolling_metrics

#include <brovand_api/routes/metrics/rolling_metrics.hpp>

#include <brovand_api/types/preset_slugs.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::rolling_metrics {

RollingMetrics::RollingMetrics() : m_samples(ROLLING_METRICS_CAPACITY), m_bytes(ROLLING_METRICS_CAPACITY, 0) {}

void RollingMetrics::push(const RollingSample& sample, std::uint8_t byte) {
    if (m_size < m_capacity) {
        const std::size_t at = slot(m_size);
        m_samples[at] = sample;
        m_bytes[at] = byte;
        ++m_size;
        return;
    }
    m_samples[m_head] = sample;
    m_bytes[m_head] = byte;
    m_head = (m_head + 1) % m_capacity;
}

SharedRollingMetrics& shared_rolling_metrics() {
    // The routes share one history for the process's whole life.
    static SharedRollingMetrics store;
    return store;
}

}  // namespace brovand_api::routes::rolling_metrics

namespace brovand_api::types {

void serialize_supported_preset_slugs(nlohmann::ordered_json& summary, const std::vector<std::string>& slugs) {
    summary["supported_preset_slugs"] = nlohmann::ordered_json::array();
    for (const auto& slug : slugs) summary["supported_preset_slugs"].push_back(slug);
}

}  // namespace brovand_api::types

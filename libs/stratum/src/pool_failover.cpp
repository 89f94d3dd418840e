#include <brovand_stratum/pool_failover.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

namespace brovand_stratum::pool_failover {

std::string FailoverAction::debug() const {
    if (!reconnect) return "NoOp";
    return fmt::format("Reconnect {{ pool_index: {}, backoff_seconds: {} }}", reconnect->pool_index,
                       reconnect->backoff_seconds);
}

PoolFailoverFsm::PoolFailoverFsm(std::uint32_t pool_count) : m_pools(pool_count) {}

StepResult PoolFailoverFsm::step(std::uint32_t active) {
    const auto n = static_cast<std::uint32_t>(m_pools.size());
    if (!(m_has_active && m_active_index == active) && active < n) {
        m_pools[active].seen = true;
        m_pools[active].consecutive_failures = 0;
        m_active_index = active;
        m_has_active = true;
    }
    StepResult out;
    if (active < n) {
        PoolHealth& pool = m_pools[active];
        if (pool.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++pool.consecutive_failures;
        pool.seen = true;
        out.action.reconnect = FailoverAction::Reconnect{
            active, m_backoff ? std::min<std::uint32_t>(pool.consecutive_failures, 4) : 0};
    }
    if ((m_has_active || active < n) && m_active_index < n) out.selection = m_active_index;
    return out;
}

bool fsm_drive_enabled(bool drive) {
    if (drive) return true;
    const auto value = brovand_common::env::var("BROVA_POOL_FAILOVER_FSM_DRIVE");
    if (!value) return false;
    std::string_view v = *value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    const std::string lower = brovand_common::ascii_case::to_lower(v);
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

}  // namespace brovand_stratum::pool_failover

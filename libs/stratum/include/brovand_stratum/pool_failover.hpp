#pragma once
// The smart-failover state machine of the V1 client. It watches the session
// failures the client reports and recommends a pool; in shadow mode the
// recommendation is only logged next to the shipped failover rules, armed it
// replaces the client's pool index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_stratum::pool_failover {

struct PoolHealth {
    std::uint32_t consecutive_failures = 0;
    bool seen = false;
    friend bool operator==(const PoolHealth&, const PoolHealth&) = default;
};

struct FailoverAction {
    struct NoOp {
        friend bool operator==(const NoOp&, const NoOp&) = default;
    };
    struct Reconnect {
        std::uint32_t pool_index = 0;
        std::uint32_t backoff_seconds = 0;
        friend bool operator==(const Reconnect&, const Reconnect&) = default;
    };
    std::optional<Reconnect> reconnect;  // absent: NoOp

    // "NoOp", "Reconnect { pool_index: 1, backoff_seconds: 1 }".
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const FailoverAction&, const FailoverAction&) = default;
};

struct StepResult {
    FailoverAction action;
    std::optional<std::uint32_t> selection;
};

class PoolFailoverFsm {
public:
    explicit PoolFailoverFsm(std::uint32_t pool_count);

    // One observed failure on pool `active` (the client's pool index).
    StepResult step(std::uint32_t active);

    [[nodiscard]] const std::vector<PoolHealth>& pools() const { return m_pools; }

private:
    bool m_has_active = false;
    std::uint32_t m_active_index = 0;
    std::vector<PoolHealth> m_pools;
    bool m_backoff = true;
};

// Armed when `drive` is set, or when BROVA_POOL_FAILOVER_FSM_DRIVE, trimmed
// and lower-cased, is "1", "on", "yes" or "true" (read at each call).
[[nodiscard]] bool fsm_drive_enabled(bool drive);

}  // namespace brovand_stratum::pool_failover

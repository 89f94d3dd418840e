#pragma once
// Shares per unit of wall energy: the pool-state task's running account of
// accepted shares and integrated wall power, and the record published from
// it (the autotuner reads it to compare operating points).

#include <cstdint>
#include <optional>
#include <string>

namespace brovand::runtime::hardware_info {

struct ShareAccounting {
    // Unix milliseconds: when the account started, and up to when energy
    // has been integrated.
    std::uint64_t start_ms = 0;
    std::uint64_t last_ms = 0;
    double energy_kwh = 0.0;
    // Wall watts in effect since last_ms (never negative).
    double power_w = 0.0;
    std::uint64_t accepted_share_count = 0;
    double accepted_difficulty_sum = 0.0;
    double achieved_difficulty_sum = 0.0;
    std::string power_source;
    bool calibrated = false;

    // Integrates power_w up to `now_ms`; a time not after last_ms adds nothing.
    void advance(std::uint64_t now_ms);
};

struct ShareEfficiency {
    std::uint64_t window_s = 0;
    std::uint64_t accepted_share_count = 0;
    double accepted_difficulty_sum = 0.0;
    double accepted_pool_target_difficulty_sum = 0.0;
    std::optional<double> achieved_difficulty_sum;
    double estimated_wall_energy_kwh = 0.0;
    std::optional<double> accepted_shares_per_kwh;
    std::optional<double> accepted_difficulty_per_kwh;
    std::optional<double> accepted_pool_target_difficulty_per_kwh;
    std::optional<double> achieved_difficulty_per_kwh;
    std::string difficulty_source = "pool_target_minimum";
    std::string power_source;
    bool calibrated = false;

    // Compact JSON, keys in member order, absent members left out.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const ShareEfficiency&, const ShareEfficiency&) = default;
};

[[nodiscard]] ShareEfficiency share_efficiency_snapshot(const ShareAccounting& account);

}  // namespace brovand::runtime::hardware_info

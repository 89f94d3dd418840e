#include <brovand/work_dispatcher/power_cap.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace blog = brovand_common::log;

namespace brovand::work_dispatcher {

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
constexpr std::string_view CEILING_REASON = "power-cap ceiling";
constexpr std::string_view RECOVERY_REASON = "power-cap recovery";

using brovand_common::num::saturating_cast;

double current_frequency(const FrequencyTables& tables, const DispatchChain& chain, std::size_t position) {
    if (position < tables.applied.size() && !tables.applied[position].empty()) {
        const auto& list = tables.applied[position];
        const double sum = std::accumulate(list.begin(), list.end(), 0.0);
        return sum / static_cast<double>(list.size());
    }
    return chain.frequency_mhz;
}

bool holds_power_cap_ceiling(const FrequencyTables& tables, std::size_t position) {
    if (position >= tables.chain_ceilings.size()) return false;
    return tables.chain_ceilings[position][brovand_api_types::dispatcher::source_index(FrequencyLimitSource::PowerCap)]
        .value()
        .has_value();
}

void throttle(PowerCapContext& ctx, const PowerThrottle& t, double wall, std::uint32_t cap) {
    const DispatchChain& chain = ctx.chains[t.position];
    BROVAND_INFO(TARGET, "POWER THROTTLE: reducing chain {} frequency {}→{} MHz ({} MHz step) to bring {:.0f}W under {}W cap",
                 chain.chain_id, t.from_mhz, t.to_mhz, t.step_mhz, wall, cap, blog::field("chain_id", chain.chain_id),
                 blog::field("from_mhz", t.from_mhz), blog::field("to_mhz", t.to_mhz),
                 blog::field("reduction_mhz", t.step_mhz), blog::field("chain_power_w", t.chain_power_w),
                 blog::field("wall_w", wall), blog::field("cap_w", cap));
    const auto applied = apply_chain_ceiling(*ctx.driver, ctx.tables, ctx.chains, t.position,
                                             FrequencyLimitSource::PowerCap, t.to_mhz, CEILING_REASON);
    if (!applied)
        BROVAND_WARN(TARGET, "Power cap: failed to apply dispatcher ceiling", blog::field("chain_id", chain.chain_id),
                     blog::text("error", applied.error()));
}

void recover(PowerCapState& state, PowerCapContext& ctx, PowerCapOutcome& outcome) {
    for (std::size_t pos = 0; pos < ctx.chains.size() && pos < state.recovery.size(); ++pos) {
        std::uint8_t& counter = state.recovery[pos];
        if (!holds_power_cap_ceiling(ctx.tables, pos)) {
            counter = 0;
            continue;
        }
        if (counter < UINT8_MAX) ++counter;
        if (counter < POWER_CAP_RECOVERY_TICKS) continue;
        const auto cleared = apply_chain_ceiling(*ctx.driver, ctx.tables, ctx.chains, pos,
                                                 FrequencyLimitSource::PowerCap, std::nullopt, RECOVERY_REASON);
        if (!cleared)
            BROVAND_WARN(TARGET, "Power cap: failed to clear dispatcher ceiling",
                         blog::field("chain_id", ctx.chains[pos].chain_id), blog::text("error", cleared.error()));
        counter = 0;
        outcome.lifted.push_back(pos);
    }
}

// Above the cap: the recovery counts start again.
void over_cap(PowerCapState& state, double wall, std::uint32_t cap) {
    std::fill(state.recovery.begin(), state.recovery.end(), 0);
    BROVAND_WARN(TARGET, "POWER CAP: estimated wall power {:.0f}W exceeds circuit limit {}W — throttling", wall, cap,
                 blog::field("estimated_w", wall), blog::field("cap_w", cap),
                 blog::field("over_pct", (wall / cap - 1.0) * 100.0));
}

// The estimate with every chip of chain c at most at ceiling_of(c); a chain
// without an applied list enters with its chain frequency.
template <typename CeilingOf>
double estimate_at_most(std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> applied,
                        const PowerCapEstimateInputs& inputs, CeilingOf ceiling_of) {
    std::vector<std::vector<std::uint16_t>> lowered(chains.size());
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        const DispatchChain& chain = chains[pos];
        const std::uint16_t ceiling = ceiling_of(chain);
        if (pos < applied.size() && !applied[pos].empty()) {
            for (const std::uint16_t mhz : applied[pos]) lowered[pos].push_back(std::min(mhz, ceiling));
        } else {
            lowered[pos].assign(chain.chip_count, std::min(chain.frequency_mhz, ceiling));
        }
    }
    return estimate_wall_power(inputs.chip_id, inputs.psu_efficiency, inputs.calibration, chains, lowered,
                               inputs.hashrate_5s_ghs / 1000.0, inputs.runtime, inputs.clock)
        .estimate.wall_watts;
}

std::uint16_t highest_frequency(const DispatchChain& chain, std::size_t position,
                                std::span<const std::vector<std::uint16_t>> applied) {
    if (position < applied.size() && !applied[position].empty())
        return *std::max_element(applied[position].begin(), applied[position].end());
    return chain.frequency_mhz;
}

// A chain's share of a common start-up ceiling: never below its family's
// floor. (A table family's chips run the row nearest the ceiling, which may
// lie a few MHz above it; the next tick's step takes care of that.)
std::uint16_t chain_start_ceiling(std::uint16_t chip_id, std::uint16_t ceiling) {
    return std::max(ceiling, frequency_floor(chip_id));
}

void start_up_throttle(PowerCapState& state, PowerCapContext& ctx, const PowerCapEstimateInputs& inputs, double wall,
                       std::uint32_t cap, PowerCapOutcome& outcome) {
    const std::uint16_t ceiling = power_cap_start_ceiling(ctx.chains, ctx.tables.applied, inputs, cap);
    over_cap(state, wall, cap);
    const std::vector<double>& chain_power = state.last_estimate->estimate.chain_watts;
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < ctx.chains.size(); ++pos) {
        const DispatchChain& chain = ctx.chains[pos];
        if (!chain.active) continue;
        const double power = k < chain_power.size() ? chain_power[k] : 0.0;
        ++k;
        const std::uint16_t from = highest_frequency(chain, pos, ctx.tables.applied);
        const std::uint16_t to = chain_start_ceiling(chain.chip_id, ceiling);
        if (to >= from) continue;
        outcome.start_up.push_back(PowerThrottle{pos, from, to, static_cast<std::uint16_t>(from - to), power});
    }
    if (outcome.start_up.empty()) {
        outcome.action = PowerCapAction::AtFloor;
        return;
    }
    BROVAND_INFO(TARGET, "POWER THROTTLE: start-up estimate {:.0f}W over the {}W cap — every chain at most {} MHz",
                 wall, cap, ceiling, blog::field("wall_w", wall), blog::field("cap_w", cap),
                 blog::field("ceiling_mhz", ceiling), blog::field("chains", outcome.start_up.size()));
    for (const PowerThrottle& t : outcome.start_up) {
        const auto applied = apply_chain_ceiling(*ctx.driver, ctx.tables, ctx.chains, t.position,
                                                 FrequencyLimitSource::PowerCap, t.to_mhz, CEILING_REASON);
        if (!applied)
            BROVAND_WARN(TARGET, "Power cap: failed to apply dispatcher ceiling",
                         blog::field("chain_id", ctx.chains[t.position].chain_id),
                         blog::text("error", applied.error()));
    }
    outcome.action = PowerCapAction::Throttled;
}

}  // namespace

std::optional<PowerThrottle> choose_throttle(const FrequencyTables& tables, std::span<const DispatchChain> chains,
                                             std::span<const double> chain_power_w, double wall_watts,
                                             std::uint32_t cap_watts) {
    std::optional<PowerThrottle> best;
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        const DispatchChain& chain = chains[pos];
        if (!chain.active) continue;
        const std::size_t index = k++;
        if (index >= chain_power_w.size()) break;
        const double power = chain_power_w[index];
        if (!(power > 0.0)) continue;
        // A later chain must be strictly hungrier to win.
        if (best && !(power > best->chain_power_w)) continue;

        const double current = current_frequency(tables, chain, pos);
        const auto from = saturating_cast<std::uint16_t>(current);
        const auto target = saturating_cast<std::uint16_t>(current * cap_watts / wall_watts);
        const std::uint16_t diff = from > target ? static_cast<std::uint16_t>(from - target) : 0;
        std::uint16_t step = std::min(diff, POWER_CAP_MAX_STEP_MHZ);
        if (step <= POWER_CAP_MIN_STEP_MHZ) step = POWER_CAP_MIN_STEP_MHZ;
        const std::uint16_t lowered = from > step ? static_cast<std::uint16_t>(from - step) : 0;
        const std::uint16_t to = std::max(lowered, frequency_floor(chain.chip_id));
        // A chain already at its floor cannot give anything back; it must not
        // block the chains behind it.
        if (to >= from) continue;
        best = PowerThrottle{pos, from, to, step, power};
    }
    return best;
}

PowerCapOutcome power_cap_apply(PowerCapState& state, PowerCapContext& ctx, double wall_watts,
                                std::span<const double> chain_power_w) {
    PowerCapOutcome outcome;
    if (!ctx.cap_watts) return outcome;
    const std::uint32_t cap = *ctx.cap_watts;
    state.last_wall_watts = wall_watts;

    if (wall_watts > cap) {
        over_cap(state, wall_watts, cap);
        if (ctx.driver == nullptr) return outcome;
        outcome.throttle = choose_throttle(ctx.tables, ctx.chains, chain_power_w, wall_watts, cap);
        if (!outcome.throttle) {
            outcome.action = PowerCapAction::AtFloor;
            return outcome;
        }
        throttle(ctx, *outcome.throttle, wall_watts, cap);
        outcome.action = PowerCapAction::Throttled;
        return outcome;
    }
    if (wall_watts <= POWER_CAP_RECOVERY_FRACTION * cap) {
        if (ctx.driver == nullptr) return outcome;
        recover(state, ctx, outcome);
        outcome.action = PowerCapAction::Recovery;
        return outcome;
    }
    // Between 90 % and 100 % of the cap, or not a number.
    std::fill(state.recovery.begin(), state.recovery.end(), 0);
    outcome.action = PowerCapAction::Hold;
    return outcome;
}

PowerCapOutcome power_cap_tick(PowerCapState& state, PowerCapContext& ctx, bool curtailment,
                               const PowerCapEstimateInputs& inputs) {
    if (!ctx.cap_watts || curtailment) return {};
    const bool first = !state.last_estimate.has_value();
    std::vector<std::vector<std::uint16_t>>& applied = ctx.tables.applied;
    state.last_estimate = estimate_wall_power(inputs.chip_id, inputs.psu_efficiency, inputs.calibration, ctx.chains,
                                              applied, inputs.hashrate_5s_ghs / 1000.0, inputs.runtime, inputs.clock);
    const auto& estimate = state.last_estimate->estimate;
    if (first && ctx.driver != nullptr && estimate.wall_watts > *ctx.cap_watts) {
        PowerCapOutcome outcome;
        state.last_wall_watts = estimate.wall_watts;
        start_up_throttle(state, ctx, inputs, estimate.wall_watts, *ctx.cap_watts, outcome);
        return outcome;
    }
    return power_cap_apply(state, ctx, estimate.wall_watts, estimate.chain_watts);
}

PowerCapFloor power_cap_floor(std::span<const DispatchChain> chains,
                              std::span<const std::vector<std::uint16_t>> applied,
                              const PowerCapEstimateInputs& inputs) {
    PowerCapFloor out;
    for (const DispatchChain& chain : chains) {
        const std::uint16_t floor = frequency_floor(chain.chip_id);
        if (chain.active && (out.frequency_mhz == 0 || floor < out.frequency_mhz)) out.frequency_mhz = floor;
    }
    out.wall_watts = estimate_at_most(chains, applied, inputs, [](const DispatchChain& chain) {
        return frequency_floor(chain.chip_id);
    });
    return out;
}

std::uint16_t power_cap_start_ceiling(std::span<const DispatchChain> chains,
                                      std::span<const std::vector<std::uint16_t>> applied,
                                      const PowerCapEstimateInputs& inputs, std::uint32_t cap_watts) {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        const DispatchChain& chain = chains[pos];
        if (!chain.active) continue;
        const std::uint16_t floor = frequency_floor(chain.chip_id);
        low = low == 0 ? floor : std::min(low, floor);
        high = std::max({high, floor, highest_frequency(chain, pos, applied)});
    }
    const auto fits = [&](std::uint16_t ceiling) {
        return estimate_at_most(chains, applied, inputs, [ceiling](const DispatchChain& chain) {
                   return chain_start_ceiling(chain.chip_id, ceiling);
               }) <= cap_watts;
    };
    // The estimate grows with the ceiling: the highest one that fits.
    if (low == 0 || !fits(low)) return low;
    while (low < high) {
        const auto mid = static_cast<std::uint16_t>(low + (high - low + 1) / 2);
        if (fits(mid)) low = mid;
        else high = static_cast<std::uint16_t>(mid - 1);
    }
    return low;
}

std::optional<std::uint32_t> effective_power_cap(std::optional<std::uint32_t> configured, std::uint32_t target_watts) {
    if (target_watts == 0) return configured;
    if (!configured) return target_watts;
    return std::min(*configured, target_watts);
}

}  // namespace brovand::work_dispatcher

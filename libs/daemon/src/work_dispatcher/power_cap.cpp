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
constexpr std::string_view RELEASE_REASON = "power cap no longer in force";

using brovand_common::num::saturating_cast;

double current_frequency(const FrequencyTables& tables, const DispatchChain& chain, std::size_t position) {
    if (position < tables.applied.size() && !tables.applied[position].empty()) {
        const auto& list = tables.applied[position];
        const double sum = std::accumulate(list.begin(), list.end(), 0.0);
        return sum / static_cast<double>(list.size());
    }
    return chain.frequency_mhz;
}

std::optional<std::uint16_t> power_cap_ceiling(const FrequencyTables& tables, std::size_t position) {
    if (position >= tables.chain_ceilings.size()) return std::nullopt;
    return tables.chain_ceilings[position][brovand_api_types::dispatcher::source_index(FrequencyLimitSource::PowerCap)]
        .value();
}

bool holds_power_cap_ceiling(const FrequencyTables& tables, std::size_t position) {
    return power_cap_ceiling(tables, position).has_value();
}

// Above the cap: the recovery counts start again.
void over_cap(PowerCapState& state, double wall, std::uint32_t cap) {
    std::fill(state.recovery.begin(), state.recovery.end(), 0);
    if (state.over_told == cap) return;
    state.over_told = cap;
    BROVAND_WARN(TARGET, "POWER CAP: estimated wall power {:.0f}W exceeds circuit limit {}W — throttling", wall, cap,
                 blog::field("estimated_w", wall), blog::field("cap_w", cap),
                 blog::field("over_pct", (wall / cap - 1.0) * 100.0));
}

double estimate_of(std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> lists,
                   const PowerCapEstimateInputs& inputs) {
    return inputs.meter_scale * estimate_wall_power(inputs.chip_id, inputs.psu_efficiency, inputs.calibration,
                                                    chains, lists, inputs.hashrate_5s_ghs / 1000.0, inputs.runtime,
                                                    inputs.clock)
                                    .estimate.wall_watts;
}

// Every chain's chips as the estimate takes them: the applied list, or the
// chain frequency for each chip where there is none.
std::vector<std::vector<std::uint16_t>> chip_lists(std::span<const DispatchChain> chains,
                                                   std::span<const std::vector<std::uint16_t>> applied) {
    std::vector<std::vector<std::uint16_t>> lists(chains.size());
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        if (pos < applied.size() && !applied[pos].empty()) {
            lists[pos] = applied[pos];
        } else {
            lists[pos].assign(chains[pos].chip_count, chains[pos].frequency_mhz);
        }
    }
    return lists;
}

// The estimate with every chip of chain c at most at ceiling_of(c).
template <typename CeilingOf>
double estimate_at_most(std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> applied,
                        const PowerCapEstimateInputs& inputs, CeilingOf ceiling_of) {
    std::vector<std::vector<std::uint16_t>> lowered = chip_lists(chains, applied);
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        const std::uint16_t ceiling = ceiling_of(chains[pos]);
        for (std::uint16_t& mhz : lowered[pos]) mhz = std::min(mhz, ceiling);
    }
    return estimate_of(chains, lowered, inputs);
}

// The highest value in [low, high] that fits, for a test that holds up to
// some value and fails above it; `low` is taken to fit.
template <typename Fits>
std::uint16_t highest_fitting(std::uint16_t low, std::uint16_t high, Fits fits) {
    while (low < high) {
        const auto mid = static_cast<std::uint16_t>(low + (high - low + 1) / 2);
        if (fits(mid)) low = mid;
        else high = static_cast<std::uint16_t>(mid - 1);
    }
    return low;
}

std::uint16_t highest_frequency(const DispatchChain& chain, std::size_t position,
                                std::span<const std::vector<std::uint16_t>> applied) {
    if (position < applied.size() && !applied[position].empty())
        return *std::max_element(applied[position].begin(), applied[position].end());
    return chain.frequency_mhz;
}

// A chain's share of a common ceiling: never below its family's floor. (A
// table family's chips run the row nearest the ceiling, which may lie a few
// MHz above it; the next tick's step takes care of that.)
std::uint16_t chain_share(std::uint16_t chip_id, std::uint16_t ceiling) {
    return std::max(ceiling, frequency_floor(chip_id));
}

void set_ceiling(PowerCapContext& ctx, std::size_t position, std::optional<std::uint16_t> mhz,
                 std::string_view reason) {
    const auto applied =
        apply_chain_ceiling(*ctx.driver, ctx.tables, ctx.chains, position, FrequencyLimitSource::PowerCap, mhz, reason);
    if (applied) return;
    if (mhz) {
        BROVAND_WARN(TARGET, "Power cap: failed to apply dispatcher ceiling",
                     blog::field("chain_id", ctx.chains[position].chain_id), blog::text("error", applied.error()));
    } else {
        BROVAND_WARN(TARGET, "Power cap: failed to clear dispatcher ceiling",
                     blog::field("chain_id", ctx.chains[position].chain_id), blog::text("error", applied.error()));
    }
}

void throttle(PowerCapContext& ctx, const PowerThrottle& t, double wall, std::uint32_t cap) {
    const DispatchChain& chain = ctx.chains[t.position];
    BROVAND_INFO(TARGET, "POWER THROTTLE: reducing chain {} frequency {}→{} MHz ({} MHz step) to bring {:.0f}W under {}W cap",
                 chain.chain_id, t.from_mhz, t.to_mhz, t.step_mhz, wall, cap, blog::field("chain_id", chain.chain_id),
                 blog::field("from_mhz", t.from_mhz), blog::field("to_mhz", t.to_mhz),
                 blog::field("reduction_mhz", t.step_mhz), blog::field("chain_power_w", t.chain_power_w),
                 blog::field("wall_w", wall), blog::field("cap_w", cap));
    set_ceiling(ctx, t.position, t.to_mhz, CEILING_REASON);
}

// Over the cap: every chain above the highest common ceiling that fits goes
// down to it at once. Empty when no chain runs above it.
void throttle_at_once(PowerCapContext& ctx, const PowerCapEstimateInputs& inputs, double wall, std::uint32_t cap,
                      std::span<const double> chain_power, PowerCapOutcome& outcome) {
    const std::uint16_t ceiling = power_cap_common_ceiling(ctx.chains, ctx.tables.applied, inputs, cap);
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < ctx.chains.size(); ++pos) {
        const DispatchChain& chain = ctx.chains[pos];
        if (!chain.active) continue;
        const double power = k < chain_power.size() ? chain_power[k] : 0.0;
        ++k;
        const std::uint16_t from = highest_frequency(chain, pos, ctx.tables.applied);
        const std::uint16_t to = chain_share(chain.chip_id, ceiling);
        if (to >= from) continue;
        outcome.at_once.push_back(PowerThrottle{pos, from, to, static_cast<std::uint16_t>(from - to), power});
    }
    if (outcome.at_once.empty()) return;
    BROVAND_INFO(TARGET, "POWER THROTTLE: estimated {:.0f}W over the {}W cap — every chain at most {} MHz", wall, cap,
                 ceiling, blog::field("wall_w", wall), blog::field("cap_w", cap), blog::field("ceiling_mhz", ceiling),
                 blog::field("chains", outcome.at_once.size()));
    for (const PowerThrottle& t : outcome.at_once) set_ceiling(ctx, t.position, t.to_mhz, CEILING_REASON);
}

void lift(PowerCapContext& ctx, std::size_t pos, PowerCapOutcome& outcome,
          std::string_view reason = RECOVERY_REASON) {
    set_ceiling(ctx, pos, std::nullopt, reason);
    outcome.lifted.push_back(pos);
}

// The chains whose ceilings recovery lifts this tick, lifted as far as the
// cap allows: whole when the estimate with them back at what they would run
// without the cap still fits it; otherwise each is raised to the highest
// common ceiling that fits (never lowered), and lifted once that ceiling
// holds none of its chips back.
void lift_within_cap(PowerCapContext& ctx, const PowerCapEstimateInputs& inputs, std::uint32_t cap,
                     const std::vector<std::size_t>& due, PowerCapOutcome& outcome) {
    struct Due {
        std::size_t pos;
        std::uint16_t held;
        std::vector<std::uint16_t> free;
        std::uint16_t top;
    };
    std::vector<Due> chains;
    for (const std::size_t pos : due) {
        std::vector<std::uint16_t> free =
            chain_frequencies_without(ctx.tables, ctx.chains, pos, FrequencyLimitSource::PowerCap);
        const std::optional<std::uint16_t> held = power_cap_ceiling(ctx.tables, pos);
        if (free.empty() || !held) {
            lift(ctx, pos, outcome);
            continue;
        }
        const std::uint16_t top = *std::max_element(free.begin(), free.end());
        chains.push_back(Due{pos, *held, std::move(free), top});
    }
    if (chains.empty()) return;
    std::vector<std::vector<std::uint16_t>> lists = chip_lists(ctx.chains, ctx.tables.applied);
    const auto fits = [&](std::uint16_t common) {
        for (const Due& d : chains) {
            const std::uint16_t ceiling = std::max(common, d.held);
            lists[d.pos].clear();
            for (const std::uint16_t mhz : d.free) lists[d.pos].push_back(std::min(mhz, ceiling));
        }
        return estimate_of(ctx.chains, lists, inputs) <= cap;
    };
    std::uint16_t low = chains.front().held;
    std::uint16_t top = 0;
    for (const Due& d : chains) {
        low = std::min(low, d.held);
        top = std::max(top, d.top);
    }
    const std::uint16_t common = fits(top) ? top : highest_fitting(low, top, fits);
    for (const Due& d : chains) {
        const std::uint16_t ceiling = std::max(common, d.held);
        if (ceiling >= d.top) {
            lift(ctx, d.pos, outcome);
        } else if (ceiling > d.held) {
            BROVAND_INFO(TARGET, "POWER CAP recovery: chain {} ceiling raised {}→{} MHz, as far as the {}W cap allows",
                         ctx.chains[d.pos].chain_id, d.held, ceiling, cap,
                         blog::field("chain_id", ctx.chains[d.pos].chain_id), blog::field("from_mhz", d.held),
                         blog::field("to_mhz", ceiling), blog::field("cap_w", cap));
            set_ceiling(ctx, d.pos, ceiling, RECOVERY_REASON);
            outcome.raised.push_back(d.pos);
        }
    }
}

void recover(PowerCapState& state, PowerCapContext& ctx, PowerCapOutcome& outcome,
             const PowerCapEstimateInputs* inputs) {
    std::vector<std::size_t> due;
    for (std::size_t pos = 0; pos < ctx.chains.size() && pos < state.recovery.size(); ++pos) {
        std::uint8_t& counter = state.recovery[pos];
        if (!holds_power_cap_ceiling(ctx.tables, pos)) {
            counter = 0;
            continue;
        }
        if (counter < UINT8_MAX) ++counter;
        if (counter < POWER_CAP_RECOVERY_TICKS) continue;
        counter = 0;
        due.push_back(pos);
    }
    if (inputs != nullptr && ctx.cap_watts) {
        lift_within_cap(ctx, *inputs, *ctx.cap_watts, due, outcome);
        return;
    }
    for (const std::size_t pos : due) lift(ctx, pos, outcome);
}

PowerCapOutcome apply_decision(PowerCapState& state, PowerCapContext& ctx, double wall_watts,
                               std::span<const double> chain_power_w, const PowerCapEstimateInputs* inputs) {
    PowerCapOutcome outcome;
    if (!ctx.cap_watts) return outcome;
    const std::uint32_t cap = *ctx.cap_watts;
    state.last_wall_watts = wall_watts;
    if (!(wall_watts > cap)) state.over_told.reset();

    if (wall_watts > cap) {
        over_cap(state, wall_watts, cap);
        if (ctx.driver == nullptr) return outcome;
        if (inputs != nullptr) {
            const std::vector<std::vector<std::uint16_t>> before = ctx.tables.applied;
            throttle_at_once(ctx, *inputs, wall_watts, cap, chain_power_w, outcome);
            if (ctx.tables.applied != before) {
                outcome.action = PowerCapAction::Throttled;
                return outcome;
            }
            // Nothing ran lower: every chain sits at the common ceiling or its
            // floor, or its chips run a table row just above the ceiling.
            // One step of the hungriest chain then.
        }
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
        recover(state, ctx, outcome, inputs);
        outcome.action = PowerCapAction::Recovery;
        return outcome;
    }
    // Between 90 % and 100 % of the cap, or not a number.
    std::fill(state.recovery.begin(), state.recovery.end(), 0);
    outcome.action = PowerCapAction::Hold;
    return outcome;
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
    return apply_decision(state, ctx, wall_watts, chain_power_w, nullptr);
}

PowerCapOutcome power_cap_tick(PowerCapState& state, PowerCapContext& ctx, bool curtailment,
                               const PowerCapEstimateInputs& inputs) {
    if (curtailment) return {};
    if (!ctx.cap_watts) {
        // A cap that is no longer in force (a power target cleared on a unit
        // without a configured cap) holds nothing back any more.
        PowerCapOutcome outcome;
        if (ctx.driver == nullptr) return outcome;
        for (std::size_t pos = 0; pos < ctx.chains.size(); ++pos) {
            if (holds_power_cap_ceiling(ctx.tables, pos)) lift(ctx, pos, outcome, RELEASE_REASON);
        }
        std::fill(state.recovery.begin(), state.recovery.end(), 0);
        state.over_told.reset();
        return outcome;
    }
    state.last_estimate = estimate_wall_power(inputs.chip_id, inputs.psu_efficiency, inputs.calibration, ctx.chains,
                                              ctx.tables.applied, inputs.hashrate_5s_ghs / 1000.0, inputs.runtime,
                                              inputs.clock);
    // A meter measures what the cap is for (a circuit's breaker): a reading
    // over the model scales every estimate of where the chips may run up to
    // it before anything is decided. Left to the model alone the cap let a
    // unit the meter read 33 % over it back up to full frequency. A reading
    // under the model never loosens the cap (chips idling through an outage
    // or a start draw less than they will once work comes; a meter that
    // reads low must not lift them over it), and the ratio is taken only on
    // ticks whose chips have work: through an outage the last one holds, so
    // the chips do not come back over the cap with the work.
    const WallPowerEstimate& model = *state.last_estimate;
    if (!inputs.metered_wall_watts || !(*inputs.metered_wall_watts > 0.0)) {
        state.meter_ratio.reset();
    } else if (inputs.hashrate_5s_ghs > 0.0 && model.estimate.wall_watts > 0.0) {
        state.meter_ratio = std::max(1.0, *inputs.metered_wall_watts / model.estimate.wall_watts);
    }
    const double scale = state.meter_ratio.value_or(1.0);
    if (!(scale > 1.0)) {
        return apply_decision(state, ctx, model.estimate.wall_watts, model.estimate.chain_watts, &inputs);
    }
    PowerCapEstimateInputs measured = inputs;
    measured.meter_scale = scale;
    std::vector<double> chain_watts = model.estimate.chain_watts;
    for (double& watts : chain_watts) watts *= scale;
    return apply_decision(state, ctx, model.estimate.wall_watts * scale, chain_watts, &measured);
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

std::uint16_t power_cap_common_ceiling(std::span<const DispatchChain> chains,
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
                   return chain_share(chain.chip_id, ceiling);
               }) <= cap_watts;
    };
    if (low == 0 || !fits(low)) return low;
    return highest_fitting(low, high, fits);
}

bool power_cap_ceiling_held(const FrequencyTables& tables, std::size_t chains) {
    for (std::size_t pos = 0; pos < chains; ++pos)
        if (holds_power_cap_ceiling(tables, pos)) return true;
    return false;
}

std::optional<std::uint32_t> effective_power_cap(std::optional<std::uint32_t> configured, std::uint32_t target_watts) {
    if (target_watts == 0) return configured;
    if (!configured) return target_watts;
    return std::min(*configured, target_watts);
}

}  // namespace brovand::work_dispatcher
